#include "core_menu_model.h"

#include <gdk/gdk.h>

#include <algorithm>
#include <array>
#include <utility>

namespace fw {

MenuNode::~MenuNode() {
  // Items that outlive their menu (the page still holds them) are free to go elsewhere.
  for (auto& child : items) {
    if (child->parent == this) child->parent = nullptr;
  }
}

bool holds_items(MenuKind k) { return k == MenuKind::kMenu || k == MenuKind::kSubmenu; }

bool has_text(const MenuNode& n) {
  if (n.kind == MenuKind::kMenu) return false;
  return n.kind != MenuKind::kPredefined || n.predefined != Predefined::kSeparator;
}

bool has_enabled(const MenuNode& n) { return has_text(n); }

bool has_accelerator(const MenuNode& n) { return has_text(n) && n.kind != MenuKind::kSubmenu; }

namespace {

struct KindName {
  MenuKind kind;
  std::string_view name;
  std::string_view phrase;
};

constexpr KindName kKinds[] = {
    {MenuKind::kMenu, "menu", "a menu"},
    {MenuKind::kSubmenu, "submenu", "a submenu"},
    {MenuKind::kItem, "item", "an item"},
    {MenuKind::kCheck, "check", "a check item"},
    {MenuKind::kIcon, "icon", "an icon item"},
    {MenuKind::kPredefined, "predefined", "a predefined item"},
};

struct PredefinedName {
  Predefined item;
  std::string_view name;
  std::string_view text;
  std::string_view accelerator;
};

// The edit items' keys are the web view's own; the others the window's key handling serves.
constexpr PredefinedName kPredefined[] = {
    {Predefined::kSeparator, "separator", "", ""},
    {Predefined::kCopy, "copy", "Copy", "Ctrl+C"},
    {Predefined::kCut, "cut", "Cut", "Ctrl+X"},
    {Predefined::kPaste, "paste", "Paste", "Ctrl+V"},
    {Predefined::kSelectAll, "select_all", "Select All", "Ctrl+A"},
    {Predefined::kUndo, "undo", "Undo", "Ctrl+Z"},
    {Predefined::kRedo, "redo", "Redo", "Ctrl+Shift+Z"},
    {Predefined::kMinimize, "minimize", "Minimize", ""},
    {Predefined::kMaximize, "maximize", "Maximize", ""},
    {Predefined::kFullscreen, "fullscreen", "Toggle Full Screen", ""},
    {Predefined::kCloseWindow, "close_window", "Close Window", ""},
    {Predefined::kQuit, "quit", "Quit", ""},
    {Predefined::kAbout, "about", "About", ""},
};

const PredefinedName& predefined_entry(Predefined p) {
  for (const auto& e : kPredefined) {
    if (e.item == p) return e;
  }
  return kPredefined[0];
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = g_ascii_tolower(c);
  return out;
}

struct Modifier {
  std::string_view name;  // lower case
  unsigned bit;
};

// Cmd and Command are the Super key here; CmdOrCtrl is Ctrl on this desktop.
constexpr Modifier kModifiers[] = {
    {"ctrl", kModCtrl},         {"control", kModCtrl},
    {"cmdorctrl", kModCtrl},    {"commandorcontrol", kModCtrl},
    {"cmdorcontrol", kModCtrl}, {"commandorctrl", kModCtrl},
    {"shift", kModShift},       {"alt", kModAlt},
    {"option", kModAlt},        {"super", kModSuper},
    {"meta", kModSuper},        {"cmd", kModSuper},
    {"command", kModSuper},
};

struct NamedKey {
  std::string_view name;  // lower case
  unsigned key;
};

constexpr NamedKey kNamedKeys[] = {
    {"enter", GDK_KEY_Return},
    {"return", GDK_KEY_Return},
    {"tab", GDK_KEY_Tab},
    {"space", GDK_KEY_space},
    {"backspace", GDK_KEY_BackSpace},
    {"delete", GDK_KEY_Delete},
    {"del", GDK_KEY_Delete},
    {"insert", GDK_KEY_Insert},
    {"escape", GDK_KEY_Escape},
    {"esc", GDK_KEY_Escape},
    {"up", GDK_KEY_Up},
    {"down", GDK_KEY_Down},
    {"left", GDK_KEY_Left},
    {"right", GDK_KEY_Right},
    {"arrowup", GDK_KEY_Up},
    {"arrowdown", GDK_KEY_Down},
    {"arrowleft", GDK_KEY_Left},
    {"arrowright", GDK_KEY_Right},
    {"home", GDK_KEY_Home},
    {"end", GDK_KEY_End},
    {"pageup", GDK_KEY_Page_Up},
    {"pagedown", GDK_KEY_Page_Down},
    {"plus", GDK_KEY_plus},
    {"minus", GDK_KEY_minus},
    {"printscreen", GDK_KEY_Print},
};

std::optional<unsigned> key_from_name(std::string_view token) {
  const std::string name = lower(token);
  for (const auto& k : kNamedKeys) {
    if (k.name == name) return k.key;
  }
  if (name.size() >= 2 && name.size() <= 3 && name[0] == 'f') {
    int n = 0;
    for (char c : name.substr(1)) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + (c - '0');
    }
    if (n >= 1 && n <= 24 && name[1] != '0') return unsigned(GDK_KEY_F1 + n - 1);
    return std::nullopt;
  }
  // One character: a letter, digit or sign, in any script.
  const char* end = nullptr;
  if (!g_utf8_validate(token.data(), gssize(token.size()), &end)) return std::nullopt;
  if (g_utf8_strlen(token.data(), gssize(token.size())) != 1) return std::nullopt;
  gunichar c = g_utf8_get_char(token.data());
  if (!g_unichar_isgraph(c)) return std::nullopt;
  return gdk_keyval_to_lower(gdk_unicode_to_keyval(g_unichar_tolower(c)));
}

}  // namespace

