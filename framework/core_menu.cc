// The core `menu` commands: pages build menus and items as resources held by handle, show them
// as a window's menu bar, on every window or as a context menu, and change them while shown.
// The argument shapes are documented in js/menus.md.
#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "core_internal.h"
#include "core_menu_gtk.h"
#include "core_menu_model.h"

namespace fw::core {
namespace {

using nlohmann::json;

// The page's handle of one node. Closing it takes a menu down from wherever it shows as a bar
// or context menu; an item inside another menu stays there, held by that menu.
class MenuHandle : public Resource {
 public:
  // Builder and create_default() make nodes without a handle; handle_of() wraps a node in this
  // class when the page is first told of it.
  MenuHandle(App& app, std::shared_ptr<MenuNode> node) : app_(app), node_(std::move(node)) {}
  const std::shared_ptr<MenuNode>& node() const { return node_; }
  // Clearing rid first marks the node as having no handle, so if a menu still holds it,
  // handle_of() registers a new one the next time the node is described. GTK is touched only while
  // this application is the current one.
  void handle_closed() override {
    node_->rid = 0;
    if (App::current() == &app_) menu_gtk::take_down(app_, *node_);
  }

 private:
  App& app_;
  // Shared with the menu that contains the node: an item taken out of its menu lives on while its
  // handle is open, and an item whose handle is closed lives on while a menu holds it.
  std::shared_ptr<MenuNode> node_;
};

// Gives a node its handle on first use and returns the same one afterwards, so listing a menu
// twice yields the same numbers. rid 0 means no open handle; the table starts counting at 1. The
// handle is registered under the node's owner, which is the label that later lookups must match.
uint64_t handle_of(App& app, const std::shared_ptr<MenuNode>& n) {
  if (n->rid == 0) {
    ResourceTable& table = resource_table(app);
    // Without the watch, the table would not learn that the window was destroyed and would keep
    // the handle.
    if (Window* w = app.find_window(n->owner)) table.watch_window(*w);
    n->rid = table.add(n->owner, std::make_shared<MenuHandle>(app, n));
  }
  return n->rid;
}

// What pages get for a node: its handle and state.
json describe(App& app, const std::shared_ptr<MenuNode>& n) {
  // Describing is not a pure read: handle_of() may add an entry to the resource table, which is
  // how children listed by `items` or found by `get` become usable by the page.
  json d = {{"rid", handle_of(app, n)}, {"id", n->id}, {"kind", kind_name(n->kind)}};
  if (n->kind == MenuKind::kPredefined) d["predefined"] = predefined_name(n->predefined);
  if (has_text(*n)) d["text"] = n->text;
  if (has_enabled(*n)) d["enabled"] = n->enabled;
  if (n->kind == MenuKind::kCheck) d["checked"] = n->checked;
  if (has_accelerator(*n)) {
    // An item that could take an accelerator but has none reports null; a node that cannot take
    // one has no such key, so a page can tell the two apart.
    d["accelerator"] = n->accelerator ? json(n->accelerator->text) : json(nullptr);
  }
  return d;
}

std::string rid_text(uint64_t rid) { return "resource " + std::to_string(rid); }

// The node named by the handle in `key`, held by the caller's window.
Result<std::shared_ptr<MenuNode>> held(App& app, const PageCall& call, std::string_view key) {
  // The lookup uses the caller's window label, so the node returned belongs to the calling window
  // and nodes built later may take its owner as theirs.
  auto rid = arg<uint64_t>(call, key);
  if (!rid) return Error{rid.error()};
  auto label = calling_window(call);
  if (!label) return Error{label.error()};
  ResourceTable& table = resource_table(app);
  if (auto h = table.get<MenuHandle>(*rid, *label)) return h->node();
  // Reached when the handle is no menu object. If the caller holds it as something else, an image
  // say, the text says so; a handle of another window gets the same answer as one that does not
  // exist.
  if (table.holds(*rid, *label)) {
    return Error{invalid_args_text(key, call.command, rid_text(*rid) + " is not a menu object")};
  }
  return Error{unknown_resource_text(*rid)};
}

// Builds the text for a node of the wrong kind; command handlers pass its `text` to reject().
// Callers reach the node through held(), so n.rid is the handle that the page sent.
Error wrong_kind(const PageCall& call, std::string_view key, const MenuNode& n,
                 std::string_view wanted) {
  return Error{invalid_args_text(
      key, call.command,
      rid_text(n.rid) + " is " + kind_phrase(n.kind) + ", not " + std::string(wanted))};
}

// ---- building nodes from what the page describes

class Builder {
 public:
  // Holds references to the app and the call, so a Builder must not outlive the command that made
  // it. `owner` is stamped on new nodes and is also the label under which handles inside the
  // description are looked up.
  Builder(App& app, const PageCall& call, std::string owner)
      : app_(app), call_(call), owner_(std::move(owner)) {}

