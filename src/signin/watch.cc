#include "signin/watch.h"

#include <pthread.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

#include "framework/address.h"
#include "framework/window.h"
#include "shared-signin/dir_stamp.h"
#include "signin/signin_env.h"

namespace vetmo {
namespace {

constexpr auto kWatchInterval = std::chrono::milliseconds(1500);

// The watcher's view of the window: every operation is a job on the loop, waited for; a window
// or loop that is gone makes them fail.
class LoopTarget : public WatchTarget {
 public:
  LoopTarget(fw::App& app, const std::string& label) : ref_(app, label) {}
  fw::Status clear_then_navigate(const std::string& url) override {
    return ref_.clear_browsing_data_then_navigate(url);
  }
  fw::Status clear() override { return ref_.clear_browsing_data(); }
  bool alive() override { return ref_.exists(); }

 private:
  fw::WindowRef ref_;
};

// The focus hook's view: the window itself, on its own thread. It is there while its listener
// runs, since the window owns the listener.
class DirectTarget : public WatchTarget {
 public:
  explicit DirectTarget(fw::Window& window) : window_(window) {}
  fw::Status clear_then_navigate(const std::string& url) override {
    return window_.clear_browsing_data_then_navigate(url);
  }
  fw::Status clear() override { return window_.clear_browsing_data(); }
  bool alive() override { return true; }

 private:
  fw::Window& window_;
};

void* watch_thread(void* data) {
  std::unique_ptr<SignedOutWatch> watch(static_cast<SignedOutWatch*>(data));
  pthread_setname_np(pthread_self(), "signin-watch");  // findable in /proc, for diagnosis
  LoopTarget target(*watch->app, watch->label);
  do {
    std::this_thread::sleep_for(kWatchInterval);
  } while (check_signed_out_elsewhere(*watch, target));
  return nullptr;
}

}  // namespace

bool check_signed_out_elsewhere(const SignedOutWatch& watch, WatchTarget& target) {
  int64_t stamp = signin::read_signed_out_stamp(signin::signin_dir());
  // The watcher thread and the focus hook check at once: only the one that raises the seen
  // stamp acts, and it never moves back, which would clear the page a second time.
  if (signin::raise_last_seen_signout_stamp(stamp)) {
    signin_log("signed out elsewhere: clearing this app's cookies and showing the sign-in wall");
    if (fw::parse_url(watch.address)) return target.clear_then_navigate(watch.address).ok();
    (void)target.clear();
  }
  return target.alive();
}

void start_signed_out_watch(fw::App& app, const std::string& label,
                            const std::string& watch_address) {
  if (!signin::shared_signin_enabled()) return;
  SignedOutWatch watch{&app, label, watch_address};

  if (fw::Window* window = app.find_window(label)) {
    window->add_event_listener([watch, window](fw::WindowEvent e) {
      if (e != fw::WindowEvent::kFocusGained) return;
      DirectTarget target(*window);
      (void)check_signed_out_elsewhere(watch, target);
    });
  }

  auto owned = std::make_unique<SignedOutWatch>(watch);
  pthread_t thread;
  // On success the thread owns the watch (watch_thread takes it back into a unique_ptr).
  int rc = pthread_create(&thread, nullptr, watch_thread, owned.get());
  if (rc == 0) (void)owned.release();
  if (rc != 0) {
    std::fprintf(stderr, "failed to spawn thread: %s\n", std::strerror(rc));
    std::_Exit(1);
  }
  pthread_detach(thread);
}

}  // namespace vetmo
