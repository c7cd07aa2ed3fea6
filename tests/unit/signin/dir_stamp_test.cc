// The sign-in switch, the directory rule and the sign-out stamp file.
#include "shared-signin/dir_stamp.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace signin {
namespace {

namespace fs = std::filesystem;

// Sets or unsets environment variables for one scope and puts the old values back.
class ScopedEnv {
 public:
  // Only the first call for a name records its old value. Later calls for the same name change the
  // environment but not the record, so what comes back at the end is the state before the scope
  // and not a value set halfway through. An empty optional unsets the variable, which is a
  // different case from setting it to "".
  void set(const char* name, std::optional<std::string> value) {
    if (!saved_.count(name)) {
      const char* old = std::getenv(name);
      // The value is copied into a string before setenv runs, because the pointer from getenv need
      // not survive a change to the environment.
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  // Names that were absent at first are unset again. Putting back an empty string instead would
  // leave a variable that exists.
  ~ScopedEnv() {
    for (auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the X characters in place, so the template has to be a writable array and
    // not a string literal.
    char tmpl[] = "/tmp/signin-stamp-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() {
    // With the error_code overload a file system error during clean-up ends up in ec and is not
    // thrown out of the destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// The stream is a temporary, so it is flushed and closed at the end of the statement and the file
// is complete when the next line reads it. An existing file is replaced, not appended to.
void write_file(const fs::path& p, const std::string& content) {
  std::ofstream(p, std::ios::binary) << content;
}

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(SharedSigninSwitch, ReadsTheTrimmedValue) {
  struct Case {
    std::optional<std::string> value;
    bool on;
  };
  // Only a value that is exactly "0" after trimming switches the sign-in off; unset, empty and
  // unreadable values leave it on. Several literals are split in two because a hex escape takes in
  // every hex digit after it: "\xA0" followed directly by "0" would be read as one escape.
  const std::vector<Case> cases = {
      {std::nullopt, true},
      {"0", false},
      {" 0\n", false},
      {"\t0\r\n", false},
      {"\xC2\xA0"
       "0\xE3\x80\x80",
       false},  // no-break space and ideographic space
      {"0 0", true},
      {"1", true},
      {"", true},
      {"off", true},
      {"false", true},
      {"00", true},
      {"\xFF"
       "0",
       true},  // not UTF-8: on
      {"0\xFF", true},
  };
  for (const auto& c : cases) {
    // Declared inside the loop, so the variable is back to its old value before the next case
    // starts.
    ScopedEnv env;
    env.set("VETMO_SHARED_SIGNIN", c.value);
    EXPECT_EQ(shared_signin_enabled(), c.on) << (c.value ? "'" + *c.value + "'" : "unset");
  }
}

TEST(SharedSigninSwitch, IsReadAfreshOnEveryCall) {
  ScopedEnv env;
  // Both values are set in one process: a result remembered from the first call would still be
  // false at the second check.
  env.set("VETMO_SHARED_SIGNIN", "0");
  EXPECT_FALSE(shared_signin_enabled());
  env.set("VETMO_SHARED_SIGNIN", "1");
  EXPECT_TRUE(shared_signin_enabled());
}

TEST(SigninDir, FollowsTheDirectoryRule) {
  using V = std::optional<std::string>;
  // The first absolute folder wins in the order own, runtime, tmpdir, then /tmp. The own folder is
  // used unchanged, while the others get "vetmo-signin-" and eight hex digits from the hash of
  // home. With home "a" the hash af63dc4c8601ec8c gives 8601ec8c. A home that is unset, empty or
  // not UTF-8 hashes as "", which gives 84222325.
  struct Case {
    V own, runtime, tmpdir, home;
    std::string want;
  };
  // The names use the low 32 bits of published 64-bit FNV-1a values: "" cbf29ce484222325,
  // "a" af63dc4c8601ec8c, "foobar" 85944171f73967e8.
  const std::vector<Case> cases = {
      {"/x/y", "/run/user/1000", "/var/tmp", "a", "/x/y"},
      {"/x/y/", std::nullopt, std::nullopt, std::nullopt, "/x/y/"},
      {"/rel\xFF", std::nullopt, std::nullopt, std::nullopt, "/rel\xFF"},  // raw bytes, as is
      // A folder from the environment counts only when it is absolute.
      {"rel", "/run/user/1000", std::nullopt, "a", "/run/user/1000/vetmo-signin-8601ec8c"},
      {"./x", std::nullopt, std::nullopt, std::nullopt, "/tmp/vetmo-signin-84222325"},
      {std::nullopt, "run/user", "/var/tmp", "a", "/var/tmp/vetmo-signin-8601ec8c"},
      {std::nullopt, std::nullopt, "rel", "a", "/tmp/vetmo-signin-8601ec8c"},
      {std::nullopt, "~/run", "tmp/", "a", "/tmp/vetmo-signin-8601ec8c"},
      {"", "/run/user/1000", "/var/tmp", "a", "/run/user/1000/vetmo-signin-8601ec8c"},
      {std::nullopt, "/run/user/1000", std::nullopt, "foobar",
       "/run/user/1000/vetmo-signin-f73967e8"},
      {std::nullopt, "/run/\xFE", std::nullopt, "", "/run/\xFE/vetmo-signin-84222325"},
      {std::nullopt, "", "/var/tmp", "a", "/var/tmp/vetmo-signin-8601ec8c"},
      {std::nullopt, std::nullopt, "/var/tmp", std::nullopt, "/var/tmp/vetmo-signin-84222325"},
      {std::nullopt, std::nullopt, std::nullopt, "a", "/tmp/vetmo-signin-8601ec8c"},
      {std::nullopt, std::nullopt, "", "a", "/tmp/vetmo-signin-8601ec8c"},
      {std::nullopt, std::nullopt, std::nullopt, "\xFF", "/tmp/vetmo-signin-84222325"},
  };
  for (const auto& c : cases) {
    // All four variables are set or unset in each case, so nothing from the environment the tests
    // run in can decide the result.
    ScopedEnv env;
    env.set("VETMO_SIGNIN_DIR", c.own);
    env.set("XDG_RUNTIME_DIR", c.runtime);
    env.set("TMPDIR", c.tmpdir);
    env.set("HOME", c.home);
    EXPECT_EQ(signin_dir().string(), c.want);
  }
}

TEST(SigninDir, NameDependsOnlyOnTheHomePath) {
  ScopedEnv env;
  env.set("VETMO_SIGNIN_DIR", std::nullopt);
  // TMPDIR can stay as it is, since an absolute runtime folder is taken before it.
  env.set("XDG_RUNTIME_DIR", "/run/user/1000");
  env.set("HOME", "/home/alice");
  fs::path alice = signin_dir();
  EXPECT_EQ(signin_dir(), alice);
  env.set("HOME", "/home/bob");
  fs::path bob = signin_dir();
  EXPECT_NE(alice, bob);
  EXPECT_EQ(alice.parent_path(), bob.parent_path());
  for (const fs::path& p : {alice, bob}) {
    std::string name = p.filename().string();
    // 13 characters of prefix and 8 hex digits make 21. The digits keep their leading zeros,
    // otherwise some home paths would give a shorter name.
    ASSERT_EQ(name.size(), 21u) << name;
    EXPECT_EQ(name.substr(0, 13), "vetmo-signin-");
    EXPECT_EQ(name.find_first_not_of("0123456789abcdef", 13), std::string::npos) << name;
  }
}

TEST(SigninDir, CreatesNothing) {
  TempDir tmp;
  ScopedEnv env;
  env.set("VETMO_SIGNIN_DIR", std::nullopt);
  // The runtime folder is a new and empty one, so anything signin_dir() created would show up in
  // it.
  env.set("XDG_RUNTIME_DIR", tmp.path().string());
  fs::path dir = signin_dir();
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_TRUE(fs::is_empty(tmp.path()));
}

TEST(NowMs, IsTheWallClockInMilliseconds) {
  auto wall_ms = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  // The value is bracketed by two readings of the same clock. Equal values pass, as all three
  // calls can fall within one millisecond.
  int64_t before = wall_ms();
  int64_t now = now_ms();
  int64_t after = wall_ms();
  EXPECT_LE(before, now);
  EXPECT_LE(now, after);
}

TEST(SignedOutStamp, ReaderFallsBackToZero) {
  struct Case {
    std::string content;
    int64_t want;
  };
  const int64_t max = std::numeric_limits<int64_t>::max();
  const int64_t min = std::numeric_limits<int64_t>::min();
  // The reader takes an optional single sign and decimal digits, with white space around them,
  // over the full int64_t range. One step past either end gives 0 and is not clamped to the limit.
  // The last case passes its length, because a plain literal would end at the NUL and read as a
  // valid 12.
  const std::vector<Case> cases = {
      {"1700000000123\n", 1700000000123},
      {"1700000000123", 1700000000123},
      {"  42 \t\r\n", 42},
      {"\xC2\xA0"
       "42\xE3\x80\x80",
       42},  // Unicode white space is trimmed too
      {"-5", -5},
      {"+7\n", 7},
      {"0", 0},
      {"9223372036854775807", max},
      {"-9223372036854775808", min},
      {"9223372036854775808", 0},
      {"-9223372036854775809", 0},
      {"99999999999999999999999", 0},
      {"12abc", 0},
      {"+", 0},
      {"-", 0},
      {"+-5", 0},
      {"--5", 0},
      {"++5", 0},
      {"1 2", 0},
      {"0x10", 0},
      {"1.5", 0},
      {"1e3", 0},
      {"", 0},
      {" \n", 0},
      {"\xFF"
       "12",
       0},                      // not UTF-8
      {"\xD9\xA4\xD9\xA2", 0},  // Arabic-Indic digits are not decimal digits here
      {std::string("12\0", 3), 0},
  };
  TempDir tmp;
  for (const auto& c : cases) {
    write_file(tmp.path() / "signed-out-at", c.content);
    EXPECT_EQ(read_signed_out_stamp(tmp.path()), c.want) << "'" << c.content << "'";
  }
}

TEST(SignedOutStamp, MissingOrUnreadableFileReadsZero) {
  TempDir tmp;
  EXPECT_EQ(read_signed_out_stamp(tmp.path()), 0);
  EXPECT_EQ(read_signed_out_stamp(tmp.path() / "no-such-dir"), 0);
  // A folder in the place of the stamp file must read as 0 too. It is removed again below because
  // mkfifo fails when the name is taken.
  fs::create_directory(tmp.path() / "signed-out-at");
  EXPECT_EQ(read_signed_out_stamp(tmp.path()), 0);
  fs::remove(tmp.path() / "signed-out-at");
  // Opening a FIFO for reading normally waits until someone opens it for writing, so a plain open
  // would hang the test here.
  ASSERT_EQ(::mkfifo((tmp.path() / "signed-out-at").c_str(), 0600), 0);
  EXPECT_EQ(read_signed_out_stamp(tmp.path()), 0);  // and does not block on a FIFO
}

// The stamp steps of a sign-out, as sign_out_everywhere takes them: the folder made when
// missing, the next stamp written, every failure ignored.
int64_t sign_out_stamp(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  // The next stamp depends on the one stored in the folder, so it has to be worked out before the
  // write replaces it.
  int64_t stamp = next_signed_out_stamp(dir);
  (void)write_signed_out_stamp(dir, stamp);
  // The caller gets the stamp even when the folder could not be made or the write failed.
  return stamp;
}

TEST(SignedOutStamp, RaiseWritesANewlineTerminatedStampThatAlwaysGrows) {
  TempDir tmp;
  fs::path dir = tmp.path() / "a" / "b";  // missing: raise creates it
  int64_t first = sign_out_stamp(dir);
  EXPECT_EQ(read_file(dir / "signed-out-at"), std::to_string(first) + "\n");
  // The first stamp comes from the clock, as nothing was stored before. One minute of slack is
  // allowed.
  EXPECT_GE(first, now_ms() - 60000);

  // Many sign-outs within one millisecond still give distinct, growing stamps.
  int64_t last = first;
  // Rounds that fall within one millisecond see the same clock value, so growth then has to come
  // from the stored stamp. That is why each round also checks that the file holds the value just
  // returned.
  for (int i = 0; i < 50; ++i) {
    int64_t next = sign_out_stamp(dir);
    EXPECT_GT(next, last);
    EXPECT_EQ(read_signed_out_stamp(dir), next);
    last = next;
  }
}

TEST(SignedOutStamp, RaiseGoesPastAStampFromTheFuture) {
  TempDir tmp;
  struct Case {
    int64_t stored;
    int64_t want;
  };
  // 86400000 ms is one day ahead, so the clock cannot overtake the stored stamp while the test
  // runs and the result must be the stored value plus one.
  const int64_t future = now_ms() + 86400000;
  const int64_t max = std::numeric_limits<int64_t>::max();
  const std::vector<Case> cases = {
      {future, future + 1}, {max, max},  // cannot grow further; must not wrap to a negative stamp
  };
  for (const auto& c : cases) {
    write_file(tmp.path() / "signed-out-at", std::to_string(c.stored) + "\n");
    // Asking for the next stamp must not store it. Had this call written future + 1, the sign-out
    // on the next line would return future + 2.
    EXPECT_EQ(next_signed_out_stamp(tmp.path()), c.want);
    EXPECT_EQ(sign_out_stamp(tmp.path()), c.want);
    EXPECT_EQ(read_signed_out_stamp(tmp.path()), c.want);
  }
}

TEST(SignedOutStamp, WriteFailuresAreReportedOrIgnored) {
  TempDir tmp;
  // The writer takes negative stamps as well, and this call leaves behind the regular file that
  // the blocked path below needs.
  EXPECT_TRUE(write_signed_out_stamp(tmp.path(), -3));
  EXPECT_EQ(read_file(tmp.path() / "signed-out-at"), "-3\n");
  // The writer does not create a missing folder; in a sign-out that is done by create_directories
  // beforehand.
  EXPECT_FALSE(write_signed_out_stamp(tmp.path() / "missing", 1));
  // Nothing can be created under a regular file: raise ignores that and still answers.
  fs::path blocked = tmp.path() / "signed-out-at" / "x";
  // Both creating the folder and writing fail here, so the positive answer comes from the clock
  // alone.
  EXPECT_GT(sign_out_stamp(blocked), 0);
  EXPECT_FALSE(fs::exists(blocked));
}

}  // namespace
}  // namespace signin
