// The framework's core commands: which owner each belongs to, whether the owner's default
// permission set holds it, and the permission manifests built from that catalogue.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "framework/acl.h"

namespace fw {

// The owners of core commands, in ascending byte order (the order of their manifest keys).
inline constexpr std::array<std::string_view, 9> kCoreOwners = {
    "app", "event", "image", "menu", "path", "resources", "tray", "webview", "window"};

// The members of the core group's default set, in this order.
inline constexpr std::array<std::string_view, 9> kCoreDefaultSetOrder = {
    "path", "event", "window", "webview", "app", "image", "resources", "menu", "tray"};

struct CoreCommand {
  std::string_view owner;
  std::string_view name;  // snake case, unique within its owner
  bool in_default_set = false;
};

// All 163 core commands, grouped by owner in the order of kCoreOwners. Constant data: the span
// stays valid for the whole program and may be read from any thread.
std::span<const CoreCommand> core_commands();

// The name a page calls a core command by: OWNER + "." + NAME, for example "window.title".
std::string core_command_name(std::string_view owner, std::string_view name);
inline std::string core_command_name(const CoreCommand& c) {
  return core_command_name(c.owner, c.name);
}

// The catalogue entry of a full name ("window.title"); nullopt for any other name.
std::optional<CoreCommand> find_core_command(std::string_view full_name);

// Manifest keys and set references of the core group.
inline constexpr std::string_view kCoreManifestKey = "core";
inline constexpr std::string_view kDefaultSetIdentifier = "default";
std::string core_manifest_key(std::string_view owner);     // "core:" + owner
std::string core_default_set_ref(std::string_view owner);  // "core:" + owner + ":default"

// The ten core manifests, built fresh on each call: the core group first (no permissions, a
// default set naming the owners' default sets), then one per owner in ascending key order,
// each with an allow and a deny permission per command and its default set of allow
// permissions.
std::vector<AclManifest> core_manifests();

}  // namespace fw
