#include "acl_data.h"

#include <algorithm>
#include <stdexcept>
#include <utility>
#include <vector>

#include "framework/core_catalog.h"
#include "platform/hosts.h"

namespace vetmo {
namespace {

static_assert(std::is_sorted(kPageCommands.begin(), kPageCommands.end()),
              "page commands are kept in byte order");

fw::AclPermission make_permission(std::string identifier, std::string_view command, bool allow) {
  fw::AclPermission p;
  p.identifier = std::move(identifier);
  (allow ? p.allowed : p.denied).emplace_back(command);
  return p;
}

std::vector<fw::Glob> compile_windows() {
  std::vector<fw::Glob> out;
  out.reserve(kCapabilityWindows.size());
  for (std::string_view w : kCapabilityWindows) {
    auto g = fw::Glob::compile(w);
    if (!g) throw std::logic_error("window pattern does not compile: " + std::string(w));
    out.push_back(std::move(*g));
  }
  return out;
}

fw::CommandGrant local_grant() {
  fw::CommandGrant g;
  g.origin.local = true;
  g.windows = compile_windows();
  return g;
}

fw::CommandGrant remote_grant(const std::string& origin) {
  fw::CommandGrant g;
  g.origin.remote = fw::UrlPattern::compile(origin);
  if (!g.origin.remote) throw std::logic_error("origin pattern does not compile: " + origin);
  g.windows = compile_windows();
  return g;
}

}  // namespace

std::array<std::string, 3> capability_origins() {
  return {"https://" + std::string(kWebAppHost), "https://" + std::string(kNamedSubHost),
          "https://*." + std::string(kPlatformDomain)};
}

fw::AclManifest build_page_command_manifest() {
  fw::AclManifest m;
  m.key = std::string(fw::kAppManifestKey);
  for (bool allow : {true, false}) {
    for (std::string_view command : kPageCommands) {
      std::string id = fw::permission_id(allow ? "allow-" : "deny-", command);
      m.permissions.emplace(id, make_permission(id, command, allow));
    }
  }
  return m;
}

std::map<std::string, fw::AclManifest> build_manifest_table() {
  std::map<std::string, fw::AclManifest> table;
  auto insert = [&](fw::AclManifest m) {
    std::string key = m.key;
    if (!table.emplace(std::move(key), std::move(m)).second) {
      throw std::logic_error("manifest key declared twice");
    }
  };
  insert(build_page_command_manifest());
  for (fw::AclManifest& m : fw::core_manifests()) insert(std::move(m));
  return table;
}

fw::GrantTable build_grant_table() {
  std::vector<std::string> names(kPageCommands.begin(), kPageCommands.end());
  for (const fw::CoreCommand& c : fw::core_commands()) {
    if (c.in_default_set) names.push_back(fw::core_command_name(c));
  }
  std::sort(names.begin(), names.end());

  const auto origins = capability_origins();
  fw::GrantTable table;
  for (std::string& name : names) {
    std::vector<fw::CommandGrant> grants;
    grants.reserve(1 + origins.size());
    grants.push_back(local_grant());
    for (const std::string& origin : origins) grants.push_back(remote_grant(origin));
    if (!table.emplace(std::move(name), std::move(grants)).second) {
      throw std::logic_error("command granted twice");
    }
  }
  return table;
}

}  // namespace vetmo
