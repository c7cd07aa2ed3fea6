/*
 * Pins down the access-control data and the decisions made from it. The tests build the
 * page-command manifest, the table of manifests and the grant table anew, and compare names,
 * counts and order with fixed expectations. The default sets are then followed down to single
 * commands, which must be the same core commands that the grant table names. Last, the grant table
 * is put into the framework's access check, which is asked about combinations of command, window
 * label and calling origin. A command added to or removed from the data therefore needs changes in
 * several of these expectations together.
 */
#include "context/acl_data.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "framework/core_catalog.h"
#include "platform/hosts.h"

namespace vetmo {
namespace {

// Permission identifiers are spelled with dashes where commands have underscores: tts_speak
// becomes tts-speak, and with its prefix allow-tts-speak.
std::string dashed(std::string_view command) {
  std::string s(command);
  std::replace(s.begin(), s.end(), '_', '-');
  return s;
}

// ---- The page-command manifest ----

TEST(PageCommandManifest, TwentyCommandsFortyPermissions) {
  // The set drops duplicates, so a size of 20 shows that the names are distinct and not merely
  // that there are 20 entries.
  EXPECT_EQ(std::set<std::string_view>(kPageCommands.begin(), kPageCommands.end()).size(), 20u);
  EXPECT_TRUE(std::is_sorted(kPageCommands.begin(), kPageCommands.end()));

  const fw::AclManifest m = build_page_command_manifest();
  EXPECT_EQ(m.key, fw::kAppManifestKey);
  EXPECT_FALSE(m.default_set);
  EXPECT_TRUE(m.sets.empty());
  EXPECT_FALSE(m.has_scope_schema);
  ASSERT_EQ(m.permissions.size(), 40u);

  // Twenty allow permissions in command order, then twenty deny permissions in the same order.
  std::vector<std::string> want;
  for (auto c : kPageCommands) want.push_back("allow-" + dashed(c));
  for (auto c : kPageCommands) want.push_back("deny-" + dashed(c));
  std::vector<std::string> got;
  for (const auto& [id, p] : m.permissions) got.push_back(id);
  // Compared as lists, so the order in which the manifest yields its permissions counts as well as
  // the names.
  EXPECT_EQ(got, want);

  const std::set<std::string> commands(kPageCommands.begin(), kPageCommands.end());
  for (const auto& [id, p] : m.permissions) {
    EXPECT_EQ(p.identifier, id);
    EXPECT_EQ(id.find('_'), std::string::npos) << id;
    EXPECT_EQ(p.allowed.size() + p.denied.size(), 1u) << id;  // never both, never two commands
    // With one command in total, the side that is not empty holds it, and that side also decides
    // the prefix expected below.
    const std::string& c = p.allowed.empty() ? p.denied.front() : p.allowed.front();
    EXPECT_TRUE(commands.contains(c)) << id;
    EXPECT_EQ(id, (p.allowed.empty() ? "deny-" : "allow-") + dashed(c));
  }
}

// Looks permissions up by their literal identifiers, independently of dashed(), so a mistake
// shared by that helper and the manifest builder would still show.
TEST(PageCommandManifest, Lookups) {
  const fw::AclManifest m = build_page_command_manifest();
  struct Row {
    const char* identifier;
    const char* allowed;  // nullptr: the permission denies `denied`
    const char* denied;
  };
  // Some identifiers here are the beginning of others, which shows that a lookup takes the whole
  // name. In each row one of the two command fields is null, and the test expects that side of the
  // permission to be empty.
  const Row found[] = {
      {"allow-vetmo-signin-forget", "vetmo_signin_forget", nullptr},
      {"allow-vetmo-signin-forget-here", "vetmo_signin_forget_here", nullptr},
      {"deny-vetmo-signin-forget-here", nullptr, "vetmo_signin_forget_here"},
      {"allow-vetmo-open-window", "vetmo_open_window", nullptr},
      {"deny-vetmo-open-window", nullptr, "vetmo_open_window"},
      {"allow-tts-speak", "tts_speak", nullptr},
      {"allow-ulvo-devtools", "ulvo_devtools", nullptr},
      {"allow-vetmo-window-ctl", "vetmo_window_ctl", nullptr},
  };
  for (const Row& r : found) {
    const auto it = m.permissions.find(r.identifier);
    // Has to be an ASSERT, because the iterator is dereferenced right after it.
    ASSERT_NE(it, m.permissions.end()) << r.identifier;
    if (r.allowed) {
      EXPECT_EQ(it->second.allowed, std::vector<std::string>{r.allowed});
      EXPECT_TRUE(it->second.denied.empty());
    } else {
      EXPECT_TRUE(it->second.allowed.empty());
      EXPECT_EQ(it->second.denied, std::vector<std::string>{r.denied});
    }
  }
  // Near misses: names one word too long or too short, underscores left in, a command name without
  // its prefix, commands that are not in the page list, and "default", as this manifest has no
  // default set.
  for (const char* absent :
       {"allow-vetmo-signin-forget-everywhere", "allow-vetmo-signin", "allow-vetmo_signin_forget",
        "allow-vetmo-signin_forget-here", "allow-tts-pause", "vetmo_signin_forget",
        "allow-window-close", "default"}) {
    EXPECT_FALSE(m.permissions.contains(absent)) << absent;
  }
}

// ---- The manifest table ----

// The full command names a set reference of the table stands for, following references to
// other manifests' default sets ("core:OWNER:default", "core") down to allow permissions.
void expand(const std::map<std::string, fw::AclManifest>& table, const std::string& key,
            std::vector<std::string>& allowed, std::vector<std::string>& denied) {
  const fw::AclManifest& m = table.at(key);
  // A failed ASSERT leaves only this call of expand; the calling test or outer expand goes on with
  // the names gathered so far.
  ASSERT_TRUE(m.default_set) << key;
  for (const std::string& member : m.default_set->permissions) {
    if (member.ends_with(":default")) {
      // Cuts the suffix to get the key of the next manifest: "core:window:default" leads to
      // "core:window". The recursion ends only if the sets do not refer to each other in a circle.
      expand(table, member.substr(0, member.size() - std::string(":default").size()), allowed,
             denied);
      continue;
    }
    const auto p = m.permissions.find(member);
    ASSERT_NE(p, m.permissions.end()) << member << " in " << key;
    // "core:window" gives the owner "window". The key "core" is shorter than the part cut off, so
    // substr would throw for it; a plain member in that set stops at the assert above instead,
    // because that manifest has no permissions of its own.
    const std::string owner = key.substr(std::string("core:").size());
    for (const auto& c : p->second.allowed) allowed.push_back(fw::core_command_name(owner, c));
    for (const auto& c : p->second.denied) denied.push_back(fw::core_command_name(owner, c));
  }
}

TEST(ManifestTable, ElevenManifestsOrderedByKey) {
  const auto table = build_manifest_table();
  const std::vector<std::string> want = {std::string(fw::kAppManifestKey),
                                         "core",
                                         "core:app",
                                         "core:event",
                                         "core:image",
                                         "core:menu",
                                         "core:path",
                                         "core:resources",
                                         "core:tray",
                                         "core:webview",
                                         "core:window"};
  std::vector<std::string> keys;
  size_t permissions = 0;
  for (const auto& [key, m] : table) {
    keys.push_back(key);
    EXPECT_EQ(m.key, key);
    permissions += m.permissions.size();
    // No set anywhere names a deny permission, and no permission both allows and denies.
    for (const auto& [id, p] : m.permissions) {
      EXPECT_FALSE(!p.allowed.empty() && !p.denied.empty()) << id;
    }
    if (m.default_set) {
      for (const auto& member : m.default_set->permissions) {
        EXPECT_FALSE(member.starts_with("deny-")) << member << " in " << key;
      }
    }
    EXPECT_TRUE(m.sets.empty()) << key;
  }
  EXPECT_EQ(keys, want);
  // The 40 are the page commands' allow and deny permissions; the 326 are spread over the core
  // manifests. A changed core catalogue shows up here first as a different sum.
  EXPECT_EQ(permissions, 40u + 326u);
  EXPECT_TRUE(table.at("core").permissions.empty());
}

TEST(ManifestTable, OverallDefaultSetExpandsToNinetyTwoCommands) {
  const auto table = build_manifest_table();
  std::vector<std::string> allowed, denied;
  expand(table, "core", allowed, denied);
  EXPECT_TRUE(denied.empty());
  // The list keeps duplicates and the set below does not. Both having 92 entries means that no
  // command is reached by two routes.
  ASSERT_EQ(allowed.size(), 92u);
  const std::set<std::string> distinct(allowed.begin(), allowed.end());
  EXPECT_EQ(distinct.size(), 92u);

  std::map<std::string, int> per_owner;
  // The text before the dot is the owner, so window.is_maximized counts for "window". The nine
  // expected counts add up to 92.
  for (const auto& name : allowed) per_owner[name.substr(0, name.find('.'))]++;
  const std::map<std::string, int> want = {{"app", 8},   {"event", 4},   {"image", 5},
                                           {"menu", 22}, {"path", 8},    {"resources", 1},
                                           {"tray", 12}, {"webview", 4}, {"window", 28}};
  EXPECT_EQ(per_owner, want);

  // The grant table names exactly these core commands.
  const auto grants = build_grant_table();
  std::set<std::string> granted_core;
  for (const auto& [name, g] : grants) {
    // A dot in the name tells core commands from page commands, which have none. The comparison
    // below works in both directions: a default command without a grant fails, and so does a
    // granted core command outside the default set.
    if (name.find('.') != std::string::npos) granted_core.insert(name);
  }
  EXPECT_EQ(granted_core, distinct);
}

// ---- The grant table ----

TEST(GrantTable, OneHundredTwelveNamesWithFourGrantsEach) {
  const auto table = build_grant_table();
  // 112 is the 20 page commands plus the 92 core commands of the overall default set.
  ASSERT_EQ(table.size(), 112u);
  for (auto c : kPageCommands) EXPECT_TRUE(table.contains(c)) << c;
  EXPECT_EQ(capability_origins()[0], kWebAppOrigin);

  const std::vector<std::string> origins = {"https://app.vetmo.ir", "https://www.vetmo.ir",
                                            "https://*.vetmo.ir"};
  for (const auto& [name, grants] : table) {
    SCOPED_TRACE(name);
    ASSERT_EQ(grants.size(), 4u);
    EXPECT_TRUE(grants[0].origin.local);
    EXPECT_FALSE(grants[0].origin.remote);
    for (size_t i = 0; i < grants.size(); ++i) {
      const fw::CommandGrant& g = grants[i];
      if (i > 0) {
        EXPECT_FALSE(g.origin.local);
        ASSERT_TRUE(g.origin.remote);
        // Grant 0 is the local one and has no pattern, so remote grants 1 to 3 match entries 0 to
        // 2 of the list.
        EXPECT_EQ(g.origin.remote->text(), origins[i - 1]);
      }
      ASSERT_EQ(g.windows.size(), 3u);
      for (size_t w = 0; w < 3; ++w) EXPECT_EQ(g.windows[w].text(), kCapabilityWindows[w]);
      EXPECT_TRUE(g.webviews.empty());
      EXPECT_FALSE(g.scope);
    }
  }
}

// ---- The access check over the real data ----

fw::AccessAuthority authority() {
  fw::AccessAuthority acl;
  acl.grants = build_grant_table();
  // Besides the grants only this flag is set; the other members keep their defaults.
  acl.has_app_manifest = true;
  return acl;
}

// One calling origin with the verdict expected for it, provided that the window label is accepted
// too. The name serves only the failure message.
struct Origin {
  const char* name;
  fw::CallOrigin origin;
  bool admitted;
};

// The wildcard pattern covers sub-hosts at any depth but not the bare domain. The look-alike fails
// because no dot stands before the domain, and the domain used as a prefix fails because the host
// ends differently. Upper case and an explicit port 443 are other spellings of an admitted origin,
// while port 8443 and plain http are not.
const Origin kOrigins[] = {
    {"local", {true, ""}, true},
    {"web-app origin", {false, "https://app.vetmo.ir"}, true},
    {"web-app page", {false, "https://app.vetmo.ir/app/tesmira?standalone=1#x"}, true},
    {"named sub-host", {false, "https://www.vetmo.ir"}, true},
    {"deep sub-host", {false, "https://deep.sub.vetmo.ir"}, true},
    {"upper case", {false, "https://APP.VETMO.IR"}, true},
    {"explicit default port", {false, "https://app.vetmo.ir:443"}, true},
    {"plain http", {false, "http://app.vetmo.ir"}, false},
    {"foreign host", {false, "https://other.example"}, false},
    {"opaque origin", {false, "null"}, false},
    {"other port", {false, "https://app.vetmo.ir:8443"}, false},
    {"look-alike", {false, "https://evilvetmo.ir"}, false},
    {"domain as prefix", {false, "https://vetmo.ir.evil.com"}, false},
    {"bare domain", {false, "https://vetmo.ir"}, false},
    {"decoded slash", {false, "https://evil.com%2F.vetmo.ir"}, false},
    {"empty", {false, ""}, false},
};

// The part after the last dash may be empty, but the dash itself may not be missing. Case counts
// in labels, unlike in hosts.
const std::pair<const char*, bool> kLabels[] = {
    {"main", true},          {"vetmo-battle-", true}, {"vetmo-battle-x", true}, {"private-1", true},
    {"vetmo-battle", false}, {"Main", false},         {"vetmo-game", false},    {"", false},
};

TEST(AccessCheck, WindowsByOrigins) {
  const auto acl = authority();
  for (const char* command :
       {"tts_speak", "ulvo_devtools", "vetmo_signin_forget_here", "window.is_maximized",
        "window.internal_toggle_maximize", "event.listen", "app.name"}) {
    for (const auto& [label, label_ok] : kLabels) {
      for (const Origin& o : kOrigins) {
        // Both conditions must hold: an accepted label does not make up for a refused origin, nor
        // the local origin for an unknown label. For each command, 4 labels times 7 origins are
        // admitted out of 8 times 16.
        EXPECT_EQ(acl.admits(command, label, "", o.origin), label_ok && o.admitted)
            << command << " from window \"" << label << "\" on " << o.name;
      }
    }
  }
}

// Walks the whole grant table where the test above takes samples, with a full page address as the
// origin. The second expectation shows that the window label alone is enough to refuse a call.
TEST(AccessCheck, MainOnTheWebAppOriginMayCallEveryGrantedCommand) {
  const auto acl = authority();
  const fw::CallOrigin panel{false, std::string(kPanelUrl)};
  for (const auto& [name, grants] : acl.grants) {
    EXPECT_TRUE(acl.admits(name, "main", "", panel)) << name;
    EXPECT_FALSE(acl.admits(name, "vetmo-game", "", panel)) << name;
  }
}

TEST(AccessCheck, CommandsWithoutAnEntryAreRefusedEverywhere) {
  const auto acl = authority();
  // Holds core-style names that have no grant, such as window.toggle_maximize, although
  // window.internal_toggle_maximize is granted, and misspellings of granted names: other case, a
  // trailing space, a missing owner. The local origin is in the loop too, so being local does not
  // replace a grant.
  for (const char* command :
       {"window.close", "window.maximize", "window.toggle_maximize", "window.start_dragging",
        "window.set_title", "app.app_hide", "webview.create_webview", "webview.set_webview_zoom",
        "unknown_command", "TTS_SPEAK", "tts_speak ", "is_maximized", "core:window.title", ""}) {
    for (const Origin& o : kOrigins) {
      EXPECT_FALSE(acl.admits(command, "main", "", o.origin)) << command << " on " << o.name;
    }
  }
  EXPECT_EQ(fw::acl_refusal_text("window.close"), "Command window.close not allowed by ACL");
}

}  // namespace
}  // namespace vetmo