  // One description (an object) or a handle (a number) at `path`.
  Result<std::shared_ptr<MenuNode>> entry(const json& v, const std::string& path, size_t level) {
    // is_number_integer() is true for signed and unsigned integers but not for floats, so 3 is
    // taken as a handle while 3.0 falls through to the object check and is refused.
    if (v.is_number_integer() || v.is_number_unsigned()) {
      // Checked before the conversion to unsigned, where -1 would turn into 18446744073709551615
      // and be reported as an unknown handle.
      if (v.is_number_integer() && v.get<int64_t>() < 0)
        return bad(path, "a handle is not negative");
      const uint64_t rid = v.get<uint64_t>();
      ResourceTable& table = resource_table(app_);
      if (auto h = table.get<MenuHandle>(rid, owner_)) return h->node();
      if (table.holds(rid, owner_)) return bad(path, rid_text(rid) + " is not a menu object");
      return Error{unknown_resource_text(rid)};
    }
    if (!v.is_object()) return bad(path, "expected a menu item (an object) or its handle");
    // An empty path marks the argument object of `new` itself, whose kind defaults to menu. Inside
    // `items` the kind follows from the keys: {"predefined": "copy"} is a predefined item,
    // {"items": []} a submenu and {"text": "Open"} a plain item.
    const bool inline_entry = !path.empty();
    MenuKind kind = MenuKind::kMenu;
    if (inline_entry) {
      kind = v.contains("predefined") ? MenuKind::kPredefined
             : v.contains("items")    ? MenuKind::kSubmenu
                                      : MenuKind::kItem;
    }
    // An explicit kind wins over the inferred one. Keys that do not fit it are refused later in
    // node(), so a wrong combination is an error and not silently dropped.
    if (auto it = v.find("kind"); it != v.end()) {
      auto k = it->is_string() ? kind_from_name(it->get<std::string>()) : std::nullopt;
      if (!k) {
        return bad(at(path, "kind"),
                   "expected one of menu, submenu, item, check, icon, predefined");
      }
      kind = *k;
    }
    // Covers menus described in place. A menu named by its handle returned earlier and is judged
    // by can_insert() when it is put into its parent.
    if (inline_entry && kind == MenuKind::kMenu) {
      return bad(at(path, "kind"), "a menu cannot go into another menu (a submenu can)");
    }
    return node(v, kind, path, level);
  }

  // Entries of `items`: one entry or an array of them.
  Result<std::vector<std::shared_ptr<MenuNode>>> entries(const json& v, const std::string& path,
                                                         size_t level) {
    // Stops at the first bad entry and returns its error. An array inside the array is refused,
    // because entry() accepts just objects and integers.
    std::vector<std::shared_ptr<MenuNode>> out;
    if (!v.is_array()) {
      // A lone entry keeps the plain path, so its errors name "items" and not "items[0]".
      auto one = entry(v, path, level);
      if (!one) return Error{one.error()};
      out.push_back(std::move(*one));
      return out;
    }
    for (size_t i = 0; i < v.size(); ++i) {
      // Paths grow with the nesting: the text of the first child of the third entry is reported as
      // "items[2].items[0].text".
      auto one = entry(v[i], path + "[" + std::to_string(i) + "]", level);
      if (!one) return Error{one.error()};
      out.push_back(std::move(*one));
    }
    return out;
  }

