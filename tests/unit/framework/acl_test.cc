/*
 * Tests the access check from its smallest parts upwards: label globs, URL origins and origin
 * patterns, then the authority that combines them into grants, and the cache in front of it. The
 * second half holds the core command catalogue against the manifests, whose permission identifiers
 * follow from the command names. Most tests walk a table of inputs and expected answers, and print
 * the failing row. Each test builds the authority or cache it uses, so no state passes from one
 * test to another.
 */
#include "framework/acl.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "framework/core_catalog.h"

namespace fw {
namespace {

// ---- Label globs ----

TEST(Glob, EmptyPatternDoesNotCompile) {
  // An empty pattern gives no glob at all, so a grant for any label has to say "*". text() returns
  // the pattern as it was written.
  EXPECT_FALSE(Glob::compile(""));
  ASSERT_TRUE(Glob::compile("*"));
  EXPECT_EQ(Glob::compile("vetmo-*")->text(), "vetmo-*");
}

TEST(Glob, MatchesAsATable) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  };
  // A pattern must cover the whole text, and case counts. For "a*b*c" against "abcbc" the first
  // star takes nothing and the second takes "cb", so that the last "c" still falls on the end of
  // the text.
  const Case cases[] = {
      {"main", "main", true},
      {"main", "Main", false},
      {"main", "main2", false},
      {"main", "mai", false},
      {"main", "", false},
      {"win-*", "win-", true},  // the star also matches an empty run
      {"win-*", "win-x", true},
      {"win-*", "win-x-y*", true},
      {"win-*", "win", false},
      {"win-*", "xwin-1", false},
      {"win-*", "WIN-1", false},
      {"*", "", true},
      {"*", "anything at all", true},
      {"**", "", true},
      {"*-x", "a-x", true},
      {"*-x", "-x", true},
      {"*-x", "x", false},
      {"*-x", "a-xa", false},
      {"a*b*c", "abc", true},
      {"a*b*c", "aXbYc", true},
      {"a*b*c", "abcbc", true},
      {"a*b*c", "acb", false},
      {"a*b*c", "ab", false},
      // The prefix and the suffix may not share characters.
      {"ab*ba", "aba", false},
      {"ab*ba", "abba", true},
      {"*a*a*", "a", false},
      {"*a*a*", "baab", true},
      {"a?c", "abc", false},  // no other wildcard than the star
      {"a?c", "a?c", true},
  };
  for (const Case& c : cases) {
    const auto g = Glob::compile(c.pattern);
    // ASSERT rather than EXPECT, because g is dereferenced on the next line.
    ASSERT_TRUE(g) << c.pattern;
    EXPECT_EQ(g->matches(c.text), c.match) << c.pattern << " vs \"" << c.text << "\"";
  }
}

// ---- Addresses and origin patterns ----

TEST(ParseUrlOrigin, ReportsSchemeHostAndPort) {
  // The last three columns are compared only when parses is true; refused rows just fill them with
  // blanks.
  struct Case {
    const char* url;
    bool parses;
    const char* scheme;
    const char* host;
    bool default_port;
  };
  // The rows pin down what is normalised before comparison: scheme and host are lowercased,
  // percent escapes decoded, non-ASCII hosts turned into their xn-- form, and surrounding blanks
  // and inner tabs dropped. Decoding comes before the host is judged, so %2E becomes a plain dot
  // and passes, while %2F becomes a slash and makes the address fail. default_port depends on the
  // scheme: 443 is the default for https but not for http.
  const Case cases[] = {
      {"https://APP.Example.ORG/x?y#z", true, "https", "app.example.org", true},
      {"HTTPS://app.example.org", true, "https", "app.example.org", true},
      {"https://app.example.org:443", true, "https", "app.example.org", true},
      {"https://app.example.org:8443", true, "https", "app.example.org", false},
      {"http://app.example.org:80/", true, "http", "app.example.org", true},
      {"http://app.example.org:443/", true, "http", "app.example.org", false},
      {"https://u:p@app.example.org/", false, "", "", false},  // credentials are refused
      {"https://app%2Eexample.org/", true, "https", "app.example.org", true},
      {"https://\xc3\xbc.example.org", true, "https", "xn--tda.example.org", true},
      {"https://[::1]:443/", true, "https", "[::1]", true},
      {" https://app.example.org/\n", true, "https", "app.example.org", true},
      {"https://app.exa\tmple.org", true, "https", "app.example.org", true},
      // Opaque origins, relative or host-less addresses.
      {"null", false, "", "", false},
      {"", false, "", "", false},
      {"/index.html", false, "", "", false},
      {"https://", false, "", "", false},
      {"https:///x", true, "https", "x", true},  // the slashes run on to the host
      {"https:app.example.org", true, "https", "app.example.org", true},  // as a browser reads it
      {"data:text/html,hi", false, "", "", false},
      // Hosts that a browser would never report: decoded delimiters, spaces.
      {"https://evil.test%2F.example.org/", false, "", "", false},
      {"https://evil.test%40app.example.org/", false, "", "", false},
      // A backslash ends the host as "/" does.
      {"https://evil.test\\.example.org/", true, "https", "evil.test", true},
      {"https://app example.org/", false, "", "", false},
      {"https://app.example.org%00/", false, "", "", false},
  };
  for (const Case& c : cases) {
    const auto o = parse_url_origin(c.url);
    // Stops the test on a wrong verdict, so after this line an empty o means a row that was meant
    // to be refused.
    ASSERT_EQ(o.has_value(), c.parses) << c.url;
    if (!o) continue;
    EXPECT_EQ(o->scheme, c.scheme) << c.url;
    EXPECT_EQ(o->host, c.host) << c.url;
    EXPECT_EQ(o->default_port, c.default_port) << c.url;
  }
}

