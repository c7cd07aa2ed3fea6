// The reader of one message that the bridge script posts from a page's isolated world.
#pragma once

#include <optional>
#include <string_view>

#include "page_call.h"

namespace fw {

// The call a message describes: `cmd` and `origin` texts are required; `raw` (base64) gives a
// raw body in place of `args`; `top` is true only when it is the boolean true. Window labels
// and the resolver are left for the caller. Nothing when the message is malformed. Any thread.
std::optional<PageCall> read_bridge_message(std::string_view text);

}  // namespace fw
