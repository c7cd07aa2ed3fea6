// Menus on GTK: menu bars above a window's web view, context menus, and what a choice does.
// Every node that is shown keeps its widgets in its MenuViews, so that a change to the model
// reaches each place it is shown at once. Event-loop thread only.
#pragma once

#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "framework/result.h"

#include "core_menu_model.h"

namespace fw {

class App;
class Window;

// The event that a page's own items send when chosen: {id, window} (and `checked` for a check
// item, its new state), to the page of the window that made the item.
inline constexpr std::string_view kMenuEvent = "shell://menu";

namespace menu_gtk {

// A new window: it shows the application menu, if there is one, and serves accelerators.
void window_opened(App& app, Window& w);

// Shows `menu` as the window's bar in place of what it showed; answers that.
std::shared_ptr<MenuNode> set_window_menu(App& app, Window& w, std::shared_ptr<MenuNode> menu);
// Shows `menu` on every window, those opened later too; answers the former application menu.
std::shared_ptr<MenuNode> set_app_menu(App& app, std::shared_ptr<MenuNode> menu);
// Opens `menu` as a context menu in the window, at `at` (logical pixels from the web view's
// top left corner) or else at the pointer. Takes down a context menu that is open.
Status popup(App& app, Window& w, std::shared_ptr<MenuNode> menu,
             std::optional<std::pair<double, double>> at);
// Takes `menu` down wherever it shows as a bar or context menu.
void take_down(App& app, const MenuNode& menu);

// Model changes of shown nodes.
void item_inserted(App& app, MenuNode& menu, size_t index);
void item_removing(MenuNode& child);  // before it leaves its menu
void item_changed(MenuNode& node);    // text, enabled, checked, accelerator or icon

}  // namespace menu_gtk
}  // namespace fw