std::string_view kind_name(MenuKind k) {
  for (const auto& e : kKinds) {
    if (e.kind == k) return e.name;
  }
  return "";
}

std::optional<MenuKind> kind_from_name(std::string_view name) {
  for (const auto& e : kKinds) {
    if (e.name == name) return e.kind;
  }
  return std::nullopt;
}

std::string kind_phrase(MenuKind k) {
  for (const auto& e : kKinds) {
    if (e.kind == k) return std::string(e.phrase);
  }
  return "a menu object";
}

std::string_view predefined_name(Predefined p) { return predefined_entry(p).name; }

std::optional<Predefined> predefined_from_name(std::string_view name) {
  for (const auto& e : kPredefined) {
    if (e.name == name) return e.item;
  }
  return std::nullopt;
}

std::string predefined_text(Predefined p, std::string_view app_name) {
  std::string text(predefined_entry(p).text);
  if ((p == Predefined::kAbout || p == Predefined::kQuit) && !app_name.empty()) {
    text += " ";
    text += app_name;
  }
  return text;
}

std::optional<Accelerator> predefined_accelerator(Predefined p) {
  std::string_view text = predefined_entry(p).accelerator;
  if (text.empty()) return std::nullopt;
  auto a = parse_accelerator(text);
  if (!a) return std::nullopt;
  return std::move(*a);
}