TEST(UrlPattern, CompilesOnlyWholeOriginPatterns) {
  for (const char* ok :
       {"https://app.example.org", "https://app.example.org/", "https://app.example.org/*",
        "https://*.example.org", "HTTPS://App.Example.ORG", "https://*"}) {
    const auto p = UrlPattern::compile(ok);
    ASSERT_TRUE(p) << ok;
    EXPECT_EQ(p->text(), ok);
  }
  // A pattern may not name a port, not even 443, which is the https default. Credentials, paths,
  // queries and fragments are refused too, so a pattern cannot suggest a narrower grant than the
  // origin it is compared with.
  for (const char* bad :
       {"", "app.example.org", "://app.example.org", "https://", "https:///",
        "https://app.example.org:8443", "https://app.example.org:443", "https://u@app.example.org",
        "https://app.example.org/path", "https://app.example.org?q=1", "https://app.example.org#f",
        "https://app example.org", "ht tps://app.example.org"}) {
    EXPECT_FALSE(UrlPattern::compile(bad)) << bad;
  }
}

TEST(UrlPattern, MatchesAsATable) {
  struct Case {
    const char* pattern;
    const char* url;
    bool match;
  };
  // "*.example.org" needs the dot in front of the fixed part: "a.example.org" and
  // "deep.sub.example.org" end in ".example.org", while "example.org" and "evilexample.org" do
  // not. A port in the address is accepted only if it is the default of its scheme, so :443
  // matches and :8443 does not. Text that merely contains the allowed host, in a path or as
  // credentials, does not count, because only the parsed host is compared.
  const Case cases[] = {
      {"https://app.example.org", "https://app.example.org", true},
      {"https://app.example.org", "https://app.example.org/any/path?q=1#frag", true},
      {"https://app.example.org", "https://APP.EXAMPLE.ORG", true},
      {"https://App.Example.ORG", "https://app.example.org", true},
      {"https://app.example.org", "https://app.example.org:443", true},
      {"https://app.example.org", "https://app.example.org:8443", false},
      {"https://app.example.org", "http://app.example.org", false},
      {"https://app.example.org", "wss://app.example.org", false},
      {"https://app.example.org", "https://www.example.org", false},
      {"https://app.example.org", "https://app.example.org.evil.test", false},
      {"https://app.example.org", "https://evil.test/https://app.example.org", false},
      {"https://app.example.org", "https://app.example.org@evil.test", false},
      {"https://app.example.org", "null", false},
      {"https://*.example.org", "https://a.example.org", true},
      {"https://*.example.org", "https://deep.sub.example.org", true},
      {"https://*.example.org", "https://example.org", false},
      {"https://*.example.org", "https://evilexample.org", false},
      {"https://*.example.org", "https://example.org.evil.test", false},
      {"https://*.example.org", "https://a.example.org:444", false},
      {"https://*.example.org", "https://evil.test%2F.example.org", false},
      {"https://*.example.org", "https://evil.test\\.example.org", false},
      {"https://*.example.org", "https://\xc3\xbc.example.org", true},
      {"https://*", "https://[::1]", true},
      {"http://app.example.org", "http://app.example.org:80/x", true},
  };
  for (const Case& c : cases) {
    const auto p = UrlPattern::compile(c.pattern);
    ASSERT_TRUE(p) << c.pattern;
    EXPECT_EQ(p->matches(c.url), c.match) << c.pattern << " vs " << c.url;
    // Matching the text and matching an already parsed origin must agree. An address that does not
    // parse counts as no match, and the && keeps the empty optional from being dereferenced.
    const auto parsed = parse_url_origin(c.url);
    EXPECT_EQ(parsed && p->matches(*parsed), c.match) << c.pattern << " vs parsed " << c.url;
  }
}