  // Reports an error against the path within the arguments, so that a page can find the faulty
  // entry in a nested description.
  Error bad(const std::string& path, std::string_view reason) const {
    return Error{invalid_args_text(path, call_.command, reason)};
  }
  // Joins a path and a key: "items[2]" and "text" give "items[2].text"; at the top level, where
  // the path is empty, the key stands alone.
  static std::string at(const std::string& path, std::string_view key) {
    return path.empty() ? std::string(key) : path + "." + std::string(key);
  }

 private:
  Result<std::shared_ptr<MenuNode>> node(const json& v, MenuKind kind, const std::string& path,
                                         size_t level) {
    // entry(), node() and entries() call one another for nested `items`. Checking the level before
    // the children are read bounds that recursion, whatever depth the page sends.
    if (level > kMaxMenuDepth) {
      return bad(path, "menus nest at most " + std::to_string(kMaxMenuDepth) + " levels deep");
    }
    auto n = std::make_shared<MenuNode>(kind, owner_);
    if (kind == MenuKind::kPredefined) {
      auto p = v.find("predefined");
      // A missing name, a name that is not a string and an unknown name all end in the same error,
      // which also covers {"kind": "predefined"} without a `predefined` key.
      auto which = p != v.end() && p->is_string() ? predefined_from_name(p->get<std::string>())
                                                  : std::nullopt;
      if (!which) {
        return bad(at(path, "predefined"),
                   "expected one of separator, copy, cut, paste, select_all, undo, redo, "
                   "minimize, maximize, fullscreen, close_window, quit, about");
      }
      // Filled in before the keys are read, for two reasons: applies() judges the node as it
      // stands, and a `text` or `accelerator` from the page must overwrite these presets and not
      // the reverse.
      n->predefined = *which;
      n->text = predefined_text(*which, app_.context().config.product_name);
      if (auto a = predefined_accelerator(*which)) {
        n->accelerator = std::move(*a);
        n->accelerator_shown_only = true;
      }
    }
    for (auto it = v.begin(); it != v.end(); ++it) {
      const std::string& key = it.key();
      const json& value = it.value();
      const std::string where = at(path, key);
      if (key == "kind" || (key == "predefined" && kind == MenuKind::kPredefined)) continue;
      // Tested before null values are skipped, so a misspelt or unfitting key is refused even when
      // its value is null.
      if (!applies(*n, key)) return bad(where, kind_phrase(kind) + " has no " + key);
      // Null counts as not given: {"predefined": "quit", "text": null} keeps the preset text. An
      // accelerator is let through because null there removes the preset one.
      if (value.is_null() && key != "accelerator" && key != "icon") continue;
      if (key == "id" || key == "text") {
        if (!value.is_string()) return bad(where, "expected a string");
        (key == "id" ? n->id : n->text) = value.get<std::string>();
      } else if (key == "enabled" || key == "checked") {
        if (!value.is_boolean()) return bad(where, "expected a boolean");
        (key == "enabled" ? n->enabled : n->checked) = value.get<bool>();
      } else if (key == "accelerator") {
        // A page that names this key replaces the preset of a predefined item, shown-only mark
        // included. With null the item ends up with no accelerator.
        n->accelerator_shown_only = false;
        n->accelerator.reset();
        if (value.is_null()) continue;
        if (!value.is_string()) return bad(where, "expected a string or null");
        auto a = parse_accelerator(value.get<std::string>());
        if (!a) return bad(where, a.error());
        n->accelerator = std::move(*a);
      } else if (key == "icon") {
        if (value.is_null()) continue;
        auto img = image_of(value, where);
        if (!img) return Error{img.error()};
        n->icon = std::move(*img);
      } else if (key == "items") {
        // Children are built completely, with their own children, before the first of them is
        // inserted here.
        auto children = entries(value, where, level + 1);
        if (!children) return Error{children.error()};
        for (size_t i = 0; i < children->size(); ++i) {
          const auto& child = (*children)[i];
          // Earlier siblings are already in the menu when a child is checked, unlike in
          // add_items(), which checks the whole list before it inserts.
          if (Status s = can_insert(*n, *child); !s) {
            return bad(value.is_array() ? where + "[" + std::to_string(i) + "]" : where, s.error());
          }
          insert_item(*n, n->items.size(), child);
        }
      }
    }
    // Runs after the keys are read, so an id from the page is kept; an empty string counts as none
    // and is replaced.
    if (n->id.empty()) n->id = make_menu_id();
    return n;
  }

