/*
 * Checks the menu model on its own, with no menu on screen: reading accelerator texts, the rules
 * for building a tree, the search by id and the table of predefined items. Trees are made from
 * node() and joined with insert_item, while can_insert only answers whether a join is allowed and
 * changes nothing. A parent keeps its children alive and each child points back to its parent;
 * most of the tree rules rest on that back pointer being right after an insertion, a removal or
 * the parent's end.
 */
#include <gdk/gdk.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "framework/core_menu_model.h"

namespace {

using fw::MenuKind;
using fw::MenuNode;

// The second constructor argument is the same for every node, so no result here depends on a
// difference in it. Nodes made without an id share the empty one.
std::shared_ptr<MenuNode> node(MenuKind kind, const char* id = "") {
  auto n = std::make_shared<MenuNode>(kind, "main");
  n->id = id;
  return n;
}

// The key comes out in lower case however it is written and whether or not Shift is named:
// "Ctrl+O" gives GDK_KEY_o, and "Shift+1" stays the digit. "CmdOrCtrl" means Ctrl here, while
// "Cmd" alone means Super.
TEST(MenuAccelerator, ReadsKeysAndModifiers) {
  struct Case {
    const char* text;
    unsigned key;
    unsigned modifiers;
  };
  const Case cases[] = {
      {"Ctrl+O", GDK_KEY_o, fw::kModCtrl},
      {"ctrl+SHIFT+a", GDK_KEY_a, fw::kModCtrl | fw::kModShift},
      {"CmdOrCtrl+Shift+S", GDK_KEY_s, fw::kModCtrl | fw::kModShift},
      {"CommandOrControl+Q", GDK_KEY_q, fw::kModCtrl},
      {"Cmd+Q", GDK_KEY_q, fw::kModSuper},
      {"Alt+F4", GDK_KEY_F4, fw::kModAlt},
      {"Option+Up", GDK_KEY_Up, fw::kModAlt},
      {"F11", GDK_KEY_F11, 0},
      {"F24", GDK_KEY_F24, 0},
      {"Ctrl+Plus", GDK_KEY_plus, fw::kModCtrl},
      {"Shift+1", GDK_KEY_1, fw::kModShift},
      {"Ctrl+,", GDK_KEY_comma, fw::kModCtrl},
      {"Ctrl+PageDown", GDK_KEY_Page_Down, fw::kModCtrl},
      {"Escape", GDK_KEY_Escape, 0},
      {"Ctrl+\xd8\xb4", gdk_unicode_to_keyval(0x634), fw::kModCtrl},  // a Persian letter
  };
  for (const auto& c : cases) {
    auto a = fw::parse_accelerator(c.text);
    ASSERT_TRUE(a.ok()) << c.text << ": " << a.error();
    EXPECT_EQ(a->key, c.key) << c.text;
    EXPECT_EQ(a->modifiers, c.modifiers) << c.text;
    // The text is kept as it was given, with its case and its aliases.
    EXPECT_EQ(a->text, c.text);
  }
}

// The key must come last and there must be exactly one. A modifier may appear only once, also
// under two names, so "Ctrl+Control+A" and "Super+Meta+X" fail. F0 and F25 lie just outside the
// range F1 to F24.
TEST(MenuAccelerator, RefusesWhatIsNoAccelerator) {
  const char* bad[] = {"",          "Ctrl+",          "+",  "Ctrl++A", "Shift+Nope", "Ctrl+Shift",
                       "Hyper+A",   "Ctrl+Control+A", "F0", "F25",     "Ctrl+ab",    "Ctrl+ ",
                       "Ctrl+\xff", "Super+Meta+X"};
  for (const char* text : bad) EXPECT_FALSE(fw::parse_accelerator(text).ok()) << text;
}

TEST(MenuTree, InsertRules) {
  auto menu = node(MenuKind::kMenu);
  auto other = node(MenuKind::kMenu);
  auto sub = node(MenuKind::kSubmenu);
  auto item = node(MenuKind::kItem);
  EXPECT_FALSE(fw::can_insert(*item, *sub).ok());    // an item holds nothing
  EXPECT_FALSE(fw::can_insert(*menu, *other).ok());  // no menu inside a menu
  ASSERT_TRUE(fw::can_insert(*menu, *sub).ok());
  fw::insert_item(*menu, 0, sub);
  ASSERT_TRUE(fw::can_insert(*sub, *item).ok());
  fw::insert_item(*sub, 0, item);
  EXPECT_FALSE(fw::can_insert(*other, *item).ok());  // one menu at a time
  EXPECT_FALSE(fw::can_insert(*sub, *sub).ok());     // not into itself

  // Into its own descendant: take the submenu out, put a second one in it, try the first
  // into the second.
  auto inner = node(MenuKind::kSubmenu);
  fw::insert_item(*sub, 1, inner);
  // The submenu has to be free before the next check. While it still had a parent, the refusal
  // could come from the rule of one menu at a time and would say nothing about descendants.
  fw::remove_item(*menu, 0);
  EXPECT_EQ(sub->parent, nullptr);
  EXPECT_FALSE(fw::can_insert(*inner, *sub).ok());

  // A removed item may go elsewhere; an item whose menu is gone is free as well.
  auto taken = fw::remove_item(*sub, 0);
  // The removed node itself is handed back, so a caller can insert it elsewhere.
  ASSERT_EQ(taken, item);
  EXPECT_TRUE(fw::can_insert(*other, *item).ok());
  auto loose = node(MenuKind::kItem);
  {
    // The only owner of this submenu is the block. When the block ends the submenu dies and must
    // clear the back pointer of its child, or `loose` would point at freed memory and count as
    // taken.
    auto short_lived = node(MenuKind::kSubmenu);
    fw::insert_item(*short_lived, 0, loose);
    EXPECT_EQ(loose->parent, short_lived.get());
  }
  EXPECT_EQ(loose->parent, nullptr);
  // The menu is empty by now; an index past the end gives null.
  EXPECT_EQ(fw::remove_item(*menu, 5), nullptr);
}

TEST(MenuTree, NestingBoundCountsBothSidesOfTheJoin) {
  // Two chains of submenus, each within the bound, joined: the join is refused once the
  // whole would be deeper than the bound.
  auto chain = [](size_t levels) {
    auto top = node(MenuKind::kSubmenu);
    auto at = top;
    // Starts at 1 because `top` is already one level. The nodes between are held only by their
    // parents, so the caller has to keep `top` for as long as it uses the bottom one.
    for (size_t i = 1; i < levels; ++i) {
      auto next = node(MenuKind::kSubmenu);
      fw::insert_item(*at, 0, next);
      at = next;
    }
    return std::make_pair(top, at);
  };
  auto root = node(MenuKind::kMenu);
  auto [upper_top, upper_bottom] = chain(fw::kMaxMenuDepth / 2);
  fw::insert_item(*root, 0, upper_top);
  // Depth counts the steps down from the root, which itself is 0, so the last of n chained
  // submenus is at depth n.
  EXPECT_EQ(fw::depth_in_tree(*upper_bottom), fw::kMaxMenuDepth / 2);

  auto [fits, fits_bottom] = chain(fw::kMaxMenuDepth - fw::kMaxMenuDepth / 2);
  // Height counts the levels below a node, so a chain of n has height n - 1. Joined, the deepest
  // node sits at depth + 1 + height, which is exactly kMaxMenuDepth for `fits` and one more for
  // `too_deep`. Subtracting the half, instead of halving twice, keeps the sum exact for an odd
  // bound.
  EXPECT_EQ(fw::subtree_height(*fits), fw::kMaxMenuDepth - fw::kMaxMenuDepth / 2 - 1);
  EXPECT_TRUE(fw::can_insert(*upper_bottom, *fits).ok());
  auto [too_deep, too_deep_bottom] = chain(fw::kMaxMenuDepth - fw::kMaxMenuDepth / 2 + 1);
  EXPECT_FALSE(fw::can_insert(*upper_bottom, *too_deep).ok());
}

// Ids need not be unique, so the order of the search decides which of two twins is found.
TEST(MenuTree, FindsTheFirstIdInMenuOrder) {
  auto menu = node(MenuKind::kMenu, "x");
  auto a = node(MenuKind::kSubmenu, "a");
  auto deep = node(MenuKind::kItem, "twin");
  auto b = node(MenuKind::kItem, "twin");
  fw::insert_item(*menu, 0, a);
  fw::insert_item(*a, 0, deep);
  fw::insert_item(*menu, 1, b);
  EXPECT_EQ(fw::find_by_id(*menu, "twin"), deep);  // depth first: inside a, before b
  EXPECT_EQ(fw::find_by_id(*menu, "a"), a);
  EXPECT_EQ(fw::find_by_id(*menu, "x"), nullptr);  // the menu itself is not one of its items
  EXPECT_EQ(fw::find_by_id(*menu, "none"), nullptr);
}

TEST(MenuPredefined, NamesTextsAndKeys) {
  for (const char* name : {"separator", "copy", "cut", "paste", "select_all", "undo", "redo",
                           "minimize", "maximize", "fullscreen", "close_window", "quit", "about"}) {
    auto p = fw::predefined_from_name(name);
    ASSERT_TRUE(p.has_value()) << name;
    // Each name must survive the way to the enum and back, so the two lookups cannot drift apart.
    EXPECT_EQ(fw::predefined_name(*p), name);
  }
  EXPECT_FALSE(fw::predefined_from_name("print").has_value());
  // The application's name goes into the text of some items only: "Quit App", but plain "Copy".
  EXPECT_EQ(fw::predefined_text(fw::Predefined::kQuit, "App"), "Quit App");
  EXPECT_EQ(fw::predefined_text(fw::Predefined::kCopy, "App"), "Copy");
  EXPECT_EQ(fw::predefined_accelerator(fw::Predefined::kPaste)->key, unsigned(GDK_KEY_v));
  EXPECT_FALSE(fw::predefined_accelerator(fw::Predefined::kQuit).has_value());
  auto separator = node(MenuKind::kPredefined);
  EXPECT_FALSE(fw::has_text(*separator));
  // The same node gives other answers once this field changes, so has_text and has_accelerator go
  // by its value at the time of the call.
  separator->predefined = fw::Predefined::kCopy;
  EXPECT_TRUE(fw::has_accelerator(*separator));
}

}  // namespace
