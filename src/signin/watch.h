// The signed-out-elsewhere watch: a thread every 1.5 s and the main window's focus hook.
#pragma once

#include <string>

#include <app.h>

namespace vetmo {

// When shared sign-in is on: attaches the focus hook to the window `label` and starts the
// watcher thread, both watching for a sign-out in another shell. `watch_address` is the
// start address to return to.
void start_signed_out_watch(fw::App& app, const std::string& label,
                            const std::string& watch_address);

}  // namespace vetmo