// ---- The access check ----

CommandGrant grant(CommandOrigin origin, std::vector<const char*> windows,
                   std::vector<const char*> webviews = {}) {
  // Labels pass through Glob::compile and the result is dereferenced unchecked, so callers must
  // give non-empty patterns. Leaving webviews out yields a grant that can match by window label
  // only.
  CommandGrant g;
  g.origin = std::move(origin);
  for (const char* w : windows) g.windows.push_back(*Glob::compile(w));
  for (const char* w : webviews) g.webviews.push_back(*Glob::compile(w));
  return g;
}
CommandOrigin local() { return {true, std::nullopt}; }
// A pattern that does not compile would leave the optional empty, and the grant would then match
// no origin, like the "never" grant below.
CommandOrigin remote(const char* p) { return {false, UrlPattern::compile(p)}; }
CallOrigin from_local() { return {true, ""}; }
CallOrigin from(const char* url) { return {false, url}; }

// A call is admitted when one single grant fits both its origin and one of its labels, either
// window or web view. Parts of different grants must not add up to an admission.
TEST(AccessAuthority, GrantsMatchOriginAndLabelTogether) {
  AccessAuthority acl;
  acl.has_app_manifest = true;
  // Each grant pairs a different origin with a different label, so that a mix-up between grants
  // shows as a wrong answer in the table.
  acl.grants["cmd"] = {grant(local(), {"main"}), grant(remote("https://a.example.org"), {"w-*"}),
                       grant(remote("https://b.example.org"), {}, {"view"})};
  acl.grants["never"] = {grant(CommandOrigin{}, {"*"})};  // neither local nor remote

  struct Case {
    const char* command;
    const char* window;
    const char* webview;
    CallOrigin origin;
    bool admitted;
  };
  // Second and third rows: "w-1" fits only the grant for a.example.org, and "main" only the local
  // one, so a local "w-1" and a remote "main" are both refused although each half is granted
  // somewhere. A remote call with an address that is empty or "null" has no origin to match and is
  // refused as well.
  const Case cases[] = {
      {"cmd", "main", "", from_local(), true},
      {"cmd", "w-1", "", from_local(), false},  // label of another grant
      {"cmd", "main", "", from("https://a.example.org"), false},
      {"cmd", "w-1", "", from("https://a.example.org/p"), true},
      {"cmd", "w-1", "", from("https://b.example.org"), false},
      {"cmd", "other", "view", from("https://b.example.org"), true},  // web-view label
      {"cmd", "other", "view", from_local(), false},
      {"cmd", "", "", from("https://a.example.org"), false},  // no window
      {"cmd", "w-1", "", from("null"), false},
      {"cmd", "w-1", "", CallOrigin{false, ""}, false},
      {"Cmd", "main", "", from_local(), false},  // names compare exactly
      {"unknown", "main", "", from_local(), false},
      {"never", "main", "", from_local(), false},
      {"never", "main", "", from("https://a.example.org"), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(acl.admits(c.command, c.window, c.webview, c.origin), c.admitted)
        << c.command << " window=" << c.window << " webview=" << c.webview
        << " origin=" << (c.origin.local ? "local" : c.origin.url);
  }
}

TEST(AccessAuthority, DeniedTableWinsOverGrants) {
  AccessAuthority acl;
  acl.has_app_manifest = true;
  acl.grants["cmd"] = {grant(local(), {"*"}), grant(remote("https://*.example.org"), {"*"})};
  // bad.example.org also fits the granted "*.example.org", so only the denied table can turn that
  // call away. The entry is bound to its origin: local calls and other hosts keep their grants.
  acl.denied["cmd"] = {grant(remote("https://bad.example.org"), {"*"})};
  EXPECT_TRUE(acl.admits("cmd", "main", "", from_local()));
  EXPECT_TRUE(acl.admits("cmd", "main", "", from("https://good.example.org")));
  EXPECT_FALSE(acl.admits("cmd", "main", "", from("https://bad.example.org")));
}

// No grants are set in this test, so an admission can come only from the rule for a missing app
// manifest. That rule needs a local call and a command that is neither denied nor in the core
// catalogue.
TEST(AccessAuthority, WithoutAnAppManifestOnlyLocalAppCommandsPassUnchecked) {
  AccessAuthority acl;
  acl.has_app_manifest = false;
  acl.denied["app_denied"] = {grant(local(), {"*"})};
  struct Case {
    const char* command;
    CallOrigin origin;
    bool admitted;
  };
  // "window.title" is a catalogued command and is refused for want of a grant.
  // "window.not_a_command" shares the prefix but is not in the catalogue, so it is treated as a
  // command of the app.
  const Case cases[] = {
      {"app_cmd", from_local(), true},
      {"app_cmd", from("https://a.example.org"), false},
      {"app_denied", from_local(), false},
      {"window.title", from_local(), false},  // core commands are always checked
      {"window.not_a_command", from_local(), true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(acl.admits(c.command, "main", "", c.origin), c.admitted) << c.command;
  }
  // The same local call that passed above is refused once a manifest is present, because from then
  // on a grant is needed.
  acl.has_app_manifest = true;
  EXPECT_FALSE(acl.admits("app_cmd", "main", "", from_local()));
}

// The expected answers are asked of the authority itself rather than written down, so the test
// checks one thing: the cache changes no answer.
TEST(AdmissionCache, AnswersAsTheAuthorityColdAndWarm) {
  AccessAuthority acl;
  acl.has_app_manifest = true;
  acl.grants["cmd"] = {grant(local(), {"main"}), grant(remote("https://*.example.org"), {"w-*"})};
  acl.denied["cmd"] = {grant(remote("https://bad.example.org"), {"*"})};
  struct Case {
    std::string command, window, webview;
    CallOrigin origin;
  };
  // Near neighbours of each admitted call: one part moved across a boundary between parts,
  // a NUL inside a part, local against remote with the same text.
  const std::string nul("cmd\0main", 8);
  // If the parts were simply joined into a key, "cmd" + "main" and "cm" + "dmain" would be the
  // same entry, and a refused call could receive the answer of an admitted one. A NUL as separator
  // would still confuse the first row with nul, which is built with an explicit length of 8
  // because a plain C string would end after "cmd".
  const std::vector<Case> cases = {
      {"cmd", "main", "", from_local()},
      {"cmd", "main", "", from("")},
      {"cmd", "mai", "n", from_local()},
      {"cm", "dmain", "", from_local()},
      {nul, "", "", from_local()},
      {"cmd", "w-1", "", from("https://a.example.org")},
      {"cmd", "w-1", "", CallOrigin{true, "https://a.example.org"}},
      {"cmd", "w-1", "", from("https://bad.example.org")},
      {"cmd", "w-", "1", from("https://a.example.org")},
      {"cmd", "w-1", "", from("https://a.example.org:8443")},
      {"cmd", "main", "", from("https://a.example.org")},
      {"other", "main", "", from_local()},
  };
  AdmissionCache cache;
  // The first pass asks each case with its entry not yet stored; the second asks them all again,
  // when the answers of the near neighbours are there to be confused with.
  for (int pass = 0; pass < 2; ++pass) {
    for (const Case& c : cases) {
      EXPECT_EQ(cache.admits(acl, c.command, c.window, c.webview, c.origin),
                acl.admits(c.command, c.window, c.webview, c.origin))
          << "pass " << pass << ": " << c.command << " window=" << c.window
          << " webview=" << c.webview << " origin=" << (c.origin.local ? "local " : "")
          << c.origin.url;
    }
  }
  // Past its limit the cache starts afresh and still answers as the authority does.
  for (size_t i = 0; i < 3 * AdmissionCache::kLimit; ++i) {
    // A new host for each i makes each call a new question, so three times the limit must overflow
    // the cache. The expected answer is true throughout, since "w-1" fits "w-*" and the host fits
    // "*.example.org".
    const std::string host = "https://h" + std::to_string(i) + ".example.org";
    EXPECT_TRUE(cache.admits(acl, "cmd", "w-1", "", from(host.c_str()))) << host;
  }
  // Asks the first cases again after the turnover, admitted and refused alike, so that an entry
  // left over or mixed up by the restart would show.
  for (const Case& c : cases) {
    EXPECT_EQ(cache.admits(acl, c.command, c.window, c.webview, c.origin),
              acl.admits(c.command, c.window, c.webview, c.origin))
        << "after the limit: " << c.command << " window=" << c.window;
  }
}

TEST(AclTexts, PermissionIdentifiersAndRefusal) {
  EXPECT_EQ(permission_id("allow-", "a_b_c"), "allow-a-b-c");
  EXPECT_EQ(permission_id("deny-", "set_icon"), "deny-set-icon");
  // A prefix given without its dash gets one, so "allow" and "allow-" lead to the same form of
  // identifier.
  EXPECT_EQ(permission_id("allow", "name"), "allow-name");
  // Underscores are replaced one for one: doubled and trailing ones stay as doubled and trailing
  // dashes and are not trimmed.
  EXPECT_EQ(permission_id("deny-", "x__y_"), "deny-x--y-");
  EXPECT_EQ(acl_refusal_text("window.close"), "Command window.close not allowed by ACL");
}

// ---- The core catalogue ----

std::map<std::string, std::vector<CoreCommand>> by_owner() {
  // The map orders owners by name, while each list keeps the order of the catalogue. The owner is
  // copied into a string to serve as key.
  std::map<std::string, std::vector<CoreCommand>> out;
  for (const CoreCommand& c : core_commands()) out[std::string(c.owner)].push_back(c);
  return out;
}

TEST(CoreCatalogue, CountsPerOwner) {
  struct Row {
    const char* owner;
    size_t commands;
    size_t in_default;
  };
  // The commands column adds up to the 163 asserted below. The rows must stay in the order of
  // kCoreOwners, because the loop steps through both side by side.
  const Row rows[] = {{"app", 15, 8},   {"event", 4, 4},    {"image", 5, 5},
                      {"menu", 22, 22}, {"path", 8, 8},     {"resources", 1, 1},
                      {"tray", 12, 12}, {"webview", 18, 4}, {"window", 78, 28}};
  const auto owners = by_owner();
  ASSERT_EQ(owners.size(), 9u);
  ASSERT_EQ(core_commands().size(), 163u);
  size_t i = 0;
  for (const Row& r : rows) {
    EXPECT_EQ(kCoreOwners[i++], r.owner);
    const auto& list = owners.at(r.owner);
    EXPECT_EQ(list.size(), r.commands) << r.owner;
    // count_if returns a signed count, hence the cast of the expected size_t before comparing.
    EXPECT_EQ(std::count_if(list.begin(), list.end(), [](auto& c) { return c.in_default_set; }),
              static_cast<long>(r.in_default))
        << r.owner;
  }
}

TEST(CoreCatalogue, NamesAreSnakeCaseAndUniqueWithinOwner) {
  std::set<std::string> full;
  for (const CoreCommand& c : core_commands()) {
    const std::string name(c.name);
    EXPECT_FALSE(name.empty());
    // Digits and capitals are refused along with other signs. As a name cannot hold a dash,
    // turning underscores into dashes loses nothing, and two names of one owner cannot end up with
    // the same permission identifier.
    EXPECT_TRUE(std::all_of(name.begin(), name.end(), [](char ch) {
      return (ch >= 'a' && ch <= 'z') || ch == '_';
    })) << name;
    EXPECT_NE(name.front(), '_') << name;
    EXPECT_NE(name.back(), '_') << name;
    EXPECT_EQ(name.find("__"), std::string::npos) << name;
    // insert reports false for a name already present. The full name includes the owner, so
    // "resources.close" and "window.close" can stand together while a second "window.close" would
    // fail.
    EXPECT_TRUE(full.insert(core_command_name(c)).second) << core_command_name(c);
  }
}

TEST(CoreCatalogue, OnlyTheSameOperationSharesANameAcrossOwners) {
  std::map<std::string, std::set<std::string>> owners_of;
  for (const CoreCommand& c : core_commands())
    owners_of[std::string(c.name)].insert(std::string(c.owner));
  std::map<std::string, std::set<std::string>> shared;
  // Keeps only names with more than one owner. Comparing the whole map means that a new clash
  // fails the test, and so does a listed one that disappears.
  for (auto& [name, owners] : owners_of) {
    if (owners.size() > 1) shared[name] = owners;
  }
  const std::map<std::string, std::set<std::string>> want = {
      {"close", {"resources", "window"}},       {"is_enabled", {"menu", "window"}},
      {"new", {"image", "menu", "tray"}},       {"set_enabled", {"menu", "window"}},
      {"set_icon", {"menu", "tray", "window"}}, {"set_title", {"tray", "window"}},
  };
  EXPECT_EQ(shared, want);
}

TEST(CoreCatalogue, DefaultSetMembershipOfTellingCommands) {
  struct Row {
    const char* full;
    bool in_default;
  };
  // Close pairs show that membership cannot be guessed from the name:
  // "window.internal_toggle_maximize" is in the default set and "window.toggle_maximize" is not.
  const Row rows[] = {
      {"app.name", true},
      {"app.version", true},
      {"app.identifier", true},
      {"app.register_listener", true},
      {"app.app_hide", false},
      {"app.set_dock_visibility", false},
      {"event.emit_to", true},
      {"image.from_path", true},
      {"menu.set_as_help_menu_for_app", true},
      {"path.resolve_directory", true},
      {"resources.close", true},
      {"tray.set_show_menu_on_left_click", true},
      {"webview.internal_toggle_devtools", true},
      {"webview.webview_size", true},
      {"webview.set_webview_zoom", false},
      {"webview.create_webview", false},
      {"window.is_maximized", true},
      {"window.inner_size", true},
      {"window.monitor_from_point", true},
      {"window.internal_toggle_maximize", true},
      {"window.toggle_maximize", false},
      {"window.maximize", false},
      {"window.start_dragging", false},
      {"window.close", false},
      {"window.set_visible_on_all_workspaces", false},
  };
  for (const Row& r : rows) {
    const auto c = find_core_command(r.full);
    ASSERT_TRUE(c) << r.full;
    // Looking a name up and composing it again must give the same text, which ties
    // find_core_command to core_command_name.
    EXPECT_EQ(core_command_name(*c), r.full);
    EXPECT_EQ(c->in_default_set, r.in_default) << r.full;
  }
  // Only the exact form owner.name is found, without the "core:" prefix used by manifest keys.
  // "app.hide" is absent because the command itself is named "app_hide", so its full name is
  // "app.app_hide".
  for (const char* absent : {"", "window", "window.", ".title", "title", "Window.title",
                             "window.title.x", "window_title", "app.hide", "core:window.title"}) {
    EXPECT_FALSE(find_core_command(absent)) << absent;
  }
}

TEST(CoreManifests, ShapeOfTheCoreGroup) {
  const auto ms = core_manifests();
  // One manifest for the group plus one for each of the nine owners. Being an ASSERT, it also
  // guards front() and the indexing below.
  ASSERT_EQ(ms.size(), 10u);
  const AclManifest& group = ms.front();
  EXPECT_EQ(group.key, "core");
  EXPECT_TRUE(group.permissions.empty());
  EXPECT_TRUE(group.sets.empty());
  EXPECT_FALSE(group.has_scope_schema);
  ASSERT_TRUE(group.default_set);
  EXPECT_EQ(group.default_set->identifier, "default");
  EXPECT_EQ(group.default_set->description, "");
  // The vector comparison makes the order count, and it is not the alphabetical order of
  // kCoreOwners. The group has no permissions of its own and only points to the default sets of
  // the owners.
  const std::vector<std::string> want = {
      "core:path:default",      "core:event:default", "core:window:default",
      "core:webview:default",   "core:app:default",   "core:image:default",
      "core:resources:default", "core:menu:default",  "core:tray:default"};
  EXPECT_EQ(group.default_set->permissions, want);
  // Index 0 is the group, so owner i stands at i + 1.
  for (size_t i = 0; i < kCoreOwners.size(); ++i) {
    EXPECT_EQ(ms[i + 1].key, "core:" + std::string(kCoreOwners[i]));
  }
}

TEST(CoreManifests, OwnerPermissionsFollowTheIdentifierRule) {
  const auto owners = by_owner();
  const auto ms = core_manifests();
  size_t total = 0;
  // Starts at 1 to leave out the group manifest, which has no owner in the catalogue.
  for (size_t i = 1; i < ms.size(); ++i) {
    const AclManifest& m = ms[i];
    const std::string owner = m.key.substr(std::string("core:").size());
    const auto& commands = owners.at(owner);
    SCOPED_TRACE(m.key);
    // Each command has one allow and one deny permission: the 78 commands of window give 156.
    EXPECT_EQ(m.permissions.size(), 2 * commands.size());
    total += m.permissions.size();
    EXPECT_TRUE(m.sets.empty());
    EXPECT_FALSE(m.has_scope_schema);

    for (const CoreCommand& c : commands) {
      // Spells out the identifier rule by hand instead of calling permission_id, so an error there
      // cannot hide itself in the expected value.
      std::string dashed(c.name);
      std::replace(dashed.begin(), dashed.end(), '_', '-');
      const auto allow = m.permissions.find("allow-" + dashed);
      const auto deny = m.permissions.find("deny-" + dashed);
      ASSERT_NE(allow, m.permissions.end()) << c.name;
      ASSERT_NE(deny, m.permissions.end()) << c.name;
      EXPECT_EQ(allow->second.identifier, allow->first);
      // The identifier has dashes, but the list keeps the command name with its underscores and
      // without the owner.
      EXPECT_EQ(allow->second.allowed, std::vector<std::string>{std::string(c.name)});
      EXPECT_TRUE(allow->second.denied.empty());
      EXPECT_EQ(deny->second.identifier, deny->first);
      EXPECT_TRUE(deny->second.allowed.empty());
      EXPECT_EQ(deny->second.denied, std::vector<std::string>{std::string(c.name)});
    }
    // Allow permissions come first in key order, then the deny permissions.
    size_t at = 0;
    // The map runs in key order and "allow-" sorts before "deny-", so for the 15 commands of app
    // positions 0 to 14 must be allow and 15 to 29 deny.
    for (const auto& [id, p] : m.permissions) {
      EXPECT_EQ(id.starts_with("allow-"), at < commands.size()) << id;
      EXPECT_EQ(id.find('_'), std::string::npos) << id;
      ++at;
    }

    ASSERT_TRUE(m.default_set);
    EXPECT_EQ(m.default_set->identifier, "default");
    EXPECT_EQ(m.default_set->description, "");
    const auto& members = m.default_set->permissions;
    EXPECT_EQ(
        static_cast<long>(members.size()),
        std::count_if(commands.begin(), commands.end(), [](auto& c) { return c.in_default_set; }));
    // A set drops repeats, so equal sizes mean no member is listed twice. With the matching count
    // above and the membership check below, the list must be exactly the default commands.
    EXPECT_EQ(std::set<std::string>(members.begin(), members.end()).size(), members.size());
    for (const std::string& id : members) {
      EXPECT_TRUE(id.starts_with("allow-")) << id;
      const auto p = m.permissions.find(id);
      ASSERT_NE(p, m.permissions.end()) << id;
      // Goes back from identifier to permission to command name and looks that up under the same
      // owner. The catalogue flag must agree, so a member cannot stem from a command outside the
      // default set.
      const auto c = find_core_command(owner + "." + p->second.allowed.at(0));
      ASSERT_TRUE(c) << id;
      EXPECT_TRUE(c->in_default_set) << id;
    }
  }
  // Two permissions for each of the 163 catalogued commands.
  EXPECT_EQ(total, 326u);
}

TEST(CoreManifests, IdentifiersAreFoundInAnotherOwnerOnlyForSharedNames) {
  const auto ms = core_manifests();
  for (size_t i = 1; i < ms.size(); ++i) {
    // Runs over ordered pairs, so each two owners are compared in both directions.
    for (size_t j = 1; j < ms.size(); ++j) {
      if (i == j) continue;
      for (const auto& [id, p] : ms[i].permissions) {
        // A permission names its command in just one of the two lists, so the other one is read
        // when allowed is empty.
        const std::string& name = p.allowed.empty() ? p.denied.at(0) : p.allowed.at(0);
        // 5 is the length of "core:".
        const std::string owner_j = ms[j].key.substr(5);
        const bool shared = find_core_command(owner_j + "." + name).has_value();
        // "allow-close" of window is also found in resources, because "resources.close" exists. An
        // identifier alone therefore does not tell the owner; it has to be read together with the
        // manifest key.
        EXPECT_EQ(ms[j].permissions.contains(id), shared) << id << " in " << ms[j].key;
      }
    }
    // The core group holds no permission of any owner.
    for (const auto& [id, p] : ms[i].permissions) EXPECT_FALSE(ms[0].permissions.contains(id));
  }
}

}  // namespace
}  // namespace fw
