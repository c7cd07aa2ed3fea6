// The command dispatcher: the application's invoke handler for the page commands.
#pragma once

#include "framework/page_call.h"

#include "framework/app.h"

namespace vetmo {

// Takes an admitted page call. Returns false, leaving the call untouched, for a name it does
// not know; otherwise the call is answered now or by a spawned task.
bool handle_invoke(fw::App& app, fw::PageCall& call);

// True when the calling frame's origin is https on the panel's host, and the window is "main"
// showing an https page on that host. The port is not compared.
bool is_own_page(fw::App& app, const fw::PageCall& call);

}  // namespace vetmo
