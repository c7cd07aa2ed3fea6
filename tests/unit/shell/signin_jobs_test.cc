// The sign-in jobs where they need neither a keyring nor the platform: the checks made before
// the device lock, a lock that cannot be taken, a keyring that cannot be reached, and the way a
// task waits for a job of the blocking pool.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>

#include "framework/runtime.h"
#include "shared-signin/dir_stamp.h"
#include "signin/jobs.h"
#include "signin/signin_env.h"

namespace vetmo {
namespace {

namespace fs = std::filesystem;

// A private directory, removed at the end.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "signin-jobs-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Sets an environment variable for the life of the guard.
class EnvGuard {
 public:
  EnvGuard(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~EnvGuard() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

void hold_lock(const fs::path& dir) {
  fs::create_directories(dir);
  std::ofstream(dir / "device.lock") << "1\n";
}

TEST(SigninJobs, BlankTokenOrTicketIsRefusedBeforeTheLock) {
  TempDir tmp;
  hold_lock(tmp.path());  // a job that waited for the lock would give "busy"
  for (std::string blank : {"", "  ", "\t\n", "\xE3\x80\x80"}) {  // U+3000 is white space too
    auto mint = signin_mint_job(tmp.path(), blank);
    ASSERT_FALSE(mint);
    EXPECT_EQ(mint.error().code(), "bad-token");
    auto adopt = signin_adopt_job(tmp.path(), blank);
    ASSERT_FALSE(adopt);
    EXPECT_EQ(adopt.error().code(), "bad-ticket");
  }
  EXPECT_TRUE(fs::exists(tmp.path() / "device.lock"));
}

TEST(SigninJobs, LockIoFailureIsBusy) {
  TempDir tmp;
  fs::path file = tmp.path() / "not-a-dir";
  std::ofstream(file) << "x";
  fs::path dir = file / "signin";  // cannot be created under a regular file
  auto mint = signin_mint_job(dir, "access-token");
  ASSERT_FALSE(mint);
  EXPECT_EQ(mint.error().code(), "busy");
  auto adopt = signin_adopt_job(dir, "ticket-ticket-ticket");
  ASSERT_FALSE(adopt);
  EXPECT_EQ(adopt.error().code(), "busy");
  auto forget = signin_forget_job(dir);
  ASSERT_FALSE(forget);
  EXPECT_EQ(forget.error().code(), "busy");
}

TEST(SignOutEverywhere, UnreachableKeyringIsNoVaultAndRaisesNoStamp) {
  TempDir tmp;
  // No bus there: the keyring client fails at once instead of asking the machine's keyring.
  EnvGuard bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (tmp.path() / "no-bus").string());
  fs::path dir = tmp.path() / "signin";
  SigninEnv env = make_signin_env(dir);
  auto r = sign_out_everywhere(env);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), "no-vault");
  EXPECT_FALSE(fs::exists(dir / "device.lock"));
  EXPECT_FALSE(fs::exists(dir / "signed-out-at"));
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(JoinJob, WorkerForADeadJobOtherwiseTheJobsOwnAnswer) {
  using R = signin::Expected<bool, SigninErrorKind>;
  auto& rt = fw::Runtime::shared();

  auto thrown = join_job(rt.spawn_blocking([]() -> R { throw std::runtime_error("boom"); }));
  ASSERT_FALSE(thrown);
  EXPECT_EQ(thrown.error(), "worker");

  std::future<R> dropped;
  {
    std::promise<R> p;
    dropped = p.get_future();
  }
  auto broken = join_job(std::move(dropped));
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(), "worker");

  auto refused = join_job(
      rt.spawn_blocking([]() -> R { return signin::unexpected(SigninErrorKind::refused()); }));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "refused");

  auto removed = join_job(rt.spawn_blocking([]() -> R { return true; }));
  ASSERT_TRUE(removed);
  EXPECT_TRUE(*removed);
}

}  // namespace
}  // namespace vetmo