Result<Accelerator> parse_accelerator(std::string_view text) {
  const std::string quoted = "\"" + std::string(text) + "\"";
  if (text.empty()) return Error{"an empty accelerator (null means none)"};
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t plus = text.find('+', start);
    parts.push_back(text.substr(start, plus == std::string_view::npos ? plus : plus - start));
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  if (parts.back().empty()) return Error{quoted + " has no key after the last +"};
  Accelerator out;
  out.text = std::string(text);
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    const std::string_view part = parts[i];
    if (part.empty()) return Error{quoted + " has an empty part"};
    const std::string name = lower(part);
    const auto* m = std::find_if(std::begin(kModifiers), std::end(kModifiers),
                                 [&](const Modifier& e) { return e.name == name; });
    if (m == std::end(kModifiers)) {
      return Error{quoted + ": " + std::string(part) +
                   " is not a modifier (Ctrl, Shift, Alt, Super, CmdOrCtrl)"};
    }
    if (out.modifiers & m->bit) return Error{quoted + ": " + std::string(part) + " twice"};
    out.modifiers |= m->bit;
  }
  const std::string_view key = parts.back();
  const std::string key_lower = lower(key);
  if (std::any_of(std::begin(kModifiers), std::end(kModifiers),
                  [&](const Modifier& e) { return e.name == key_lower; })) {
    return Error{quoted + " has no key after its modifiers"};
  }
  auto k = key_from_name(key);
  if (!k) return Error{quoted + ": " + std::string(key) + " is not a key"};
  out.key = *k;
  return out;
}

std::string make_menu_id() {
  static uint64_t next = 1;
  return "menu-item-" + std::to_string(next++);
}

size_t subtree_height(const MenuNode& n) {
  // Iterative: the nesting bound holds for what is shown, but the walk must not rely on it.
  size_t best = 0;
  std::vector<std::pair<const MenuNode*, size_t>> stack{{&n, 0}};
  while (!stack.empty()) {
    auto [node, level] = stack.back();
    stack.pop_back();
    best = std::max(best, level);
    for (const auto& c : node->items) {
      if (holds_items(c->kind)) stack.emplace_back(c.get(), level + 1);
    }
  }
  return best;
}

size_t depth_in_tree(const MenuNode& n) {
  size_t d = 0;
  for (const MenuNode* p = n.parent; p != nullptr; p = p->parent) ++d;
  return d;
}

Status can_insert(const MenuNode& menu, const MenuNode& child) {
  if (!holds_items(menu.kind)) return Error{kind_phrase(menu.kind) + " holds no items"};
  if (child.kind == MenuKind::kMenu) {
    return Error{"a menu cannot go into another menu (a submenu can)"};
  }
  if (child.parent != nullptr) return Error{"the item is in a menu already: remove it there first"};
  for (const MenuNode* p = &menu; p != nullptr; p = p->parent) {
    if (p == &child) return Error{"a submenu cannot go into itself or into its own items"};
  }
  // Levels: the menu's place, one for the child, and what hangs below the child.
  if (depth_in_tree(menu) + 1 + subtree_height(child) > kMaxMenuDepth) {
    return Error{"menus nest at most " + std::to_string(kMaxMenuDepth) + " levels deep"};
  }
  return {};
}

void insert_item(MenuNode& menu, size_t index, std::shared_ptr<MenuNode> child) {
  child->parent = &menu;
  menu.items.insert(menu.items.begin() + std::ptrdiff_t(std::min(index, menu.items.size())),
                    std::move(child));
}

std::shared_ptr<MenuNode> remove_item(MenuNode& menu, size_t index) {
  if (index >= menu.items.size()) return nullptr;
  std::shared_ptr<MenuNode> out = std::move(menu.items[index]);
  menu.items.erase(menu.items.begin() + std::ptrdiff_t(index));
  out->parent = nullptr;
  return out;
}

std::shared_ptr<MenuNode> find_by_id(const MenuNode& menu, std::string_view id) {
  std::vector<const std::shared_ptr<MenuNode>*> stack;
  // Reversed onto the stack, so that the walk goes in the menus' own order.
  for (auto it = menu.items.rbegin(); it != menu.items.rend(); ++it) stack.push_back(&*it);
  while (!stack.empty()) {
    const std::shared_ptr<MenuNode>& node = *stack.back();
    stack.pop_back();
    if (node->id == id) return node;
    for (auto it = node->items.rbegin(); it != node->items.rend(); ++it) stack.push_back(&*it);
  }
  return nullptr;
}

}  // namespace fw
