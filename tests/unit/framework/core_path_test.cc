/*
 * Checks the path functions, nearly all of which work on the text alone and never ask whether a
 * path exists. Most tests are tables of input and expected output, printed with the input on
 * failure. The last test is the exception: base_directory depends on the machine, so its expected
 * folders are asked of GLib at run time instead of being written down.
 */
#include <glib.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "framework/core_path.h"

namespace {

struct OneArg {
  const char* in;
  const char* out;
};

// A ".." cancels the name before it; with none left it is kept in a relative path and dropped at
// the root. In "../a/../../b" the second ".." cancels a and the third stays, which gives
// "../../b". A trailing slash survives, and an empty result is written as ".".
TEST(CorePath, Normalize) {
  const OneArg cases[] = {
      {"", "."},
      {".", "."},
      {"./", "./"},
      {"/", "/"},
      {"//", "/"},
      {"/foo/bar//baz/asdf/quux/..", "/foo/bar/baz/asdf"},
      {"a/./b/../c", "a/c"},
      {"a/b/", "a/b/"},
      {"../a/../../b", "../../b"},
      {"/../../a", "/a"},
      {"a/..", "."},
      {"a/../", "./"},
      {"/a/b/../..", "/"},
      {"..", ".."},
  };
  for (const auto& c : cases) EXPECT_EQ(fw::path::normalize(c.in), c.out) << c.in;
}

// Trailing slashes are dropped before the last name is cut off, so "/a/b/" gives "/a" and not
// "/a/b". Leading "." and ".." are kept as they are.
TEST(CorePath, Dirname) {
  const OneArg cases[] = {
      {"", "."},    {"a", "."},     {"a/", "."},        {"/", "/"},    {"///", "/"},
      {"/a", "/"},  {"/a/b", "/a"}, {"/a/b/", "/a"},    {"a//b", "a"}, {"/a//b//", "/a"},
      {"//a", "/"}, {"./x", "."},   {"../x/y", "../x"},
  };
  for (const auto& c : cases) EXPECT_EQ(fw::path::dirname(c.in), c.out) << c.in;
}

// The extension starts at the last dot of the last name, but leading dots do not start one:
// ".profile" and "...x" have none, ".a.md" has ".md". A final dot counts as an extension by
// itself.
TEST(CorePath, BasenameAndExtname) {
  struct Case {
    const char* in;
    const char* suffix;
    const char* base;
    const char* ext;
  };
  const Case cases[] = {
      {"", "", "", ""},
      {"/", "", "/", ""},
      {"/a/b.html", "", "b.html", ".html"},
      {"/a/b.html", ".html", "b", ".html"},
      {"b.html", "b.html", "b.html", ".html"},  // the suffix alone is never cut
      {"/a/b/", "", "b", ""},
      {"a.tar.gz", ".gz", "a.tar", ".gz"},
      {"index.", "", "index.", "."},
      {".profile", "", ".profile", ""},
      {".a.md", "", ".a.md", ".md"},
      {"..", "", "..", ""},
      {"...x", "", "...x", ""},
      {"dir.d/file", "", "file", ""},
      {"x.y/", "", "x.y", ".y"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fw::path::basename(c.in, c.suffix), c.base) << c.in << " / " << c.suffix;
    EXPECT_EQ(fw::path::extname(c.in), c.ext) << c.in;
  }
}

TEST(CorePath, IsAbsolute) {
  EXPECT_TRUE(fw::path::is_absolute("/"));
  EXPECT_TRUE(fw::path::is_absolute("/a/../b"));
  EXPECT_FALSE(fw::path::is_absolute(""));
  EXPECT_FALSE(fw::path::is_absolute("a/b"));
  EXPECT_FALSE(fw::path::is_absolute("./a"));
  // "~" is an ordinary name here and is not expanded.
  EXPECT_FALSE(fw::path::is_absolute("~/a"));
}

// join glues the parts together, so a slash at the start of a later part is only a separator,
// while resolve starts afresh at each absolute part: {"a", "/b", "c"} gives "a/b/c" and "/b/c".
// resolve also drops a trailing slash, which join keeps.
TEST(CorePath, JoinAndResolve) {
  struct Case {
    std::vector<std::string> parts;
    const char* joined;
    const char* resolved;  // against the directory /home/u
  };
  const Case cases[] = {
      {{}, ".", "/home/u"},
      {{"", ""}, ".", "/home/u"},
      {{"a", "b"}, "a/b", "/home/u/a/b"},
      {{"/a", "b/", "c"}, "/a/b/c", "/a/b/c"},
      {{"a", "/b", "c"}, "a/b/c", "/b/c"},
      {{"/a", "/b", "../c"}, "/a/c", "/c"},
      {{"a", "..", ".."}, "..", "/home"},
      {{"x/", ""}, "x/", "/home/u/x"},
      {{"/", ".."}, "/", "/"},
      {{"../../../.."}, "../../../..", "/"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fw::path::join(c.parts), c.joined);
    EXPECT_EQ(fw::path::resolve(c.parts, "/home/u"), c.resolved);
  }
  // A relative working directory stays relative.
  const std::vector<std::string> parts = {"b"};
  EXPECT_EQ(fw::path::resolve(parts, "a"), "a/b");
}

// What counts is where the path ends up, so "x/../y" is fine and "x/../../y" is refused.
// "../base2" would lead to /base2, which begins with the same letters as /base, so comparing plain
// prefixes would not be enough.
TEST(CorePath, BelowBase) {
  struct Case {
    const char* below;
    const char* out;  // nullptr: refused
  };
  const Case cases[] = {
      {"x", "/base/x"}, {"x/y/", "/base/x/y/"}, {"x/../y", "/base/y"},  {".", "/base"},
      {"..", nullptr},  {"../base2", nullptr},  {"x/../../y", nullptr}, {"/etc/passwd", nullptr},
  };
  for (const auto& c : cases) {
    auto r = fw::path::below_base("/base", c.below);
    if (c.out == nullptr) {
      EXPECT_FALSE(r.ok()) << c.below;
    } else {
      ASSERT_TRUE(r.ok()) << c.below << ": " << r.error();
      EXPECT_EQ(*r, c.out);
    }
  }
}

TEST(CorePath, BaseDirectories) {
  bool known = false;
  // `want` is a std::string because some values are put together here and need an owner.
  const struct {
    const char* name;
    std::string want;
  } cases[] = {
      {"home", g_get_home_dir()},
      {"temp", g_get_tmp_dir()},
      {"cache", g_get_user_cache_dir()},
      {"config", g_get_user_config_dir()},
      {"data", g_get_user_data_dir()},
      {"localData", g_get_user_data_dir()},
      {"appData", std::string(g_get_user_data_dir()) + "/ir.example.app"},
      {"appConfig", std::string(g_get_user_config_dir()) + "/ir.example.app"},
      {"appCache", std::string(g_get_user_cache_dir()) + "/ir.example.app"},
      {"appLog", std::string(g_get_user_data_dir()) + "/ir.example.app/logs"},
  };
  for (const auto& c : cases) {
    // `known` keeps apart the two ways of getting no folder: a name that does not exist and a name
    // whose folder cannot be given.
    auto dir = fw::path::base_directory(c.name, "ir.example.app", &known);
    EXPECT_TRUE(known) << c.name;
    ASSERT_TRUE(dir.has_value()) << c.name;
    EXPECT_EQ(*dir, c.want) << c.name;
  }
  EXPECT_FALSE(fw::path::base_directory("nowhere", "ir.example.app", &known).has_value());
  // The loop left `known` true, so this shows that the call also writes false; the last call then
  // has to set it back to true.
  EXPECT_FALSE(known);
  // A known name whose folder this machine does not set is not an unknown name.
  EXPECT_FALSE(fw::path::base_directory("appData", "", &known).has_value());
  EXPECT_TRUE(known);
}

}  // namespace
