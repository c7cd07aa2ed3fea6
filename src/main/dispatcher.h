// The command dispatcher: the application's invoke handler for the page commands.
#pragma once

#include <page_call.h>

#include <app.h>

namespace vetmo {

// Takes an admitted page call. Returns false, leaving the call untouched, for a name it does
// not know; otherwise the call is answered now or by a spawned task.
bool handle_invoke(fw::PageCall& call);

// True when the call comes from the window "main" showing an https page on the panel's host.
bool is_own_page(fw::App& app, const fw::PageCall& call);

}  // namespace vetmo
