// The self-update commands: the page hands the next installer over in base64 chunks, the shell
// stores it in the installer folder, reports progress, starts it and ends itself.
//
// All three commands are only for the application's own page, which is checked on the
// event-loop thread when the call comes; their file work runs on the update lane. The slot's
// std::mutex cannot be left poisoned by a failing holder, so there is no "poisoned" answer.
#include <glib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "framework/app.h"
#include "framework/no_destructor.h"
#include "framework/runtime.h"

#include "main/commands.h"
#include "main/dispatcher.h"
#include "main/update_download.h"
#include "main/update_rules.h"

namespace vetmo {
namespace {

constexpr const char* kNotOwnPage = "update: not the application's own page";
constexpr const char* kProgressEvent = "vetmo://update-progress";

// Update work runs off the event loop, one call at a time and in the order the calls came:
// a long chunk never holds up the windows, and begin, chunks and install keep their order.
class UpdateLane {
 public:
  void post(std::function<void()> job) {
    {
      std::lock_guard lock(mu_);
      jobs_.push_back(std::move(job));
      if (draining_) return;
      draining_ = true;
    }
    fw::Runtime::shared().spawn_blocking([this] { drain(); });
  }

 private:
  void drain() {
    for (;;) {
      std::function<void()> job;
      {
        std::lock_guard lock(mu_);
        if (jobs_.empty()) {
          draining_ = false;
          return;
        }
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }

  std::mutex mu_;
  std::deque<std::function<void()>> jobs_;
  bool draining_ = false;
};

// Lives as long as the process: a job may still run while the process ends.
UpdateLane& lane() {
  static fw::NoDestructor<UpdateLane> l;
  return *l;
}

struct UpdateTask {
  fw::App* app;
  DownloadSlot* slot;
  fw::PageCall call;
};

// Checks on the loop that the call may go on (else it has been answered), then runs `body`
// on the update lane.
void run_on_lane(fw::App& app, fw::PageCall& call, void (*body)(UpdateTask& task)) {
  if (!is_own_page(app, call)) return call.resolver.reject(kNotOwnPage);
  DownloadSlot* slot = app.state().get<DownloadSlot>();
  if (slot == nullptr) return call.resolver.reject("update: no download slot");
  auto task = std::make_shared<UpdateTask>(UpdateTask{&app, slot, std::move(call)});
  lane().post([task, body] { body(*task); });
}

// A path as the page receives it: bytes that are not UTF-8 are replaced.
std::string path_text(const std::string& path) {
  g_autofree char* valid = g_utf8_make_valid(path.data(), gssize(path.size()));
  return valid;
}

// After an installer has started: give the page its answer, then end the shell. When the loop
// no longer takes the request, end the process directly.
void start_exit_step(fw::App& app) {
  try {
    std::thread([&app] {
      std::this_thread::sleep_for(std::chrono::milliseconds(900));
      if (app.request_exit(0)) return;
      std::fflush(nullptr);
      _exit(0);
    }).detach();
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "cannot start the exit thread after the installer: %s\n", e.what());
    std::abort();
  }
}

}  // namespace

void cmd_update_begin(fw::App& app, fw::PageCall& call) {
  run_on_lane(app, call, [](UpdateTask& t) {
    auto filename = fw::arg<std::string>(t.call, "filename");
    if (!filename) return t.call.resolver.reject(filename.error());
    auto total = fw::opt_arg<uint64_t>(t.call, "total");
    if (!total) return t.call.resolver.reject(total.error());
    auto path = begin_download(*t.slot, *filename, total->value_or(0));
    if (!path) return t.call.resolver.reject(path.error());
    t.call.resolver.resolve(path_text(*path));
  });
}

void cmd_update_chunk(fw::App& app, fw::PageCall& call) {
  run_on_lane(app, call, [](UpdateTask& t) {
    auto data = fw::arg<std::string_view>(t.call, "data");
    if (!data) return t.call.resolver.reject(data.error());
    auto now = append_chunk(*t.slot, *data);
    if (!now) return t.call.resolver.reject(now.error());
    // The event goes to the loop before the answer, so pages see it first.
    t.app->emit(kProgressEvent, {{"received", now->received},
                                 {"total", now->total},
                                 {"percent", progress_percent(now->received, now->total)}});
    t.call.resolver.resolve(now->received);
  });
}

void cmd_update_install(fw::App& app, fw::PageCall& call) {
  run_on_lane(app, call, [](UpdateTask& t) {
    auto started = start_installer(*t.slot);
    if (!started) return t.call.resolver.reject(started.error());
    start_exit_step(*t.app);
    t.call.resolver.resolve(path_text(*started));
  });
}

}  // namespace vetmo
