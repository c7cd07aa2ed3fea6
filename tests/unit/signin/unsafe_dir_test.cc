// A sign-in directory or stamp file that another user prepared: links, FIFOs, endless files and
// foreign folders are never followed, read in whole or trusted.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "device_lock.h"
#include "dir_stamp.h"

namespace signin {
namespace {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/signin-unsafe-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    fs::permissions(path_, fs::perms::owner_all, ec);
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::string contents(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(UnsafeStampFile, LinksAndSpecialFilesAreNeitherReadNorWrittenThrough) {
  TempDir tmp;
  fs::path victim = tmp.path() / "victim.txt";
  std::ofstream(victim) << "precious\n";
  fs::path dir = tmp.path() / "signin";
  fs::create_directory(dir);
  fs::permissions(dir, fs::perms::owner_all);
  fs::path stamp = dir / "signed-out-at";

  fs::create_symlink(victim, stamp);
  EXPECT_EQ(read_signed_out_stamp(dir), 0);
  EXPECT_FALSE(write_signed_out_stamp(dir, 123));
  EXPECT_EQ(contents(victim), "precious\n");
  fs::remove(stamp);

  fs::create_symlink("/dev/zero", stamp);  // endless: must not be read in whole
  EXPECT_EQ(read_signed_out_stamp(dir), 0);
  fs::remove(stamp);

  ASSERT_EQ(::mkfifo(stamp.c_str(), 0600), 0);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(write_signed_out_stamp(dir, 123));  // and does not wait for a reader
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  fs::remove(stamp);

  std::ofstream(stamp) << std::string(100, '1');  // no stamp is that long
  EXPECT_EQ(read_signed_out_stamp(dir), 0);
  EXPECT_TRUE(write_signed_out_stamp(dir, 42));
  EXPECT_EQ(contents(stamp), "42\n");
  EXPECT_EQ(read_signed_out_stamp(dir), 42);
}

TEST(UnsafeSigninDir, ForeignLinkedOrOpenFoldersAreRefused) {
  TempDir tmp;
  fs::path real = tmp.path() / "real";
  fs::create_directory(real);
  fs::permissions(real, fs::perms::owner_all);
  std::ofstream(real / "signed-out-at") << "77\n";

  fs::path link = tmp.path() / "link";
  fs::create_symlink(real, link);
  EXPECT_FALSE(signin_dir_is_private(link));
  EXPECT_EQ(read_signed_out_stamp(link), 0);
  auto linked = acquire_device_lock(link, std::chrono::milliseconds(100));
  ASSERT_FALSE(linked.has_value());
  EXPECT_EQ(linked.error().kind, DeviceLockError::Kind::io);
  EXPECT_FALSE(fs::exists(real / "device.lock"));

  fs::path open = tmp.path() / "open";
  fs::create_directory(open);
  fs::permissions(open, fs::perms::all);  // 0777: anyone could plant files here
  EXPECT_FALSE(signin_dir_is_private(open));
  EXPECT_EQ(read_signed_out_stamp(open), 0);
  // Our own folder is narrowed to 0700 by the lock and then used.
  auto lock = acquire_device_lock(open, std::chrono::milliseconds(100));
  ASSERT_TRUE(lock.has_value());
  EXPECT_TRUE(signin_dir_is_private(open));
  release_device_lock(*lock);

  if (::geteuid() == 0) {
    // A folder that belongs to another user.
    fs::path foreign = tmp.path() / "foreign";
    fs::create_directory(foreign);
    fs::permissions(foreign, fs::perms::owner_all);
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    EXPECT_FALSE(signin_dir_is_private(foreign));
    auto refused = acquire_device_lock(foreign, std::chrono::milliseconds(100));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, DeviceLockError::Kind::io);
  }
}

}  // namespace
}  // namespace signin
