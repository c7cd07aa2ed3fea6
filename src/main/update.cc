// The self-update commands: the page hands the next installer over in base64 chunks, the shell
// stores it in the installer folder, reports progress, starts it and ends itself.
//
// All three commands are answered at once on the event-loop thread and only for the
// application's own page. The slot's std::mutex cannot be left poisoned by a failing holder,
// so there is no "poisoned" answer.
#include <glib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

#include <app.h>

#include "main/commands.h"
#include "main/dispatcher.h"
#include "main/update_download.h"
#include "main/update_rules.h"

namespace vetmo {
namespace {

constexpr const char* kNotOwnPage = "update: not the application's own page";
constexpr const char* kProgressEvent = "vetmo://update-progress";

// The slot of the application, or nullptr when the call may not go on (then the call has been
// answered).
DownloadSlot* own_page_slot(fw::App& app, fw::PageCall& call) {
  if (!is_own_page(app, call)) {
    call.resolver.reject(kNotOwnPage);
    return nullptr;
  }
  DownloadSlot* slot = app.state().get<DownloadSlot>();
  if (slot == nullptr) call.resolver.reject("update: no download slot");
  return slot;
}

// A path as the page receives it: bytes that are not UTF-8 are replaced.
std::string path_text(const std::string& path) {
  char* valid = g_utf8_make_valid(path.data(), gssize(path.size()));
  std::string out = valid;
  g_free(valid);
  return out;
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
  DownloadSlot* slot = own_page_slot(app, call);
  if (slot == nullptr) return;
  auto filename = fw::arg<std::string>(call, "filename");
  if (!filename) return call.resolver.reject(filename.error());
  auto total = fw::opt_arg<uint64_t>(call, "total");
  if (!total) return call.resolver.reject(total.error());
  auto path = begin_download(*slot, *filename, total->value_or(0));
  if (!path) return call.resolver.reject(path.error());
  call.resolver.resolve(path_text(*path));
}

void cmd_update_chunk(fw::App& app, fw::PageCall& call) {
  DownloadSlot* slot = own_page_slot(app, call);
  if (slot == nullptr) return;
  auto data = fw::arg<std::string>(call, "data");
  if (!data) return call.resolver.reject(data.error());
  auto now = append_chunk(*slot, *data);
  if (!now) return call.resolver.reject(now.error());
  app.emit(kProgressEvent, {{"received", now->received},
                            {"total", now->total},
                            {"percent", progress_percent(now->received, now->total)}});
  call.resolver.resolve(now->received);
}

void cmd_update_install(fw::App& app, fw::PageCall& call) {
  DownloadSlot* slot = own_page_slot(app, call);
  if (slot == nullptr) return;
  auto started = start_installer(*slot);
  if (!started) return call.resolver.reject(started.error());
  start_exit_step(app);
  call.resolver.resolve(path_text(started->path));
}

}  // namespace vetmo
