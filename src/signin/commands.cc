// The page commands of the shared sign-in. The state report checks its caller on the loop and
// reads the keyring on the pool for blocking work; the others run as tasks on the run time,
// with their lock, keyring and network work on that pool.
#include "signin/commands.h"

#include "framework/runtime.h"
#include "platform/hosts.h"
#include "shared-signin/dir_stamp.h"
#include "shared-signin/keyring.h"
#include "shared-signin/record.h"

#include "main/dispatcher.h"
#include "signin/jobs.h"
#include "signin/signin_env.h"

namespace vetmo {
namespace {

constexpr std::string_view kNotOwnPage = "no";

// Runs a record-writing job for the page's `key` argument: mint and share differ only in it.
template <class Job>
void run_record_command(fw::App& app, fw::PageCall& call, std::string_view key, Job job) {
  auto value = fw::arg<std::string>(call, key);
  if (!value) return call.resolver.reject(value.error());
  if (!is_own_page(app, call)) return call.resolver.reject(kNotOwnPage);
  if (!signin::shared_signin_enabled()) return call.resolver.resolve(false);
  std::filesystem::path dir = signin::signin_dir();
  auto result = join_job(fw::Runtime::shared().spawn_blocking(
      [dir, text = std::move(*value), job] { return job(dir, text); }));
  if (!result) return call.resolver.reject(result.error());
  call.resolver.resolve(true);
}

}  // namespace

void cmd_signin_state(fw::App& app, fw::PageCall& call) {
  if (!is_own_page(app, call)) return call.resolver.reject(kNotOwnPage);
  if (!signin::shared_signin_enabled()) return call.resolver.resolve({{"signed_in", false}});
  // A keyring that does not answer holds its caller up to the client's deadline: that caller
  // is a thread of the blocking pool, never the event loop. A failure reads as signed out.
  (void)fw::Runtime::shared().spawn_blocking([resolver = std::move(call.resolver)]() mutable {
    auto record = signin::read_shared_record(signin::shared_keyring_ids());
    resolver.resolve({{"signed_in", record && record->has_value()}});
  });
}

void cmd_signin_mint(fw::App& app, fw::PageCall& call) {
  run_record_command(app, call, "access", signin_mint_job);
}

void cmd_signin_share(fw::App& app, fw::PageCall& call) {
  run_record_command(app, call, "ticket", signin_adopt_job);
}

void cmd_signin_forget(fw::App&, fw::PageCall& call) {
  auto removed = forget_shared_signin();
  if (!removed) return call.resolver.reject(removed.error());
  call.resolver.resolve(*removed);
}

void cmd_signin_forget_here(fw::App& app, fw::PageCall& call) {
  if (!is_own_page(app, call)) return call.resolver.reject(kNotOwnPage);
  // Our own sign-out: the stamp it writes is taken as seen before it is written, so that the
  // watch does not clear this page a second time.
  auto removed = forget_shared_signin(/*mark_seen=*/true);
  if (!removed) return call.resolver.reject(removed.error());
  signin_log("forget: this app clears its cookies now");
  (void)fw::WindowRef(app, call.window_label)
      .clear_browsing_data_then_navigate(std::string(kPanelUrl));
  call.resolver.resolve(*removed);
}

}  // namespace vetmo
