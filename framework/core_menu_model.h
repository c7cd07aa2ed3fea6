// Menus that pages build: a forest of nodes, each with its kind and state. Plain data; the GTK
// side (core_menu_gtk) mirrors every node into the widgets that show it. Event-loop thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/result.h"

namespace fw {

struct Image;
struct MenuViews;  // the widgets that show one node, kept by the GTK side

enum class MenuKind { kMenu, kSubmenu, kItem, kCheck, kIcon, kPredefined };

// Items whose action is the framework's own; they send no page event.
enum class Predefined {
  kSeparator,
  kCopy,
  kCut,
  kPaste,
  kSelectAll,
  kUndo,
  kRedo,
  kMinimize,
  kMaximize,
  kFullscreen,
  kCloseWindow,
  kQuit,
  kAbout,
};

// Modifier bits of an accelerator.
inline constexpr unsigned kModCtrl = 1;
inline constexpr unsigned kModShift = 2;
inline constexpr unsigned kModAlt = 4;
inline constexpr unsigned kModSuper = 8;

struct Accelerator {
  unsigned key = 0;        // a GDK key value, lower case
  unsigned modifiers = 0;  // kMod* bits
  std::string text;        // as the page wrote it
};

// Nesting bound: a bar, its menus and their submenus, this many levels at most.
inline constexpr size_t kMaxMenuDepth = 16;

struct MenuNode {
  MenuNode(MenuKind k, std::string owner_label) : kind(k), owner(std::move(owner_label)) {}
  ~MenuNode();
  MenuNode(const MenuNode&) = delete;
  MenuNode& operator=(const MenuNode&) = delete;

  const MenuKind kind;
  const std::string owner;  // label of the window whose page made it
  std::string id;
  std::string text;
  bool enabled = true;
  bool checked = false;
  std::optional<Accelerator> accelerator;
  // The standard keys of the edit items (Ctrl+C...) are shown, but the web view acts on them
  // itself, so the window's key handling leaves them alone.
  bool accelerator_shown_only = false;
  std::shared_ptr<const Image> icon;
  Predefined predefined = Predefined::kSeparator;
  std::vector<std::shared_ptr<MenuNode>> items;  // menus and submenus only
  MenuNode* parent = nullptr;                    // the menu or submenu that holds it
  uint64_t rid = 0;                              // the page's handle; 0 while it has none
  std::shared_ptr<MenuViews> views;
};

bool holds_items(MenuKind k);
bool has_text(const MenuNode& n);
bool has_enabled(const MenuNode& n);
bool has_accelerator(const MenuNode& n);
// "menu", "submenu", "item", "check", "icon", "predefined" (the names pages use).
std::string_view kind_name(MenuKind k);
std::optional<MenuKind> kind_from_name(std::string_view name);
// As an error text says it: "a check item", "a menu".
std::string kind_phrase(MenuKind k);

std::string_view predefined_name(Predefined p);
std::optional<Predefined> predefined_from_name(std::string_view name);
// The text a predefined item shows unless the page gives one; `app_name` for about and quit.
std::string predefined_text(Predefined p, std::string_view app_name);
// The standard accelerator of a predefined item, if it has one.
std::optional<Accelerator> predefined_accelerator(Predefined p);

// "Ctrl+Shift+S", "CmdOrCtrl+Q", "Alt+F4", "F11", "Ctrl+Plus". The error says what is wrong.
Result<Accelerator> parse_accelerator(std::string_view text);

// A fresh id for a node the page gave none.
std::string make_menu_id();

// Whether `child` may go into `menu`: `menu` holds items, `child` is no menu and in no menu
// yet, the two make no cycle and the nesting stays within kMaxMenuDepth. The error is the
// reason, as a phrase.
Status can_insert(const MenuNode& menu, const MenuNode& child);
// `index` at most menu.items.size(); can_insert must have passed.
void insert_item(MenuNode& menu, size_t index, std::shared_ptr<MenuNode> child);
std::shared_ptr<MenuNode> remove_item(MenuNode& menu, size_t index);

// The first node below `menu` (depth first, submenus included) with that id, or nullptr.
std::shared_ptr<MenuNode> find_by_id(const MenuNode& menu, std::string_view id);
// Levels below the node: 0 for an item or an empty menu.
size_t subtree_height(const MenuNode& n);
// Levels above it: 0 for a node in no menu.
size_t depth_in_tree(const MenuNode& n);

}  // namespace fw
