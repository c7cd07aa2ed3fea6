// The self-update: the installer-name rule, the chunk decoder and the progress figure as
// tables, then the download's file side against a real private temporary directory.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <glib.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "main/update_download.h"
#include "main/update_rules.h"

namespace vetmo {
namespace {

namespace fs = std::filesystem;

TEST(InstallerName, Rule) {
  const struct {
    std::string filename;
    std::string want;  // the stored name, or the error text
  } cases[] = {
      {"../../Setup 1.2.EXE", "Setup1.2.EXE"},
      {"vetmo-tesmira_1.1.0.14.AppImage", "vetmo-tesmira_1.1.0.14.AppImage"},
      {"tesmira.deb", "tesmira.deb"},
      {"tesmira.msi", "tesmira.msi"},
      {"...", "bad installer name"},
      {".", "bad installer name"},
      {"", "bad installer name"},
      {"  / ", "bad installer name"},
      {"dir/", "bad installer name"},
      {"update.zip", "unsupported installer kind"},
      {"setup.exe.zip", "unsupported installer kind"},
      {"exe", "unsupported installer kind"},
      {".deb", "unsupported installer kind"},  // the leading dot goes, "deb" stays
      {"...setup.exe...", "setup.exe"},
      {std::string(124, 'a') + ".exe", std::string(124, 'a') + ".exe"},  // 128 bytes
      {std::string(125, 'a') + ".exe", "bad installer name"},            // 129 bytes
      {std::string(200, ' ') + "a.deb", "a.deb"},  // dropped characters do not count
      // Names that try to leave the folder keep only their last part.
      {"/etc/cron.d/evil.deb", "evil.deb"},
      {"..\\..\\Windows\\setup.exe", "setup.exe"},
      {"a\\b/c\\d.msi", "d.msi"},
      {"x.deb/..", "bad installer name"},
      {"..", "bad installer name"},
      {"%2e%2e%2fsetup.exe", "2e2e2fsetup.exe"},
      {std::string("set\0up.exe", 10), "setup.exe"},
      {"نصب.exe", "unsupported installer kind"},  // only "exe" is left once the dot goes
      {"Setup~$1.deb", "Setup1.deb"},
  };
  for (const auto& c : cases) {
    auto got = installer_name(c.filename);
    EXPECT_EQ(got ? *got : got.error(), c.want) << c.filename;
  }
}

TEST(InstallerName, KindByEnding) {
  const struct {
    std::string name;
    InstallerKind want;
  } cases[] = {
      {"Setup1.2.EXE", InstallerKind::kWindows}, {"a.msi", InstallerKind::kWindows},
      {"a.AppImage", InstallerKind::kAppImage},  {"a.appimage", InstallerKind::kAppImage},
      {"a.deb", InstallerKind::kOpener},         {"a.DEB", InstallerKind::kOpener},
  };
  for (const auto& c : cases) EXPECT_EQ(installer_kind(c.name), c.want) << c.name;
}

TEST(Base64, Decoder) {
  const struct {
    std::string in;
    std::optional<std::string> want;  // nullopt: "bad base64"
  } cases[] = {
      {"YWJj", "abc"},
      {"YW Jj\n", "abc"},
      {"\tY\rW\nJ j ", "abc"},
      {"YQ=", "a"},
      {"YQ==", "a"},
      {"YQ", "a"},
      {"YWI", "ab"},
      {"YWI=", "ab"},
      {"Y", ""},  // six bits make no byte
      {"", ""},
      {" \t\r\n ", ""},
      {"=", ""},
      {"YQ=junk*!", "a"},  // everything after the first "=" is ignored
      {"YW=Jj", "a"},      // "=" in the middle ends the input there
      {"YWJj=YWJj", "abc"},
      {"YWJjZGVm\nYWJj", "abcdefabc"},  // white space between whole groups
      {"YWJ jZGVmZ2hp", "abcdefghi"},   // and inside one
      {"YWJjZGVmZw", "abcdefg"},
      {"YWJjZGVmZ2hpYW=JjZGVm", "abcdefghia"},
      {"YWJjZGVmZ2hp*YWJj", std::nullopt},
      {"YWJj*", std::nullopt},  // an asterisk
      {"*YWJj", std::nullopt},
      {"YW-j", std::nullopt},  // the URL-safe alphabet is not accepted
      {"YW_j", std::nullopt},
      {"YW\vJj", std::nullopt},  // only four white-space characters are skipped
      {"YW\fJj", std::nullopt},
      {std::string("YW\0Jj", 5), std::nullopt},
      {"YWJj\xc3\xa9", std::nullopt},
      {"YR", "a"},  // bits left over need not be zero
      {"AAEC/f7/", std::string("\x00\x01\x02\xfd\xfe\xff", 6)},
      {"+/+/", "\xfb\xff\xbf"},
  };
  for (const auto& c : cases) {
    std::string out = "stale";
    bool ok = decode_base64(c.in, out);
    EXPECT_EQ(ok, c.want.has_value()) << c.in;
    if (ok && c.want) {
      EXPECT_EQ(out, *c.want) << c.in;
    }
  }
}

TEST(Base64, LargeInputRoundTrip) {
  std::string raw(3 * 100000 + 2, '\0');
  for (size_t i = 0; i < raw.size(); ++i) raw[i] = char((i * 7 + i / 251) & 0xff);
  gchar* enc = g_base64_encode(reinterpret_cast<const guchar*>(raw.data()), raw.size());
  std::string out;
  ASSERT_TRUE(decode_base64(enc, out));
  g_free(enc);
  EXPECT_EQ(out, raw);
}

TEST(Progress, Percent) {
  const struct {
    uint64_t received, total;
    int32_t want;
  } cases[] = {
      {0, 0, -1},
      {12345, 0, -1},
      {3, 3, 100},
      {0, 3, 0},
      {1, 3, 33},
      {2, 3, 67},
      {1, 200, 1},      // 0.5 rounds away from zero
      {1, 201, 0},      // 0.497...
      {199, 200, 100},  // 99.5
      {397, 400, 99},   // 99.25
      {10, 3, 100},     // more than announced
      {UINT64_MAX, 1, 100},
      {1, UINT64_MAX, 0},
      {UINT64_MAX, UINT64_MAX, 100},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(progress_percent(c.received, c.total), c.want) << c.received << " of " << c.total;
  }
}

// The download against a private TMPDIR, restored afterwards.
class Download : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vetmo-update-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    tmp_ = tmpl;
    if (const char* old = std::getenv("TMPDIR")) old_tmpdir_ = old;
    setenv("TMPDIR", tmp_.c_str(), 1);
    folder_ = tmp_ / "vetmo-update";
  }
  void TearDown() override {
    if (old_tmpdir_) {
      setenv("TMPDIR", old_tmpdir_->c_str(), 1);
    } else {
      unsetenv("TMPDIR");
    }
    std::error_code ec;
    fs::remove_all(tmp_, ec);
  }
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static std::string b64(const std::string& raw) {
    gchar* enc = g_base64_encode(reinterpret_cast<const guchar*>(raw.data()), raw.size());
    std::string s = enc;
    g_free(enc);
    return s;
  }
  // Waits with a bound for a started child to end and be reaped by the shell's own reaper
  // (its pid is gone then, not left as a zombie); kills it when the bound passes.
  static bool ended(pid_t pid) {
    for (int i = 0; i < 400; ++i) {
      if (kill(pid, 0) != 0 && errno == ESRCH) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    kill(pid, SIGKILL);
    return false;
  }
  std::string error_of(const fw::Result<ActiveDownload>& r) { return r ? "ok" : r.error(); }

  fs::path tmp_, folder_;
  std::optional<std::string> old_tmpdir_;
  DownloadSlot slot_;
};

TEST_F(Download, FolderPathFromTmpdir) {
  EXPECT_EQ(installer_folder_path(), folder_.string());
  setenv("TMPDIR", (tmp_.string() + "//").c_str(), 1);
  EXPECT_EQ(installer_folder_path(), folder_.string());
  // Empty or relative: the default, wherever the shell was started.
  for (const char* value : {"", "rel", "./tmp", "rel/dir/"}) {
    setenv("TMPDIR", value, 1);
    EXPECT_EQ(installer_folder_path(), "/tmp/vetmo-update") << value;
  }
  unsetenv("TMPDIR");
  EXPECT_EQ(installer_folder_path(), "/tmp/vetmo-update");
}

TEST_F(Download, BeginCreatesPrivateFolderAndEmptyFile) {
  setenv("TMPDIR", (tmp_ / "a" / "b").c_str(), 1);
  auto path = begin_download(slot_, "../../Setup 1.2.EXE", 5);
  ASSERT_TRUE(path) << path.error();
  fs::path want = tmp_ / "a" / "b" / "vetmo-update" / "Setup1.2.EXE";
  EXPECT_EQ(*path, want.string());
  EXPECT_TRUE(fs::is_regular_file(want));
  EXPECT_EQ(fs::file_size(want), 0u);
  struct stat st;
  ASSERT_EQ(stat(want.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_TRUE(slot_.active);
  EXPECT_EQ(slot_.active->total, 5u);
  EXPECT_EQ(slot_.active->received, 0u);
}

TEST_F(Download, BeginRefusesBadNamesWithoutTouchingTheSlot) {
  ASSERT_TRUE(begin_download(slot_, "first.deb", 0));
  for (const char* name : {"...", "update.zip"}) {
    auto r = begin_download(slot_, name, 0);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(slot_.active->path, (folder_ / "first.deb").string());
  }
}

TEST_F(Download, UnsafeFolders) {
  fs::path elsewhere = tmp_ / "elsewhere";
  fs::create_directory(elsewhere);
  const struct {
    const char* what;
    void (*make)(const fs::path& folder, const fs::path& elsewhere);
  } cases[] = {
      {"a link to a directory",
       [](const fs::path& f, const fs::path& e) { fs::create_directory_symlink(e, f); }},
      {"a dangling link",
       [](const fs::path& f, const fs::path& e) { fs::create_symlink(e / "none", f); }},
      {"a regular file", [](const fs::path& f, const fs::path&) { std::ofstream(f) << "x"; }},
      {"another user's directory",
       [](const fs::path& f, const fs::path&) {
         fs::create_directory(f);
         ASSERT_EQ(chown(f.c_str(), geteuid() == 65534 ? 65533 : 65534, 65534), 0);
       }},
  };
  for (const auto& c : cases) {
    std::error_code ec;
    fs::remove_all(folder_, ec);
    c.make(folder_, elsewhere);
    auto r = begin_download(slot_, "setup.deb", 0);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), kUnsafeFolderText) << c.what;
    EXPECT_FALSE(slot_.active) << c.what;
    EXPECT_FALSE(fs::exists(elsewhere / "setup.deb")) << c.what;
  }
}

TEST_F(Download, OwnFolderWithWideModeIsTightened) {
  fs::create_directory(folder_);
  ASSERT_EQ(chmod(folder_.c_str(), 0777), 0);
  ASSERT_TRUE(begin_download(slot_, "setup.deb", 0));
  struct stat st;
  ASSERT_EQ(stat(folder_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(Download, LinkInPlaceOfTheInstallerIsNotFollowed) {
  fs::create_directory(folder_);
  ASSERT_EQ(chmod(folder_.c_str(), 0700), 0);
  fs::path target = tmp_ / "target";
  std::ofstream(target) << "keep";
  fs::create_symlink(target, folder_ / "setup.deb");
  auto r = begin_download(slot_, "setup.deb", 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(read(target), "keep");

  // A link put in place after begin is not followed by a chunk either.
  fs::remove(folder_ / "setup.deb");
  ASSERT_TRUE(begin_download(slot_, "setup.deb", 0));
  fs::remove(folder_ / "setup.deb");
  fs::create_symlink(target, folder_ / "setup.deb");
  EXPECT_NE(error_of(append_chunk(slot_, b64("evil"))), "ok");
  EXPECT_EQ(read(target), "keep");
  EXPECT_EQ(slot_.active->received, 0u);
}

TEST_F(Download, ChunksAppend) {
  ASSERT_TRUE(begin_download(slot_, "setup.deb", 9));
  const struct {
    std::string data;
    std::string error;  // empty: accepted
    uint64_t received;
  } steps[] = {
      {"YWJj", "", 3}, {"ZG Vm\n", "", 6}, {"", "", 6},  // an empty chunk is accepted
      {"  \n", "", 6}, {"Zw=", "", 7},     {"aGk*", "bad base64", 7},
      {"aGk", "", 9},
  };
  for (const auto& s : steps) {
    auto r = append_chunk(slot_, s.data);
    EXPECT_EQ(error_of(r), s.error.empty() ? "ok" : s.error) << s.data;
    EXPECT_EQ(slot_.active->received, s.received) << s.data;
  }
  EXPECT_EQ(read(folder_ / "setup.deb"), "abcdefghi");
}

TEST_F(Download, ChunkFailures) {
  // Junk is refused before the slot is looked at.
  EXPECT_EQ(error_of(append_chunk(slot_, "***")), "bad base64");
  EXPECT_EQ(error_of(append_chunk(slot_, "YWJj")), "no download in progress");
  EXPECT_EQ(error_of(append_chunk(slot_, "")), "no download in progress");

  ASSERT_TRUE(begin_download(slot_, "setup.deb", 0));
  ASSERT_TRUE(append_chunk(slot_, "YWJj"));
  fs::remove(folder_ / "setup.deb");
  auto r = append_chunk(slot_, "YWJj");
  EXPECT_EQ(error_of(r), std::strerror(ENOENT));
  EXPECT_EQ(slot_.active->received, 3u);
  EXPECT_FALSE(fs::exists(folder_ / "setup.deb"));  // a chunk never creates the file
}

TEST_F(Download, BeginReplacesARunningDownload) {
  ASSERT_TRUE(begin_download(slot_, "old.deb", 10));
  ASSERT_TRUE(append_chunk(slot_, "YWJj"));
  ASSERT_TRUE(begin_download(slot_, "new.deb", 0));
  EXPECT_EQ(slot_.active->path, (folder_ / "new.deb").string());
  EXPECT_EQ(slot_.active->received, 0u);
  EXPECT_EQ(slot_.active->total, 0u);
  EXPECT_EQ(read(folder_ / "old.deb"), "abc");  // the old file stays
  ASSERT_TRUE(append_chunk(slot_, "ZGVm"));
  EXPECT_EQ(read(folder_ / "new.deb"), "def");
  EXPECT_EQ(read(folder_ / "old.deb"), "abc");

  // The same name again starts the file over.
  ASSERT_TRUE(begin_download(slot_, "new.deb", 0));
  EXPECT_EQ(read(folder_ / "new.deb"), "");
}

TEST_F(Download, InstallRefusals) {
  auto error = [&] {
    auto r = start_installer(slot_);
    return r ? std::string("ok") : r.error();
  };
  EXPECT_EQ(error(), "no download in progress");

  ASSERT_TRUE(begin_download(slot_, "setup.appimage", 0));
  EXPECT_EQ(error(), "incomplete download");  // empty file

  ASSERT_TRUE(begin_download(slot_, "setup.appimage", 5));
  ASSERT_TRUE(append_chunk(slot_, "YWJj"));
  EXPECT_EQ(error(), "size mismatch");  // 3 of 5
  EXPECT_TRUE(slot_.active);            // a refused install keeps the download

  // The file changed behind the shell's back.
  ASSERT_TRUE(begin_download(slot_, "setup.appimage", 0));
  ASSERT_TRUE(append_chunk(slot_, "YWJj"));
  std::ofstream(folder_ / "setup.appimage", std::ios::app) << "more";
  EXPECT_EQ(error(), "incomplete download");
  fs::remove(folder_ / "setup.appimage");
  EXPECT_EQ(error(), "incomplete download");

  // Installers that cannot start.
  ASSERT_TRUE(begin_download(slot_, "setup.exe", 3));
  ASSERT_TRUE(append_chunk(slot_, "YWJj"));
  EXPECT_EQ(error(), "Failed to start installer: " + std::string(std::strerror(EACCES)));
  ASSERT_TRUE(begin_download(slot_, "junk.AppImage", 3));
  ASSERT_TRUE(append_chunk(slot_, "YWJj"));
  EXPECT_EQ(error(), "Failed to start installer: " + std::string(std::strerror(ENOEXEC)));
  EXPECT_TRUE(slot_.active);
}

TEST_F(Download, InstallStartsAnAppImageOnce) {
  fs::path mark = tmp_ / "ran";
  fs::path pid_file = tmp_ / "pid";
  // The installer starts like every other child: no descriptor of the shell's beyond the
  // standard three (even one opened without close-on-exec), no blocked signal.
  int held = open((tmp_ / "held").c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(held, 3);
  std::string script =
      "#!/bin/sh\necho \"$#\" > '" + mark.string() + "'\n" + "[ -e /proc/self/fd/" +
      std::to_string(held) + " ] && echo fd >> '" + mark.string() + "'\n" +
      "grep -q '^SigBlk:\t0*$' /proc/self/status || echo mask >> '" + mark.string() + "'\n" +
      // Its own pid last, whole or not at all, so the test can see it reaped.
      "echo $$ > '" + pid_file.string() + ".part' && mv '" + pid_file.string() + ".part' '" +
      pid_file.string() + "'\n";
  ASSERT_TRUE(begin_download(slot_, "Vetmo.AppImage", script.size()));
  ASSERT_TRUE(append_chunk(slot_, b64(script)));
  sigset_t usr1, old;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &usr1, &old);
  auto started = start_installer(slot_);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  close(held);
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(*started, (folder_ / "Vetmo.AppImage").string());
  for (int i = 0; i < 400 && !fs::exists(pid_file); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  ASSERT_TRUE(fs::exists(pid_file)) << "the installer did not run to its end";
  ASSERT_TRUE(ended(std::stoi(read(pid_file))));
  EXPECT_EQ(read(mark), "0\n");  // no arguments, and neither "fd" nor "mask"
  struct stat st;
  ASSERT_EQ(stat(started->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  // The started installer is neither written to nor started a second time.
  EXPECT_FALSE(slot_.active);
  EXPECT_EQ(error_of(append_chunk(slot_, "YWJj")), "no download in progress");
  auto again = start_installer(slot_);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "no download in progress");
}

}  // namespace
}  // namespace vetmo