  // Tells which keys a node of this kind may carry. `kind`, and `predefined` on a predefined item,
  // are skipped by the caller; `predefined` on another kind ends at the final false and is
  // refused.
  static bool applies(const MenuNode& n, std::string_view key) {
    if (key == "id") return true;
    if (key == "items") return holds_items(n.kind);
    if (key == "text" || key == "enabled") return has_text(n);
    if (key == "accelerator") return has_accelerator(n);
    if (key == "checked") return n.kind == MenuKind::kCheck;
    if (key == "icon") return n.kind == MenuKind::kIcon;
    return false;
  }

  // The icon must be an image held by the same window. The node shares the pixels with the table,
  // so the page may close the image's handle afterwards without the icon losing them.
  Result<std::shared_ptr<const Image>> image_of(const json& v, const std::string& where) {
    if (!v.is_number_unsigned() && !(v.is_number_integer() && v.get<int64_t>() >= 0)) {
      return bad(where, "expected the handle of an image");
    }
    const uint64_t rid = v.get<uint64_t>();
    ResourceTable& table = resource_table(app_);
    if (auto img = table.image(rid, owner_)) return img;
    if (table.holds(rid, owner_)) return bad(where, rid_text(rid) + " is not an image");
    return Error{unknown_resource_text(rid)};
  }

