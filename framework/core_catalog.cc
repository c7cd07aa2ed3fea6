/*
 * Holds the fixed table of core commands and derives the access-control manifests from it. The
 * same rows serve two uses: core_manifests turns them into allow and deny permissions, and
 * find_core_command resolves the full name of a call for handle_core_command. A change to a row
 * therefore alters both what can be granted and what is dispatched. Two compile-time checks guard
 * the table's size and its grouping by owner. Nothing here changes at run time; each call to
 * core_manifests builds new objects.
 */
#include "framework/core_catalog.h"

#include <algorithm>
#include <utility>

namespace fw {
namespace {

// Marks a row whose allow permission goes into its owner's default set. handle_core_command also
// passes on only such rows, so switching a row from kOptIn to kDefault both widens the default
// grant and sends the command to its owner's handler, which needs a branch for it.
constexpr bool kDefault = true;
// A kOptIn row still gets its own allow and deny permissions and is still found by
// find_core_command; it is only left out of the default set.
constexpr bool kOptIn = false;

// Per owner: the commands of its default set first, then the ones an application must grant
// on its own. Names shared across owners are the same operation on different objects.
constexpr CoreCommand kCatalogue[] = {
    // app
    {"app", "name", kDefault},
    {"app", "version", kDefault},
    {"app", "identifier", kDefault},
    {"app", "bundle_type", kDefault},
    {"app", "framework_version", kDefault},
    {"app", "supports_multiple_windows", kDefault},
    {"app", "register_listener", kDefault},
    {"app", "remove_listener", kDefault},
    {"app", "app_hide", kOptIn},
    {"app", "app_show", kOptIn},
    {"app", "default_window_icon", kOptIn},
    {"app", "fetch_data_store_identifiers", kOptIn},
    {"app", "remove_data_store", kOptIn},
    {"app", "set_app_theme", kOptIn},
    {"app", "set_dock_visibility", kOptIn},
    // event
    {"event", "listen", kDefault},
    {"event", "unlisten", kDefault},
    {"event", "emit", kDefault},
    {"event", "emit_to", kDefault},
    // image
    {"image", "new", kDefault},
    {"image", "from_bytes", kDefault},
    {"image", "from_path", kDefault},
    {"image", "rgba", kDefault},
    {"image", "size", kDefault},
    // menu
    {"menu", "new", kDefault},
    {"menu", "append", kDefault},
    {"menu", "prepend", kDefault},
    {"menu", "insert", kDefault},
    {"menu", "remove", kDefault},
    {"menu", "remove_at", kDefault},
    {"menu", "items", kDefault},
    {"menu", "get", kDefault},
    {"menu", "popup", kDefault},
    {"menu", "create_default", kDefault},
    {"menu", "set_as_app_menu", kDefault},
    {"menu", "set_as_window_menu", kDefault},
    {"menu", "set_as_windows_menu_for_app", kDefault},
    {"menu", "set_as_help_menu_for_app", kDefault},
    {"menu", "text", kDefault},
    {"menu", "set_text", kDefault},
    {"menu", "is_enabled", kDefault},
    {"menu", "set_enabled", kDefault},
    {"menu", "is_checked", kDefault},
    {"menu", "set_checked", kDefault},
    {"menu", "set_accelerator", kDefault},
    {"menu", "set_icon", kDefault},
    // path
    {"path", "resolve_directory", kDefault},
    {"path", "resolve", kDefault},
    {"path", "normalize", kDefault},
    {"path", "join", kDefault},
    {"path", "dirname", kDefault},
    {"path", "extname", kDefault},
    {"path", "basename", kDefault},
    {"path", "is_absolute", kDefault},
    // resources
    {"resources", "close", kDefault},
    // tray
    {"tray", "new", kDefault},
    {"tray", "get_by_id", kDefault},
    {"tray", "remove_by_id", kDefault},
    {"tray", "set_icon", kDefault},
    {"tray", "set_menu", kDefault},
    {"tray", "set_tooltip", kDefault},
    {"tray", "set_title", kDefault},
    {"tray", "set_visible", kDefault},
    {"tray", "set_temp_dir_path", kDefault},
    {"tray", "set_icon_as_template", kDefault},
    {"tray", "set_icon_with_template", kDefault},
    {"tray", "set_show_menu_on_left_click", kDefault},
    // webview
    {"webview", "get_all_webviews", kDefault},
    {"webview", "webview_position", kDefault},
    {"webview", "webview_size", kDefault},
    {"webview", "internal_toggle_devtools", kDefault},
    {"webview", "create_webview", kOptIn},
    {"webview", "create_webview_window", kOptIn},
    {"webview", "webview_close", kOptIn},
    {"webview", "webview_hide", kOptIn},
    {"webview", "webview_show", kOptIn},
    {"webview", "set_webview_position", kOptIn},
    {"webview", "set_webview_size", kOptIn},
    {"webview", "set_webview_focus", kOptIn},
    {"webview", "set_webview_zoom", kOptIn},
    {"webview", "set_webview_background_color", kOptIn},
    {"webview", "set_webview_auto_resize", kOptIn},
    {"webview", "reparent", kOptIn},
    {"webview", "print", kOptIn},
    {"webview", "clear_all_browsing_data", kOptIn},
    // window: the read-only queries and the internal maximise toggle are in the default set
    {"window", "get_all_windows", kDefault},
    {"window", "inner_position", kDefault},
    {"window", "outer_position", kDefault},
    {"window", "inner_size", kDefault},
    {"window", "outer_size", kDefault},
    {"window", "scale_factor", kDefault},
    {"window", "title", kDefault},
    {"window", "theme", kDefault},
    {"window", "activity_name", kDefault},
    {"window", "scene_identifier", kDefault},
    {"window", "is_always_on_top", kDefault},
    {"window", "is_closable", kDefault},
    {"window", "is_decorated", kDefault},
    {"window", "is_enabled", kDefault},
    {"window", "is_focused", kDefault},
    {"window", "is_fullscreen", kDefault},
    {"window", "is_maximizable", kDefault},
    {"window", "is_maximized", kDefault},
    {"window", "is_minimizable", kDefault},
    {"window", "is_minimized", kDefault},
    {"window", "is_resizable", kDefault},
    {"window", "is_visible", kDefault},
    {"window", "current_monitor", kDefault},
    {"window", "primary_monitor", kDefault},
    {"window", "available_monitors", kDefault},
    {"window", "monitor_from_point", kDefault},
    {"window", "cursor_position", kDefault},
    {"window", "internal_toggle_maximize", kDefault},
    {"window", "create", kOptIn},
    {"window", "close", kOptIn},
    {"window", "destroy", kOptIn},
    {"window", "show", kOptIn},
    {"window", "hide", kOptIn},
    {"window", "center", kOptIn},
    {"window", "maximize", kOptIn},
    {"window", "unmaximize", kOptIn},
    {"window", "toggle_maximize", kOptIn},
    {"window", "minimize", kOptIn},
    {"window", "unminimize", kOptIn},
    {"window", "request_user_attention", kOptIn},
    {"window", "start_dragging", kOptIn},
    {"window", "start_resize_dragging", kOptIn},
    {"window", "set_always_on_top", kOptIn},
    {"window", "set_always_on_bottom", kOptIn},
    {"window", "set_background_color", kOptIn},
    {"window", "set_badge_count", kOptIn},
    {"window", "set_badge_label", kOptIn},
    {"window", "set_closable", kOptIn},
    {"window", "set_content_protected", kOptIn},
    {"window", "set_cursor_grab", kOptIn},
    {"window", "set_cursor_icon", kOptIn},
    {"window", "set_cursor_position", kOptIn},
    {"window", "set_cursor_visible", kOptIn},
    {"window", "set_decorations", kOptIn},
    {"window", "set_effects", kOptIn},
    {"window", "set_enabled", kOptIn},
    {"window", "set_focus", kOptIn},
    {"window", "set_focusable", kOptIn},
    {"window", "set_fullscreen", kOptIn},
    {"window", "set_simple_fullscreen", kOptIn},
    {"window", "set_icon", kOptIn},
    {"window", "set_ignore_cursor_events", kOptIn},
    {"window", "set_max_size", kOptIn},
    {"window", "set_min_size", kOptIn},
    {"window", "set_size_constraints", kOptIn},
    {"window", "set_maximizable", kOptIn},
    {"window", "set_minimizable", kOptIn},
    {"window", "set_overlay_icon", kOptIn},
    {"window", "set_position", kOptIn},
    {"window", "set_progress_bar", kOptIn},
    {"window", "set_resizable", kOptIn},
    {"window", "set_shadow", kOptIn},
    {"window", "set_size", kOptIn},
    {"window", "set_skip_taskbar", kOptIn},
    {"window", "set_theme", kOptIn},
    {"window", "set_title", kOptIn},
    {"window", "set_title_bar_style", kOptIn},
    {"window", "set_visible_on_all_workspaces", kOptIn},
};

// Adding or dropping a row fails the build until this number is changed too, so a row cannot
// vanish unnoticed. Swapping one row for another passes.
static_assert(std::size(kCatalogue) == 163);

// Walks the table once, moving `at` past the run of rows of each owner in turn. A row that stands
// after its owner's run, or whose owner is not in kCoreOwners, stops the walk there, so `at` never
// reaches the end and the result is false. An owner without rows moves nothing and is not
// reported.
constexpr bool grouped_by_owner() {
  size_t at = 0;
  for (std::string_view owner : kCoreOwners) {
    while (at < std::size(kCatalogue) && kCatalogue[at].owner == owner) ++at;
  }
  return at == std::size(kCatalogue);
}
static_assert(grouped_by_owner(), "catalogue entries must follow the order of kCoreOwners");

// Builds a permission that covers exactly one command, placed in either the allowed or the denied
// list. The command is the bare name, such as "set_title", without its owner; the owner is carried
// by the key of the manifest around it.
AclPermission make_permission(std::string identifier, std::string_view command, bool allow) {
  AclPermission p;
  p.identifier = std::move(identifier);
  (allow ? p.allowed : p.denied).emplace_back(command);
  return p;
}

// Collects one owner's rows into a manifest, with two permissions per row. For "app", 8 default
// and 7 opt-in rows give 15 allow and 15 deny permissions, and a default set of 8 entries. An
// owner without rows would get a manifest with no permissions and an empty default set.
AclManifest owner_manifest(std::string_view owner) {
  AclManifest m;
  m.key = core_manifest_key(owner);
  AclPermissionSet set{std::string(kDefaultSetIdentifier), "", {}};
  // Every allow identifier sorts before every deny identifier, so inserting all allows first
  // keeps the table's insertion order equal to its key order.
  for (bool allow : {true, false}) {
    for (const CoreCommand& c : core_commands()) {
      if (c.owner != owner) continue;
      std::string id = permission_id(allow ? "allow-" : "deny-", c.name);
      // Only the allow pass fills the set, otherwise it would also list the deny permission of
      // each default command. The set keeps table order, and `id` is copied because the next line
      // still needs it.
      if (allow && c.in_default_set) set.permissions.push_back(id);
      m.permissions.emplace(id, make_permission(id, c.name, allow));
    }
  }
  m.default_set = std::move(set);
  return m;
}

}  // namespace

// The span views the static table itself, so it stays valid for the whole run of the program.
std::span<const CoreCommand> core_commands() { return kCatalogue; }

std::string core_command_name(std::string_view owner, std::string_view name) {
  std::string full;
  full.reserve(owner.size() + 1 + name.size());
  full.append(owner).append(".").append(name);
  return full;
}

// Splits at the first dot: "window.set_title" gives owner "window" and name "set_title". A name
// without a dot is refused at once; "a.b.c" would search for the name "b.c", which no row has. The
// row is returned by value, and its text comes from the table, not from `full_name`.
std::optional<CoreCommand> find_core_command(std::string_view full_name) {
  const size_t dot = full_name.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  const std::string_view owner = full_name.substr(0, dot);
  const std::string_view name = full_name.substr(dot + 1);
  // Owner and name must both match, since names such as "new" occur under image, menu and tray.
  // The first match wins, so a repeated pair with another flag would have no effect here, though
  // owner_manifest would still see both rows.
  const auto it =
      std::find_if(std::begin(kCatalogue), std::end(kCatalogue),
                   [&](const CoreCommand& c) { return c.owner == owner && c.name == name; });
  if (it == std::end(kCatalogue)) return std::nullopt;
  return *it;
}

std::string core_manifest_key(std::string_view owner) {
  return std::string(kCoreManifestKey) + ":" + std::string(owner);
}

// Extends the owner's manifest key by the set identifier, so the reference has three parts joined
// by colons. It must be built from the same key that owner_manifest stores, or the group's default
// set would point at nothing.
std::string core_default_set_ref(std::string_view owner) {
  return core_manifest_key(owner) + ":" + std::string(kDefaultSetIdentifier);
}

// Returns the group manifest first, then one manifest per owner in the order of kCoreOwners. The
// group has no permissions of its own: its default set only refers to the default sets of the
// owners, so granting it amounts to granting those.
std::vector<AclManifest> core_manifests() {
  std::vector<AclManifest> out;
  out.reserve(1 + kCoreOwners.size());

  AclManifest group;
  group.key = std::string(kCoreManifestKey);
  AclPermissionSet set{std::string(kDefaultSetIdentifier), "", {}};
  // The references follow kCoreDefaultSetOrder, a list separate from kCoreOwners; a new owner has
  // to be entered in both to get a manifest and be part of the group's default set.
  for (std::string_view owner : kCoreDefaultSetOrder)
    set.permissions.push_back(core_default_set_ref(owner));
  group.default_set = std::move(set);
  out.push_back(std::move(group));

  for (std::string_view owner : kCoreOwners) out.push_back(owner_manifest(owner));
  return out;
}

}  // namespace fw
