#include "main/startup.h"

#include <pthread.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "context/shell_context.h"
#include "platform/hosts.h"

#include "framework/address.h"
#include "framework/app.h"

#include "main/dispatcher.h"
#include "main/setup.h"
#include "main/title.h"
#include "signin/cli_modes.h"

namespace vetmo {

void apply_web_engine_defaults() {
  for (const char* name : {"WEBKIT_DISABLE_DMABUF_RENDERER", "WEBKIT_DISABLE_COMPOSITING_MODE"}) {
    if (std::getenv(name) == nullptr) setenv(name, "1", 0);
  }
}

std::string choose_start_address(const std::vector<std::string>& args) {
  std::string start(kPanelUrl);
  if (args.size() < 2) return start;
  auto given = fw::parse_url(args[1]);
  auto panel = fw::parse_url(kPanelUrl);
  if (given && panel && given->scheme == "https" && !given->host.empty() &&
      given->host == panel->host) {
    return args[1];
  }
  return start;
}

namespace {

struct ContextJob {
  fw::AssetTable assets;
  std::optional<fw::AppContext> result;
};

void* run_context_thread(void* data) {
  auto* job = static_cast<ContextJob*>(data);
  try {
    job->result = build_app_context(std::move(job->assets));
  } catch (...) {
    // No result: the main thread reports the failed build.
  }
  return nullptr;
}

fw::AppContext build_context_on_thread() {
  ContextJob job{build_asset_table(), std::nullopt};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8u * 1024 * 1024);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, run_context_thread, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", std::strerror(rc));
    std::_Exit(1);
  }
  pthread_join(thread, nullptr);
  if (!job.result) {
    std::fprintf(stderr, "The generated application context failed during creation.\n");
    std::exit(101);
  }
  return std::move(*job.result);
}

}  // namespace

void shell_main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  if (auto code = run_cli_signin_mode(args)) std::exit(*code);

  apply_web_engine_defaults();
  std::string start = choose_start_address(args);
  std::string title = localized_app_title();
  fw::AppContext context = build_context_on_thread();

  fw::App app(std::move(context), handle_invoke, make_setup(std::move(title), std::move(start)));
  // Only the program name goes to GTK: the shell's own arguments are not toolkit options.
  int gtk_argc = 1;
  char* gtk_argv_store[] = {argv[0], nullptr};
  char** gtk_argv = gtk_argv_store;
  fw::Result<int> r = app.run(gtk_argc, gtk_argv);
  if (!r) {
    std::fprintf(stderr, "error while running vetmo desktop shell: %s\n", r.error().c_str());
    std::fflush(stderr);
    std::_Exit(1);
  }
  std::fflush(nullptr);
  std::_Exit(r.value());
}

}  // namespace vetmo
