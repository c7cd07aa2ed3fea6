// The hand-off address and its two helpers.
#include "shared-signin/url.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace signin {
namespace {

struct TextCase {
  std::string in;
  std::string want;
};

TEST(PercentEncode, KeepsOnlyUnreservedBytes) {
  const std::vector<TextCase> cases = {
      {"", ""},
      {"a b/c", "a%20b%2Fc"},
      {"\xC3\xBC", "%C3%BC"},  // u-umlaut, two bytes
      {"~._-", "~._-"},
      {"AZaz09", "AZaz09"},
      {"?&=%#+", "%3F%26%3D%25%23%2B"},
      {"/app/tesmira?standalone=1&sv=1.1.0.13",
       "%2Fapp%2Ftesmira%3Fstandalone%3D1%26sv%3D1.1.0.13"},
      {std::string("\0\x7F\xFF\n", 4), "%00%7F%FF%0A"},
      {"\xE2\x86\x92", "%E2%86%92"},
  };
  for (const auto& c : cases) EXPECT_EQ(percent_encode(c.in), c.want) << c.in;
}

TEST(NextPath, KeepsPathQueryAndFragmentBehindOneSlash) {
  const std::vector<TextCase> cases = {
      {"https://host/app/tesmira?standalone=1&sv=1.1.0.13",
       "/app/tesmira?standalone=1&sv=1.1.0.13"},
      {"https://host?x=1", "/?x=1"},
      {"https://host#top", "/#top"},
      {"https://host", "/"},
      {"https://host/", "/"},
      {"host//evil/x", "/evil/x"},
      {"https://host//evil.example/x", "/evil.example/x"},
      {"https://host///x", "/x"},
      {"https://host////", "/"},
      {"/a?b", "/a?b"},
      {"plain", "/"},
      {"", "/"},
      {" \t\n", "/"},
      {"?q", "/?q"},
      {"#f", "/#f"},
      {"//", "/"},
      {"/p?u=https://x", "/"},  // the first "://" counts as the scheme's, wherever it stands
      {"https://a://b/c", "/b/c"},
      {"  https://host/x \n", "/x"},
      {"\xC2\xA0https://host/x\xE2\x80\x83", "/x"},  // Unicode white space
      {"https://host/a b", "/a b"},
      {"https:/host/x", "/host/x"},
      // Read as a browser does: TAB, LF and CR dropped, a backslash before the query as '/'.
      {"https://app.vetmo.ir/\t/evil.com", "/evil.com"},
      {"https://app.vetmo.ir/\n\r/evil.com/x", "/evil.com/x"},
      {"https://app.vetmo.ir/\\evil.com", "/evil.com"},
      {"https://app.vetmo.ir\\\\evil.com", "/evil.com"},
      {"https:\\\\app.vetmo.ir\\x", "/x"},
      {"https://app.vetmo.ir/\t\\\t/evil.com", "/evil.com"},
      {"https://h/a\tb\nc", "/abc"},
      {"https://h/\t", "/"},
      {"https://h/a?x=\\y#\\z", "/a?x=\\y#\\z"},  // query and fragment keep theirs
      {"https://h?\\\\x", "/?\\\\x"},
      {"https://h#\t/x", "/#/x"},
      {"/p?u=https://x.c/\\evil.com", "/evil.com"},  // a separator in the query, then a backslash
      {"?u=https://x\\\\evil", "/evil"},
  };
  for (const auto& c : cases) {
    std::string got = next_path(c.in);
    EXPECT_EQ(got, c.want) << c.in;
    ASSERT_FALSE(got.empty()) << c.in;
    EXPECT_EQ(got[0], '/') << c.in;
    if (got.size() > 1) {
      EXPECT_TRUE(got[1] != '/' && got[1] != '\\') << c.in;
    }
  }
}

TEST(SessionUrl, BuildsTheHandOffAddressOnTheWebAppOrigin) {
  EXPECT_EQ(session_url("T+/=abcdefghijklm", "/app/tesmira?standalone=1&sv=1.1.0.13"),
            "https://app.vetmo.ir/api/sso/session?ticket=T%2B%2F%3Dabcdefghijklm"
            "&next=%2Fapp%2Ftesmira%3Fstandalone%3D1%26sv%3D1.1.0.13");
  EXPECT_EQ(session_url("", "/"), "https://app.vetmo.ir/api/sso/session?ticket=&next=%2F");
  // A ticket cannot smuggle in a parameter of its own.
  EXPECT_EQ(session_url("a&next=//evil", "/"),
            "https://app.vetmo.ir/api/sso/session?ticket=a%26next%3D%2F%2Fevil&next=%2F");
}

}  // namespace
}  // namespace signin