  App& app_;
  const PageCall& call_;
  std::string owner_;
};

// ---- the commands

bool new_menu(App& app, PageCall& call) {
  auto label = calling_window(call);
  if (!label) return reject(call, label.error());
  // entry() would take a bare number as a handle, so anything but an object is turned away before
  // it gets there.
  if (call.raw_body || !call.args.is_object()) {
    return reject(call, invalid_args_text("kind", call.command, "expected a JSON object"));
  }
  Builder b(app, call, *label);
  // The empty path makes entry() treat the arguments as the top-level node, and level 0 starts the
  // depth count there.
  auto n = b.entry(call.args, "", 0);
  if (!n) return reject(call, n.error());
  // The handle registered by describe() is what keeps the new node alive once `n` goes out of
  // scope.
  return resolve(call, describe(app, *n));
}

// Makes one predefined item for create_default() with the same presets that Builder::node() gives;
// a change to one belongs in the other too.
std::shared_ptr<MenuNode> predefined(App& app, const std::string& owner, Predefined p) {
  auto n = std::make_shared<MenuNode>(MenuKind::kPredefined, owner);
  n->predefined = p;
  n->id = make_menu_id();
  n->text = predefined_text(p, app.context().config.product_name);
  if (auto a = predefined_accelerator(p)) {
    n->accelerator = std::move(*a);
    n->accelerator_shown_only = true;
  }
  return n;
}

// Builds the standard menu and answers its handle without showing it; the page does that with a
// further command. Submenus and items get handles once the page lists them.
bool create_default(App& app, PageCall& call) {
  auto label = calling_window(call);
  if (!label) return reject(call, label.error());
  using P = Predefined;
  struct Sub {
    std::string text;
    std::vector<P> items;
  };
  const std::vector<Sub> subs = {
      {app.context().config.product_name, {P::kAbout, P::kSeparator, P::kQuit}},
      {"Edit", {P::kUndo, P::kRedo, P::kSeparator, P::kCut, P::kCopy, P::kPaste, P::kSelectAll}},
      {"View", {P::kFullscreen}},
      {"Window", {P::kMinimize, P::kMaximize, P::kSeparator, P::kCloseWindow}},
  };
  auto menu = std::make_shared<MenuNode>(MenuKind::kMenu, *label);
  menu->id = make_menu_id();
  for (const auto& s : subs) {
    auto sub = std::make_shared<MenuNode>(MenuKind::kSubmenu, *label);
    sub->id = make_menu_id();
    sub->text = s.text;
    for (P p : s.items) insert_item(*sub, sub->items.size(), predefined(app, *label, p));
    // The menu now holds the submenu, which keeps it alive although it has no handle yet.
    insert_item(*menu, menu->items.size(), sub);
  }
  return resolve(call, describe(app, menu));
}

// append, prepend, insert: `items` at the end, at the start or from `position` on.
bool add_items(App& app, PageCall& call, std::string_view name) {
  auto menu = held(app, call, "rid");
  if (!menu) return reject(call, menu.error());
  MenuNode& m = **menu;
  if (!holds_items(m.kind))
    return reject(call, wrong_kind(call, "rid", m, "a menu or submenu").text);
  size_t position = name == "prepend" ? 0 : m.items.size();
  if (name == "insert") {
    auto p = arg<uint64_t>(call, "position");
    if (!p) return reject(call, p.error());
    // A position equal to the size is valid and appends: with three items `insert` takes 0 to 3,
    // whereas `remove_at` takes 0 to 2.
    if (*p > m.items.size()) {
      return reject(call, invalid_args_text("position", call.command,
                                            "position " + std::to_string(*p) +
                                                " is past the end (the menu has " +
                                                std::to_string(m.items.size()) + " items)"));
    }
    position = size_t(*p);
  }
  auto items = arg<json>(call, "items");
  if (!items) return reject(call, items.error());
  Builder b(app, call, m.owner);
  // New entries sit one level below `m`, so the depth limit counts from the root of the tree that
  // `m` is in and not from the entries themselves.
  auto nodes = b.entries(*items, "items", depth_in_tree(m) + 1);
  if (!nodes) return reject(call, nodes.error());
  // All or nothing: every entry is checked before the first goes in.
  std::set<const MenuNode*> seen;
  for (size_t i = 0; i < nodes->size(); ++i) {
    const MenuNode& child = *(*nodes)[i];
    // can_insert() sees the menu before any entry has gone in, so it would answer the same for
    // both copies of a handle listed twice; `seen` catches the second.
    Status s = seen.insert(&child).second ? can_insert(m, child)
                                          : Status(Error{"the item is listed twice"});
    if (!s) {
      return reject(call, invalid_args_text(items->is_array() ? "items[" + std::to_string(i) + "]"
                                                              : std::string("items"),
                                            call.command, s.error()));
    }
  }
  // Adding i keeps the page's order: A and B put before C go in at 0 and 1 and give A, B, C. The
  // model changes first, so GTK is told of an index that already holds the item.
  for (size_t i = 0; i < nodes->size(); ++i) {
    insert_item(m, position + i, (*nodes)[i]);
    menu_gtk::item_inserted(app, m, position + i);
  }
  return resolve(call, nullptr);
}

// GTK is told while the item is still in the menu, because the menu may hold the last reference to
// it and the node could be gone after remove_item(). `index` must be in range; both callers check
// that.
void take_out(MenuNode& menu, size_t index) {
  menu_gtk::item_removing(*menu.items[index]);
  remove_item(menu, index);
}

bool remove_items(App& app, PageCall& call, std::string_view name) {
  auto menu = held(app, call, "rid");
  if (!menu) return reject(call, menu.error());
  MenuNode& m = **menu;
  if (!holds_items(m.kind))
    return reject(call, wrong_kind(call, "rid", m, "a menu or submenu").text);
  if (name == "remove") {
    auto item = held(app, call, "item");
    if (!item) return reject(call, item.error());
    // Compares node identity among the direct children, so an item inside a nested submenu is not
    // found here and must be removed through that submenu.
    auto it = std::find(m.items.begin(), m.items.end(), *item);
    if (it == m.items.end()) {
      return reject(call, invalid_args_text("item", call.command,
                                            rid_text((*item)->rid) + " is not in this menu"));
    }
    take_out(m, size_t(it - m.items.begin()));
    return resolve(call, nullptr);
  }
  auto p = arg<uint64_t>(call, "position");
  if (!p) return reject(call, p.error());
  if (*p >= m.items.size()) {
    return reject(call, invalid_args_text("position", call.command,
                                          "position " + std::to_string(*p) +
                                              " is past the end (the menu has " +
                                              std::to_string(m.items.size()) + " items)"));
  }
  // This copy keeps the child alive past take_out(): it may have no handle, with the menu as its
  // sole owner. describe() then gives it one, so the page can put it elsewhere.
  std::shared_ptr<MenuNode> child = m.items[size_t(*p)];
  take_out(m, size_t(*p));
  return resolve(call, describe(app, child));
}

bool list_items(App& app, PageCall& call, std::string_view name) {
  auto menu = held(app, call, "rid");
  if (!menu) return reject(call, menu.error());
  const MenuNode& m = **menu;
  if (!holds_items(m.kind))
    return reject(call, wrong_kind(call, "rid", m, "a menu or submenu").text);
  if (name == "items") {
    json out = json::array();
    // Registers a handle for a child that has none yet, so the answer can be used directly in
    // further commands.
    for (const auto& child : m.items) out.push_back(describe(app, child));
    return resolve(call, out);
  }
  auto id = arg<std::string>(call, "id");
  if (!id) return reject(call, id.error());
  auto found = find_by_id(m, *id);
  // An id that matches nothing is not an error; the page gets null.
  return resolve(call, found ? describe(app, found) : json(nullptr));
}

// The handle of a menu that a bar showed before, for the page that holds it.
json replaced(const std::shared_ptr<MenuNode>& before, const std::string& caller) {
  // Answers null when no menu was there before, when its handle has been closed, or when another
  // window owns it, since a handle is of no use outside its own window.
  if (!before || before->rid == 0 || before->owner != caller) return nullptr;
  return before->rid;
}

bool show_menu(App& app, PageCall& call, std::string_view name) {
  auto menu = held(app, call, "rid");
  if (!menu) return reject(call, menu.error());
  const std::shared_ptr<MenuNode>& m = *menu;
  if (name == "set_as_windows_menu_for_app" || name == "set_as_help_menu_for_app") {
    // The application object's windows and help menus are macOS's; here they change nothing.
    if (m->kind != MenuKind::kSubmenu)
      return reject(call, wrong_kind(call, "rid", *m, "a submenu").text);
    return resolve(call, nullptr);
  }
  if (name == "popup") {
    if (!holds_items(m->kind)) {
      return reject(call, wrong_kind(call, "rid", *m, "a menu or submenu").text);
    }
    if (m->items.empty()) {
      return reject(call, invalid_args_text("rid", call.command, "the menu has no items"));
    }
    auto x = opt_arg<double>(call, "x");
    if (!x) return reject(call, x.error());
    auto y = opt_arg<double>(call, "y");
    if (!y) return reject(call, y.error());
    // A single coordinate is refused, and the error names the missing one: x alone reports "y".
    // With neither, `at` stays empty and popup() is called without a position.
    if (x->has_value() != y->has_value()) {
      return reject(call, invalid_args_text(x->has_value() ? "y" : "x", call.command,
                                            "give both x and y, or neither"));
    }
    std::optional<std::pair<double, double>> at;
    if (x->has_value()) at = std::make_pair(**x, **y);
    // The `label` argument may choose another window to show the menu in, while the menu itself
    // must still be held by the caller.
    auto w = target_window(app, call);
    if (!w) return reject(call, w.error());
    Status s = menu_gtk::popup(app, **w, m, at);
    if (!s) return reject(call, s.error());
    return resolve(call, nullptr);
  }
  // From here on the menu becomes a bar, which takes a top-level menu and no submenu, unlike
  // popup.
  if (m->kind != MenuKind::kMenu) return reject(call, wrong_kind(call, "rid", *m, "a menu").text);
  if (name == "set_as_app_menu") {
    // The setter returns the menu it displaced, so the page learns which of its own menus is no
    // longer shown there.
    return resolve(call, replaced(menu_gtk::set_app_menu(app, m), call.window_label));
  }
  auto w = target_window(app, call);
  if (!w) return reject(call, w.error());
  return resolve(call, replaced(menu_gtk::set_window_menu(app, **w, m), call.window_label));
}

// A key that must be given, null included (null means none).
Result<json> present(const PageCall& call, std::string_view key) {
  if (call.raw_body || !call.args.is_object() || !call.args.contains(std::string(key))) {
    auto r = arg<json>(call, key);  // the framework's own text for what is wrong
    if (!r) return Error{r.error()};
  }
  return call.args.at(std::string(key));
}

// Reads or changes one property of an item. Getters answer and return inside their branch; setters
// check the kind and the argument, write the node and go on to the shared GTK update at the end.
bool item_state(App& app, PageCall& call, std::string_view name) {
  auto item = held(app, call, "rid");
  if (!item) return reject(call, item.error());
  MenuNode& n = **item;
  if (name == "text" || name == "set_text") {
    if (!has_text(n)) return reject(call, wrong_kind(call, "rid", n, "an item with text").text);
    if (name == "text") return resolve(call, n.text);
    auto text = arg<std::string>(call, "text");
    if (!text) return reject(call, text.error());
    n.text = *text;
  } else if (name == "is_enabled" || name == "set_enabled") {
    if (!has_enabled(n)) return reject(call, wrong_kind(call, "rid", n, "an item").text);
    if (name == "is_enabled") return resolve(call, n.enabled);
    auto on = arg<bool>(call, "enabled");
    if (!on) return reject(call, on.error());
    n.enabled = *on;
  } else if (name == "is_checked" || name == "set_checked") {
    if (n.kind != MenuKind::kCheck)
      return reject(call, wrong_kind(call, "rid", n, "a check item").text);
    if (name == "is_checked") return resolve(call, n.checked);
    auto on = arg<bool>(call, "checked");
    if (!on) return reject(call, on.error());
    n.checked = *on;
  } else if (name == "set_accelerator") {
    if (!has_accelerator(n)) {
      return reject(call, wrong_kind(call, "rid", n, "an item that takes an accelerator").text);
    }
    // The key has to be there: null clears the accelerator, whereas leaving the key out is an
    // error.
    auto v = present(call, "accelerator");
    if (!v) return reject(call, v.error());
    if (!v->is_null() && !v->is_string()) {
      return reject(call,
                    invalid_args_text("accelerator", call.command, "expected a string or null"));
    }
    // Parsed into a local first, so a string that does not parse leaves the item's accelerator as
    // it was.
    std::optional<Accelerator> a;
    if (v->is_string()) {
      auto parsed = parse_accelerator(v->get<std::string>());
      if (!parsed)
        return reject(call, invalid_args_text("accelerator", call.command, parsed.error()));
      a = std::move(*parsed);
    }
    n.accelerator = std::move(a);
    // As in Builder::node(), an accelerator set by the page drops the shown-only mark of a
    // predefined item.
    n.accelerator_shown_only = false;
  } else if (name == "set_icon") {
    if (n.kind != MenuKind::kIcon)
      return reject(call, wrong_kind(call, "rid", n, "an icon item").text);
    auto v = present(call, "icon");
    if (!v) return reject(call, v.error());
    std::shared_ptr<const Image> img;
    if (!v->is_null()) {
      // Read again as an unsigned number, so a value of the wrong type is rejected with the error
      // that arg() gives.
      auto rid = arg<uint64_t>(call, "icon");
      if (!rid) return reject(call, rid.error());
      ResourceTable& table = resource_table(app);
      img = table.image(*rid, n.owner);
      if (!img) {
        if (table.holds(*rid, n.owner)) {
          return reject(
              call, invalid_args_text("icon", call.command, rid_text(*rid) + " is not an image"));
        }
        return reject(call, unknown_resource_text(*rid));
      }
    }
    // Still null when the page sent null, which removes the icon.
    n.icon = std::move(img);
  } else {
    return false;
  }
  // Reached by setters that succeeded; the node already holds the new value when GTK is told.
  menu_gtk::item_changed(n);
  return resolve(call, nullptr);
}

}  // namespace

// Commands that share their checks go to one handler, which receives `name` again to tell them
// apart.
bool handle_menu_command(App& app, PageCall& call, std::string_view name) {
  if (name == "new") return new_menu(app, call);
  if (name == "create_default") return create_default(app, call);
  if (name == "append" || name == "prepend" || name == "insert") return add_items(app, call, name);
  if (name == "remove" || name == "remove_at") return remove_items(app, call, name);
  if (name == "items" || name == "get") return list_items(app, call, name);
  if (name == "popup" || name == "set_as_app_menu" || name == "set_as_window_menu" ||
      name == "set_as_windows_menu_for_app" || name == "set_as_help_menu_for_app") {
    return show_menu(app, call, name);
  }
  return item_state(app, call, name);
}

}  // namespace fw::core
