// The address reader against what a browser makes of the same text: each row gives the
// serialised address and the host a browser reports, or refusal.
#include "framework/address.h"

#include <gtest/gtest.h>

#include <string>

namespace fw {
namespace {

// One expectation. When `href` is null, check() returns before it looks at `host` and `port`, so
// the refusal rows put "" for the host and leave the port out.
struct Row {
  // A std::string and not a C string, because one row carries a NUL byte inside its text. That row
  // gives the length 22: 21 characters up to the slash, then the NUL. Read as a C string it would
  // end at the NUL and become an ordinary address.
  std::string input;
  const char* href;  // nullptr: refused
  const char* host;
  // -1 means that no port is left after reading: none was written, nothing follows the colon, or
  // it is the scheme's default. So ":443" under https expects -1, while ":443" under http expects
  // 443.
  int port = -1;
};

// Runs one row. The function returns void because ASSERT_TRUE needs that, and a failed ASSERT_TRUE
// leaves only this function, so the calling loop goes on with the next row.
void check(const Row& r) {
  auto u = parse_url(r.input);
  // Refusal is settled first, since the comparisons further down would otherwise be handed a null
  // `href`.
  if (r.href == nullptr) {
    // The text after << is evaluated only when the expectation fails, which is when `u` holds a
    // value, so u->href() never touches an empty result here.
    EXPECT_FALSE(u) << r.input << " read as " << u->href();
    return;
  }
  // Must stop the row on failure, because the lines after it dereference `u`.
  ASSERT_TRUE(u) << r.input;
  EXPECT_EQ(u->href(), r.href) << r.input;
  EXPECT_EQ(u->host, r.host) << r.input;
  EXPECT_EQ(u->port, r.port) << r.input;
}

// An escape in the host is decoded before the host is judged. "%2e" becomes a dot and is accepted,
// while "%2F", "%40" and "%3A" become characters that a host may not hold, so the whole address is
// refused and is not split at that point.
TEST(ParseUrl, HostsAsABrowserReadsThem) {
  const Row rows[] = {
      {"https://app.vetmo.ir/app/tesmira?standalone=1&sv=1.1.0.13",
       "https://app.vetmo.ir/app/tesmira?standalone=1&sv=1.1.0.13", "app.vetmo.ir"},
      {"HTTPS://APP.Vetmo.IR", "https://app.vetmo.ir/", "app.vetmo.ir"},
      // Look-alikes: the browser's host is never the panel's.
      {"https://app.vetmo.ir;.evil.com/", "https://app.vetmo.ir;.evil.com/",
       "app.vetmo.ir;.evil.com"},
      {"https://app.vetmo.ir%2Fevil.com/", nullptr, ""},
      {"https://app.vetmo.ir%2fevil.com/", nullptr, ""},
      {"https://app.vetmo.ir%40evil.com/", nullptr, ""},
      {"https://app.vetmo.ir%5Cevil.com/", nullptr, ""},
      {"https://app.vetmo.ir%3A443/", nullptr, ""},
      {"https://app.vetmo.ir%00/", nullptr, ""},
      {"https://app.vetmo.ir%/", nullptr, ""},
      {"https://app.vetmo.ir%2/", nullptr, ""},
      {"https://app.vetmo.ir./", "https://app.vetmo.ir./", "app.vetmo.ir."},
      {"https://app.vetmo.ir.evil.com/", "https://app.vetmo.ir.evil.com/", "app.vetmo.ir.evil.com"},
      // A backslash before the path ends the host, as "/" does.
      {"https://foreign.test\\@app.vetmo.ir/", "https://foreign.test/@app.vetmo.ir/",
       "foreign.test"},
      {"https://foreign.test\\.app.vetmo.ir/x", "https://foreign.test/.app.vetmo.ir/x",
       "foreign.test"},
      {"https://app.vetmo.ir\\evil", "https://app.vetmo.ir/evil", "app.vetmo.ir"},
      {"https:\\\\app.vetmo.ir\\x", "https://app.vetmo.ir/x", "app.vetmo.ir"},
      {"https:app.vetmo.ir", "https://app.vetmo.ir/", "app.vetmo.ir"},
      {"https:////app.vetmo.ir/", "https://app.vetmo.ir/", "app.vetmo.ir"},
      // Percent escapes and international names in the host are decoded and mapped.
      {"https://app%2evetmo.ir/", "https://app.vetmo.ir/", "app.vetmo.ir"},
      {"https://\xef\xbd\x81\xef\xbd\x90\xef\xbd\x90.vetmo.ir/", "https://app.vetmo.ir/",
       "app.vetmo.ir"},  // full-width letters
      {"https://\xc3\xbc.example.org", "https://xn--tda.example.org/", "xn--tda.example.org"},
      {"https://a_b*c!$&.d/", "https://a_b*c!$&.d/", "a_b*c!$&.d"},
      {"https://app example.org/", nullptr, ""},
      {"https://a<b/", nullptr, ""},
      {"https://a^b/", nullptr, ""},
      {"https://a|b/", nullptr, ""},
      {"https:///x", "https://x/", "x"},
      {"https://", nullptr, ""},
      {"https://?x", nullptr, ""},
      // Tabs and newlines vanish anywhere, outer spaces and controls at the ends.
      {"https://ap\tp.vet\nmo.i\rr/", "https://app.vetmo.ir/", "app.vetmo.ir"},
      {" \x01https://app.vetmo.ir/ \n", "https://app.vetmo.ir/", "app.vetmo.ir"},
      // Credentials are refused outright.
      {"https://user:pw@app.vetmo.ir/", nullptr, ""},
      {"https://app.vetmo.ir@foreign.test/", nullptr, ""},
      {"https://@app.vetmo.ir/", nullptr, ""},
      // Numbers: IPv4 in every form a browser takes, IPv6 compressed.
      {"https://0x7f.1/", "https://127.0.0.1/", "127.0.0.1"},
      {"https://1.2.3/", "https://1.2.0.3/", "1.2.0.3"},
      {"https://2130706433/", "https://127.0.0.1/", "127.0.0.1"},
      {"https://017700000001/", "https://127.0.0.1/", "127.0.0.1"},
      {"https://1.2.3.256/", nullptr, ""},
      {"https://09.1/", nullptr, ""},
      {"https://a.1/", nullptr, ""},
      {"https://1.a/", "https://1.a/", "1.a"},
      {"https://[0:0::1]/", "https://[::1]/", "[::1]"},
      {"https://[1:0:0:2:0:0:0:3]/", "https://[1:0:0:2::3]/", "[1:0:0:2::3]"},
      {"https://[::ffff:1.2.3.4]/", "https://[::ffff:102:304]/", "[::ffff:102:304]"},
      {"https://[::1/", nullptr, ""},
      {"https://[zz::1]/", nullptr, ""},
  };
  for (const Row& r : rows) check(r);
}

TEST(ParseUrl, PortsAndSchemes) {
  const Row rows[] = {
      {"https://app.vetmo.ir:443/", "https://app.vetmo.ir/", "app.vetmo.ir"},
      {"https://app.vetmo.ir:0443", "https://app.vetmo.ir/", "app.vetmo.ir"},
      {"https://app.vetmo.ir:/", "https://app.vetmo.ir/", "app.vetmo.ir"},
      {"https://app.vetmo.ir:8443/", "https://app.vetmo.ir:8443/", "app.vetmo.ir", 8443},
      {"http://app.vetmo.ir:80", "http://app.vetmo.ir/", "app.vetmo.ir"},
      {"http://app.vetmo.ir:443", "http://app.vetmo.ir:443/", "app.vetmo.ir", 443},
      {"https://app.vetmo.ir:65536/", nullptr, ""},
      {"https://app.vetmo.ir:1x/", nullptr, ""},
      {"https://app.vetmo.ir:1:2/", nullptr, ""},
      {"https://:443/", nullptr, ""},
      {"shell://localhost/index.html", "shell://localhost/index.html", "localhost"},
      {"shell://localhost", "shell://localhost", "localhost"},
      {"mailto:a@app.vetmo.ir", "mailto:a@app.vetmo.ir", ""},
      {"data:text/html,<b>hi", "data:text/html,<b>hi", ""},
      {"foo:/a/../b", "foo:/b", ""},
      {"foo:/a/..//b", "foo:/.//b", ""},  // written so that it reads back as a path
      {"file:///etc/passwd", "file:///etc/passwd", ""},
      {"null", nullptr, ""},
      {"", nullptr, ""},
      {"/index.html", nullptr, ""},
      {"1https://app.vetmo.ir", nullptr, ""},
      {"not a url", nullptr, ""},
      {std::string("https://app.vetmo.ir/\0x", 22), nullptr, ""},
      {"https://app.vetmo.ir/\xff", nullptr, ""},
  };
  for (const Row& r : rows) check(r);
}

// Each part has its own set of characters to escape. "{" is escaped in the path and kept in the
// fragment, "'" turns into %27 in the query alone, and a backslash becomes "/" in the path but
// stays in the query and the fragment. A "%" without two hex digits after it is left as it is.
TEST(ParseUrl, PathQueryAndFragmentKeepWhatTheEngineKeeps) {
  // Dot segments are resolved even when escaped: in /a/../b/./c/%2e%2E/d the first ".." removes a
  // and "%2e%2E" removes c, which leaves /b/d. A dot segment at the end leaves a trailing slash,
  // so "/a/." gives "/a/".
  const Row rows[] = {
      {"https://app.vetmo.ir/app?q=C:\\dir", "https://app.vetmo.ir/app?q=C:\\dir", "app.vetmo.ir"},
      {"https://app.vetmo.ir/#s={\"a\":\"b\\c\"}", "https://app.vetmo.ir/#s={%22a%22:%22b\\c%22}",
       "app.vetmo.ir"},
      {"https://app.vetmo.ir/top?x=100%", "https://app.vetmo.ir/top?x=100%", "app.vetmo.ir"},
      {"https://app.vetmo.ir/100%/x", "https://app.vetmo.ir/100%/x", "app.vetmo.ir"},
      {"https://a'b.c/?'x'#'y'", "https://a'b.c/?%27x%27#'y'", "a'b.c"},
      {"https://app.vetmo.ir/ a<b>{`}", "https://app.vetmo.ir/%20a%3Cb%3E%7B%60%7D",
       "app.vetmo.ir"},
      {"HTTPS://APP.VETMO.IR/second?a=b c", "https://app.vetmo.ir/second?a=b%20c", "app.vetmo.ir"},
      {"https://app.vetmo.ir/\xd8\xa7", "https://app.vetmo.ir/%D8%A7", "app.vetmo.ir"},
      {"https://app.vetmo.ir/a/../b/./c/%2e%2E/d", "https://app.vetmo.ir/b/d", "app.vetmo.ir"},
      {"https://app.vetmo.ir/a/..", "https://app.vetmo.ir/", "app.vetmo.ir"},
      {"https://app.vetmo.ir/a/.", "https://app.vetmo.ir/a/", "app.vetmo.ir"},
      {"https://app.vetmo.ir/a\\b", "https://app.vetmo.ir/a/b", "app.vetmo.ir"},
      {"https://app.vetmo.ir?x#y?z", "https://app.vetmo.ir/?x#y?z", "app.vetmo.ir"},
      {"https://app.vetmo.ir#", "https://app.vetmo.ir/#", "app.vetmo.ir"},
  };
  for (const Row& r : rows) check(r);
}

// Scheme, host and port decide, after parsing, so letter case and a written default port make no
// difference. Two equal data: addresses still do not match, as such an address has no host and
// shares its origin with nothing, not even its own copy.
TEST(ParseUrl, SameOrigin) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"https://app.vetmo.ir/top?x=100%", "https://app.vetmo.ir", true},
      {"https://APP.vetmo.ir:443/a", "https://app.vetmo.ir/b", true},
      {"https://app.vetmo.ir", "http://app.vetmo.ir", false},
      {"https://app.vetmo.ir", "https://app.vetmo.ir:8443", false},
      {"https://app.vetmo.ir", "https://www.vetmo.ir", false},
      {"shell://localhost/index.html", "shell://localhost", true},
      {"data:text/html,x", "data:text/html,x", false},
  };
  for (const Case& c : cases) {
    auto a = parse_url(c.a), b = parse_url(c.b);
    // Both addresses must parse before they are dereferenced. This assertion stands in the test
    // body itself, so a failure ends the whole test and not just the one case.
    ASSERT_TRUE(a && b) << c.a << " / " << c.b;
    EXPECT_EQ(same_origin(*a, *b), c.same) << c.a << " / " << c.b;
  }
}

}  // namespace
}  // namespace fw
