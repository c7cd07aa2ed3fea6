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
#include <vector>

#include "shared-signin/device_lock.h"
#include "shared-signin/dir_stamp.h"

namespace signin {
namespace {

// Reduces the check to yes or no: any state other than ok counts as not private, and the resolved
// path and the reason are dropped.
bool dir_is_private(const std::filesystem::path& dir) {
  return check_signin_dir(dir).state == SigninDirCheck::State::ok;
}

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/signin-unsafe-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    // A folder without write and search permission for its owner cannot be emptied, so the
    // permissions are restored before the removal.
    fs::permissions(path_, fs::perms::owner_all, ec);
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Reads the bytes with none of the stamp reader's checks, so the tests can see what is really on
// disk.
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
  // The mode that create_directory leaves depends on the umask. Setting 0700 outright makes sure
  // that the refusals below are caused by the stamp file and not by its folder.
  fs::permissions(dir, fs::perms::owner_all);
  fs::path stamp = dir / "signed-out-at";

  fs::create_symlink(victim, stamp);
  EXPECT_EQ(read_signed_out_stamp(dir), 0);
  EXPECT_FALSE(write_signed_out_stamp(dir, 123));
  EXPECT_EQ(contents(victim), "precious\n");
  // remove deletes the link itself and not the file behind it, which frees the name for the next
  // kind of file.
  fs::remove(stamp);

  fs::create_symlink("/dev/zero", stamp);  // endless: must not be read in whole
  EXPECT_EQ(read_signed_out_stamp(dir), 0);
  fs::remove(stamp);

  ASSERT_EQ(::mkfifo(stamp.c_str(), 0600), 0);
  // Opening a FIFO for writing normally waits for a reader, and there is none. The steady clock is
  // used because it is not affected when the system time is set.
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(write_signed_out_stamp(dir, 123));  // and does not wait for a reader
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  fs::remove(stamp);

  // The longest int64_t takes 20 characters with its sign, or 21 with the newline, so 100 digits
  // can be turned down by length. The write that follows must replace the whole content: digits
  // left over after "42" would show in the comparison.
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

  // A link to a private folder of this user: the folder it leads to is used.
  fs::path link = tmp.path() / "link";
  fs::create_symlink(real, link);
  EXPECT_TRUE(dir_is_private(link));
  // The check hands back the resolved folder, and the lock below likewise reports its path under
  // the real folder and not under the link.
  EXPECT_EQ(check_signin_dir(link).path, fs::canonical(real));
  EXPECT_EQ(read_signed_out_stamp(link), 77);
  EXPECT_TRUE(write_signed_out_stamp(link, 78));
  EXPECT_EQ(contents(real / "signed-out-at"), "78\n");
  {
    // The lock lives only in this block. When it goes out of scope it is released and its file is
    // removed, which the check after the block relies on.
    auto linked = acquire_device_lock(link, std::chrono::milliseconds(100));
    ASSERT_TRUE(linked.has_value());
    EXPECT_EQ(linked->path(), fs::canonical(real) / "device.lock");
    EXPECT_TRUE(fs::exists(real / "device.lock"));
  }
  EXPECT_FALSE(fs::exists(real / "device.lock"));

  // Links that lead somewhere unsafe are refused and change nothing there.
  fs::path shared = tmp.path() / "shared";
  fs::create_directory(shared);
  // The mode is set after creation because the umask could have taken the group's write bit away.
  fs::permissions(shared, fs::perms::owner_all | fs::perms::group_all);  // 0770
  std::ofstream(shared / "signed-out-at") << "77\n";
  std::ofstream(tmp.path() / "file") << "x";
  struct Case {
    std::string name;
    fs::path target;
    std::string reason;
  };
  // Each link fails for a different reason, and the exact texts are compared, so a change of
  // wording in the check has to be made here too.
  const std::vector<Case> cases = {
      {"to-shared", shared, "writable by group or others"},
      {"to-nothing", tmp.path() / "missing", "a link to nothing"},
      {"to-file", tmp.path() / "file", "not a folder"},
  };
  for (const auto& c : cases) {
    fs::path l = tmp.path() / c.name;
    fs::create_symlink(c.target, l);
    SigninDirCheck check = check_signin_dir(l);
    EXPECT_EQ(check.state, SigninDirCheck::State::refused) << c.name;
    EXPECT_EQ(check.reason, c.reason) << c.name;
    // The shared folder holds a valid stamp of 77, so reading 0 through its link shows that the
    // folder was turned down before the file counted.
    EXPECT_EQ(read_signed_out_stamp(l), 0) << c.name;
    EXPECT_FALSE(write_signed_out_stamp(l, 5)) << c.name;
    auto refused = acquire_device_lock(l, std::chrono::milliseconds(100));
    ASSERT_FALSE(refused.has_value()) << c.name;
    // A refused folder is reported with the kind io; the reason text is available from
    // check_signin_dir.
    EXPECT_EQ(refused.error().kind, DeviceLockError::Kind::io) << c.name;
  }
  // The folder behind the link keeps its 0770. Narrowing to 0700, as the lock does for the open
  // folder below, must not reach through a link.
  EXPECT_EQ(fs::status(shared).permissions(), fs::perms::owner_all | fs::perms::group_all);
  EXPECT_FALSE(fs::exists(shared / "device.lock"));
  EXPECT_EQ(contents(shared / "signed-out-at"), "77\n");

  fs::path open = tmp.path() / "open";
  fs::create_directory(open);
  fs::permissions(open, fs::perms::all);  // 0777: anyone could plant files here
  EXPECT_FALSE(dir_is_private(open));
  EXPECT_EQ(read_signed_out_stamp(open), 0);
  // Our own folder is narrowed to 0700 by the lock and then used.
  auto lock = acquire_device_lock(open, std::chrono::milliseconds(100));
  ASSERT_TRUE(lock.has_value());
  // The same check that failed before the lock was taken passes now, so the narrowed mode stays in
  // place on disk.
  EXPECT_TRUE(dir_is_private(open));
  release_device_lock(*lock);

  // Giving a folder to another user normally takes root, so this part is skipped for everyone
  // else.
  if (::geteuid() == 0) {
    // A folder that belongs to another user.
    fs::path foreign = tmp.path() / "foreign";
    fs::create_directory(foreign);
    // With mode 0700 the permissions are as required, so the owner is the only ground left for
    // refusing the folder. Root could open it all the same, which is why a failed open cannot
    // stand in for the owner check.
    fs::permissions(foreign, fs::perms::owner_all);
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    EXPECT_FALSE(dir_is_private(foreign));
    auto refused = acquire_device_lock(foreign, std::chrono::milliseconds(100));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, DeviceLockError::Kind::io);
  }
}

}  // namespace
}  // namespace signin
