// The signed-out-elsewhere watch: a thread every 1.5 s and the main window's focus hook, both
// clearing this shell when the user signed out in another one.
#pragma once

#include "framework/app.h"
#include "framework/result.h"

#include <string>

namespace vetmo {

// The main window and the address to return to: the start address that set-up was given,
// before any hand-off.
struct SignedOutWatch {
  fw::App* app = nullptr;
  std::string label;
  std::string address;
};

// What the check needs of the main window. The watcher thread reaches it through the event
// loop (and waits); the focus hook, which runs on the loop, uses the window directly.
class WatchTarget {
 public:
  virtual ~WatchTarget() = default;
  // Clears all browsing data, cookies included, then loads `url` once the clearing is done.
  virtual fw::Status clear_then_navigate(const std::string& url) = 0;
  virtual fw::Status clear() = 0;
  // Whether the web view is still there.
  virtual bool alive() = 0;
};

// When the sign-out stamp has grown past the last one this process acted on: remembers it,
// logs, clears the web view and sends it back to the watch address. Gives whether the web view
// is still there (false ends the watcher).
bool check_signed_out_elsewhere(const SignedOutWatch& watch, WatchTarget& target);

// When shared sign-in is on: attaches the focus hook to the window `label` and starts the
// watcher thread (detached; it ends once the window is gone). Event-loop thread only.
// `watch_address` is the start address to return to.
void start_signed_out_watch(fw::App& app, const std::string& label,
                            const std::string& watch_address);

}  // namespace vetmo
