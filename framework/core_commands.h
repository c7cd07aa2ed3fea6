// The framework's core commands (app, event, image, path, resources, webview, window, ...).
#pragma once

#include "framework/page_call.h"

namespace fw {

class App;

// Answers an admitted core command ("OWNER.NAME"). Returns false for a name it does not serve;
// the call is then left untouched. Event-loop thread only.
bool handle_core_command(App& app, PageCall& call);

}  // namespace fw
