#include "core_menu_gtk.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/app.h"
#include "framework/glib_owned.h"
#include "framework/window.h"

#include "resource_table.h"

namespace fw {

// The widgets that show one node. Its own menu items, one for each place it is shown; for a
// menu or submenu also the shells (bars, context menus, submenus) that show its items, in the
// order of the model.
struct MenuViews {
  struct Shell {
    GtkWidget* widget;
    std::string label;  // the window it shows in
    size_t depth;       // 0 for a bar or context menu
  };
  std::vector<GtkWidget*> items;
  std::vector<Shell> shells;
  // The icon scaled for a menu, made once for every widget that shows it.
  std::shared_ptr<const Image> icon_source;
  GObjectRef<GdkPixbuf> icon;
};

namespace menu_gtk {
namespace {

struct BarView {
  std::shared_ptr<MenuNode> menu;
  GtkWidget* bar;
};

struct PopupView {
  std::shared_ptr<MenuNode> menu;
  GtkWidget* widget;
  std::string label;
};

// What shows where: the bar of each window, the application menu, the one context menu.
struct MenuShows {
  std::shared_ptr<MenuNode> app_menu;
  std::map<std::string, BarView, std::less<>> bars;
  std::optional<PopupView> popup;
};

MenuShows& shows(App& app) {
  app.state().manage<MenuShows>();
  return *app.state().get<MenuShows>();
}

MenuViews& views(MenuNode& n) {
  if (!n.views) n.views = std::make_shared<MenuViews>();
  return *n.views;
}

// Set while the model is written into the widgets: a check item's set_active emits
// "activate", which must not count as the user's choice.
int g_syncing = 0;

constexpr const char* kLabelKey = "fw-menu-label";
constexpr const char* kImageKey = "fw-menu-image";

GdkModifierType gdk_modifiers(unsigned mods) {
  unsigned out = 0;
  if (mods & kModCtrl) out |= GDK_CONTROL_MASK;
  if (mods & kModShift) out |= GDK_SHIFT_MASK;
  if (mods & kModAlt) out |= GDK_MOD1_MASK;
  if (mods & kModSuper) out |= GDK_SUPER_MASK;
  return GdkModifierType(out);
}

GdkPixbuf* icon_pixbuf(MenuViews& v, const std::shared_ptr<const Image>& img) {
  if (v.icon_source == img) return v.icon.get();
  v.icon.reset();
  v.icon_source = img;
  if (!img) return nullptr;
  g_autoptr(GBytes) bytes = g_bytes_new(img->rgba.data(), img->rgba.size());
  auto full = GObjectRef<GdkPixbuf>::adopt(gdk_pixbuf_new_from_bytes(
      bytes, GDK_COLORSPACE_RGB, TRUE, 8, int(img->width), int(img->height), int(img->width) * 4));
  int size = 16, unused = 16;
  gtk_icon_size_lookup(GTK_ICON_SIZE_MENU, &size, &unused);
  const uint32_t longest = std::max(img->width, img->height);
  if (full && longest > uint32_t(size)) {
    const int w = std::max(1, int(uint64_t(img->width) * uint64_t(size) / longest));
    const int h = std::max(1, int(uint64_t(img->height) * uint64_t(size) / longest));
    v.icon = GObjectRef<GdkPixbuf>::adopt(
        gdk_pixbuf_scale_simple(full.get(), w, h, GDK_INTERP_BILINEAR));
  } else {
    v.icon = std::move(full);
  }
  return v.icon.get();
}

// Writes the node's state into one of its widgets.
void update_widget(MenuNode& n, GtkWidget* w) {
  if (has_enabled(n)) gtk_widget_set_sensitive(w, n.enabled);
  auto* label = static_cast<GtkWidget*>(g_object_get_data(G_OBJECT(w), kLabelKey));
  if (label != nullptr) {
    gtk_label_set_text(GTK_LABEL(label), n.text.c_str());
    if (n.accelerator) {
      gtk_accel_label_set_accel(GTK_ACCEL_LABEL(label), n.accelerator->key,
                                gdk_modifiers(n.accelerator->modifiers));
    } else {
      gtk_accel_label_set_accel(GTK_ACCEL_LABEL(label), 0, GdkModifierType(0));
    }
  }
  if (n.kind == MenuKind::kCheck) {
    ++g_syncing;
    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(w), n.checked);
    --g_syncing;
  }
  auto* image = static_cast<GtkWidget*>(g_object_get_data(G_OBJECT(w), kImageKey));
  if (image != nullptr) {
    GdkPixbuf* pb = n.kind == MenuKind::kIcon ? icon_pixbuf(views(n), n.icon) : nullptr;
    if (pb != nullptr) {
      gtk_image_set_from_pixbuf(GTK_IMAGE(image), pb);
      gtk_widget_show(image);
    } else {
      gtk_image_clear(GTK_IMAGE(image));
      gtk_widget_hide(image);
    }
  }
}

// ---- what a choice does

void emit_choice(App& app, const MenuNode& n, const std::string& label) {
  nlohmann::json payload = {{"id", n.id}, {"window", label}};
  if (n.kind == MenuKind::kCheck) payload["checked"] = n.checked;
  app.emit_to(n.owner, kMenuEvent, payload);
}

void show_about(App& app, Window& w) {
  const AppConfig& config = app.context().config;
  GtkWidget* d = gtk_about_dialog_new();
  gtk_about_dialog_set_program_name(GTK_ABOUT_DIALOG(d), config.product_name.c_str());
  gtk_about_dialog_set_version(GTK_ABOUT_DIALOG(d), config.version.c_str());
  gtk_window_set_transient_for(GTK_WINDOW(d), w.gtk_window());
  gtk_window_set_destroy_with_parent(GTK_WINDOW(d), TRUE);
  g_signal_connect(d, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
  gtk_widget_show(d);
}

struct Action {
  App* app;
  Predefined item;
  std::string label;
};

gboolean run_action(gpointer data) {
  auto* a = static_cast<Action*>(data);
  App& app = *a->app;
  if (App::current() != &app) return G_SOURCE_REMOVE;
  if (a->item == Predefined::kQuit) {
    app.request_exit(0);
    return G_SOURCE_REMOVE;
  }
  Window* w = app.find_window(a->label);
  if (w == nullptr || w->gtk_window() == nullptr) return G_SOURCE_REMOVE;
  GtkWindow* gw = w->gtk_window();
  const char* edit = nullptr;
  switch (a->item) {
    case Predefined::kCopy:
      edit = WEBKIT_EDITING_COMMAND_COPY;
      break;
    case Predefined::kCut:
      edit = WEBKIT_EDITING_COMMAND_CUT;
      break;
    case Predefined::kPaste:
      edit = WEBKIT_EDITING_COMMAND_PASTE;
      break;
    case Predefined::kSelectAll:
      edit = WEBKIT_EDITING_COMMAND_SELECT_ALL;
      break;
    case Predefined::kUndo:
      edit = WEBKIT_EDITING_COMMAND_UNDO;
      break;
    case Predefined::kRedo:
      edit = WEBKIT_EDITING_COMMAND_REDO;
      break;
    case Predefined::kMinimize:
      gtk_window_iconify(gw);
      break;
    case Predefined::kMaximize:
      if (gtk_window_get_resizable(gw)) {
        if (gtk_window_is_maximized(gw)) {
          gtk_window_unmaximize(gw);
        } else {
          gtk_window_maximize(gw);
        }
      }
      break;
    case Predefined::kFullscreen:
      (void)w->set_fullscreen(!w->is_fullscreen());
      break;
    case Predefined::kCloseWindow:
      (void)w->close();
      break;
    case Predefined::kAbout:
      show_about(app, *w);
      break;
    case Predefined::kSeparator:
    case Predefined::kQuit:
      break;
  }
  if (edit != nullptr) webkit_web_view_execute_editing_command(w->web_view(), edit);
  return G_SOURCE_REMOVE;
}

// `flip`: a check item chosen by its accelerator, which no widget has toggled.
void choose(App& app, const std::shared_ptr<MenuNode>& n, const std::string& label, bool flip) {
  switch (n->kind) {
    case MenuKind::kCheck:
      if (flip) n->checked = !n->checked;
      item_changed(*n);
      emit_choice(app, *n, label);
      break;
    case MenuKind::kItem:
    case MenuKind::kIcon:
      emit_choice(app, *n, label);
      break;
    case MenuKind::kPredefined:
      // After the menu is down and the signal is over: closing the window that holds the bar
      // from inside the bar's own signal would pull the widgets from under it.
      g_idle_add_full(G_PRIORITY_DEFAULT, run_action,
                      give_to_glib(std::make_unique<Action>(Action{&app, n->predefined, label})),
                      glib_destroy<Action>);
      break;
    case MenuKind::kMenu:
    case MenuKind::kSubmenu:
      break;
  }
}

struct Choice {
  App* app;
  std::weak_ptr<MenuNode> node;
  std::string label;
};

void on_activate(GtkMenuItem* item, gpointer data) {
  if (g_syncing) return;
  auto* c = static_cast<Choice*>(data);
  auto n = c->node.lock();
  if (!n) return;
  // GTK has toggled this widget already; the model follows it and the other widgets follow.
  if (n->kind == MenuKind::kCheck) {
    n->checked = gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(item));
  }
  choose(*c->app, n, c->label, false);
}

// ---- widgets and their records

struct Link {
  std::weak_ptr<MenuViews> views;
  bool shell;
};

void on_view_destroyed(GtkWidget* w, gpointer data) {
  auto* link = static_cast<Link*>(data);
  auto v = link->views.lock();
  if (!v) return;
  if (link->shell) {
    std::erase_if(v->shells, [w](const MenuViews::Shell& s) { return s.widget == w; });
  } else {
    std::erase(v->items, w);
  }
}

void link_view(MenuNode& n, GtkWidget* w, bool shell) {
  g_signal_connect_data(w, "destroy", G_CALLBACK(on_view_destroyed),
                        give_to_glib(std::make_unique<Link>(Link{n.views, shell})),
                        glib_closure_destroy<Link>, GConnectFlags(0));
}

void add_shell(App& app, const std::shared_ptr<MenuNode>& n, GtkWidget* shell,
               const std::string& label, size_t depth);

GtkWidget* make_widget(App& app, const std::shared_ptr<MenuNode>& n, const std::string& label,
                       size_t depth) {
  GtkWidget* w = nullptr;
  if (!has_text(*n)) {
    w = gtk_separator_menu_item_new();
  } else if (n->kind == MenuKind::kCheck) {
    w = gtk_check_menu_item_new();
  } else {
    w = gtk_menu_item_new();
  }
  if (has_text(*n)) {
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
    GtkWidget* image = gtk_image_new();
    GtkWidget* text = gtk_accel_label_new("");
    gtk_label_set_xalign(GTK_LABEL(text), 0);
    gtk_box_pack_start(GTK_BOX(box), image, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box), text, TRUE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(w), box);
    g_object_set_data(G_OBJECT(w), kLabelKey, text);
    g_object_set_data(G_OBJECT(w), kImageKey, image);
    gtk_widget_show(text);
    gtk_widget_show(box);
  }
  views(*n).items.push_back(w);
  link_view(*n, w, false);
  if (has_text(*n) && n->kind != MenuKind::kSubmenu) {
    g_signal_connect_data(w, "activate", G_CALLBACK(on_activate),
                          give_to_glib(std::make_unique<Choice>(Choice{&app, n, label})),
                          glib_closure_destroy<Choice>, GConnectFlags(0));
  }
  update_widget(*n, w);
  if (n->kind == MenuKind::kSubmenu) {
    GtkWidget* sub = gtk_menu_new();
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(w), sub);
    add_shell(app, n, sub, label, depth + 1);
  }
  gtk_widget_show(w);
  return w;
}

void add_shell(App& app, const std::shared_ptr<MenuNode>& n, GtkWidget* shell,
               const std::string& label, size_t depth) {
  views(*n).shells.push_back({shell, label, depth});
  link_view(*n, shell, true);
  // The model keeps within the bound; this keeps the widgets so whatever the model holds.
  if (depth > kMaxMenuDepth) return;
  for (const auto& child : n->items) {
    gtk_menu_shell_append(GTK_MENU_SHELL(shell), make_widget(app, child, label, depth));
  }
}

// ---- bars and context menus

void remove_bar(MenuShows& s, std::string_view label) {
  auto it = s.bars.find(label);
  if (it == s.bars.end()) return;
  GtkWidget* bar = it->second.bar;
  // Kept until the widgets are gone: their records live in the menu's nodes.
  std::shared_ptr<MenuNode> keep = std::move(it->second.menu);
  s.bars.erase(it);
  gtk_widget_destroy(bar);
}

struct BarLink {
  App* app;
  std::string label;
};

void on_bar_destroyed(GtkWidget* bar, gpointer data) {
  // The window is closing and takes its bar along; the menu stays with its handle.
  auto* link = static_cast<BarLink*>(data);
  MenuShows& s = shows(*link->app);
  auto it = s.bars.find(link->label);
  if (it == s.bars.end() || it->second.bar != bar) return;
  std::shared_ptr<MenuNode> keep = std::move(it->second.menu);
  s.bars.erase(it);
}

void show_bar(App& app, Window& w, const std::shared_ptr<MenuNode>& menu) {
  MenuShows& s = shows(app);
  remove_bar(s, w.label());
  if (!menu || w.gtk_window() == nullptr) return;
  GtkWidget* bar = gtk_menu_bar_new();
  s.bars[w.label()] = BarView{menu, bar};
  g_signal_connect_data(bar, "destroy", G_CALLBACK(on_bar_destroyed),
                        give_to_glib(std::make_unique<BarLink>(BarLink{&app, w.label()})),
                        glib_closure_destroy<BarLink>, GConnectFlags(0));
  add_shell(app, menu, bar, w.label(), 0);
  w.put_menu_bar(bar);
}

void close_popup(MenuShows& s) {
  if (!s.popup) return;
  GtkWidget* m = s.popup->widget;
  std::shared_ptr<MenuNode> keep = std::move(s.popup->menu);
  s.popup.reset();
  gtk_menu_popdown(GTK_MENU(m));
  gtk_widget_destroy(m);
}

struct PopupEnd {
  App* app;
  GObjectRef<GtkWidget> menu;
};

void on_popup_deactivate(GtkMenuShell* shell, gpointer data) {
  // The chosen item is activated after the menu deactivates: it goes once that is over.
  auto* app = static_cast<App*>(data);
  auto menu = GObjectRef<GtkWidget>::ref(GTK_WIDGET(shell));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        auto* end = static_cast<PopupEnd*>(p);
        if (App::current() == end->app) {
          MenuShows& s = shows(*end->app);
          if (s.popup && s.popup->widget == end->menu.get()) close_popup(s);
        }
        return G_SOURCE_REMOVE;
      },
      give_to_glib(std::make_unique<PopupEnd>(PopupEnd{app, std::move(menu)})),
      glib_destroy<PopupEnd>);
}

struct KeyLink {
  App* app;
  std::string label;
};

// Depth first, in menu order; disabled items and everything in a disabled submenu are skipped.
std::shared_ptr<MenuNode> find_accelerator(const std::shared_ptr<MenuNode>& menu, unsigned mods,
                                           unsigned key, unsigned base_key) {
  std::vector<std::shared_ptr<MenuNode>> stack{menu};
  while (!stack.empty()) {
    std::shared_ptr<MenuNode> n = std::move(stack.back());
    stack.pop_back();
    if (has_enabled(*n) && !n->enabled) continue;
    if (n->accelerator && !n->accelerator_shown_only && n->accelerator->modifiers == mods &&
        (n->accelerator->key == key || n->accelerator->key == base_key)) {
      return n;
    }
    for (auto it = n->items.rbegin(); it != n->items.rend(); ++it) stack.push_back(*it);
  }
  return nullptr;
}

gboolean on_key(GtkWidget*, GdkEventKey* ev, gpointer data) {
  auto* link = static_cast<KeyLink*>(data);
  MenuShows& s = shows(*link->app);
  auto it = s.bars.find(link->label);
  if (it == s.bars.end()) return FALSE;
  GdkKeymap* keymap = gdk_keymap_get_for_display(gdk_window_get_display(ev->window));
  GdkModifierType state = GdkModifierType(ev->state);
  gdk_keymap_add_virtual_modifiers(keymap, &state);
  unsigned mods = 0;
  if (state & GDK_CONTROL_MASK) mods |= kModCtrl;
  if (state & GDK_SHIFT_MASK) mods |= kModShift;
  if (state & GDK_MOD1_MASK) mods |= kModAlt;
  if (state & GDK_SUPER_MASK) mods |= kModSuper;
  // Shift changes the key value ("1" becomes "!"): the unshifted key counts as well.
  guint base = 0;
  gdk_keymap_translate_keyboard_state(keymap, ev->hardware_keycode, GdkModifierType(0), ev->group,
                                      &base, nullptr, nullptr, nullptr);
  auto hit = find_accelerator(it->second.menu, mods, gdk_keyval_to_lower(ev->keyval),
                              gdk_keyval_to_lower(base));
  if (!hit) return FALSE;
  choose(*link->app, hit, link->label, true);
  return TRUE;
}

void on_window_destroyed(GtkWidget*, gpointer data) {
  auto* link = static_cast<KeyLink*>(data);
  MenuShows& s = shows(*link->app);
  if (s.popup && s.popup->label == link->label) close_popup(s);
}

}  // namespace

void window_opened(App& app, Window& w) {
  GtkWidget* gw = GTK_WIDGET(w.gtk_window());
  g_signal_connect_data(gw, "key-press-event", G_CALLBACK(on_key),
                        give_to_glib(std::make_unique<KeyLink>(KeyLink{&app, w.label()})),
                        glib_closure_destroy<KeyLink>, GConnectFlags(0));
  g_signal_connect_data(gw, "destroy", G_CALLBACK(on_window_destroyed),
                        give_to_glib(std::make_unique<KeyLink>(KeyLink{&app, w.label()})),
                        glib_closure_destroy<KeyLink>, GConnectFlags(0));
  if (auto menu = shows(app).app_menu) show_bar(app, w, menu);
}

std::shared_ptr<MenuNode> set_window_menu(App& app, Window& w, std::shared_ptr<MenuNode> menu) {
  MenuShows& s = shows(app);
  std::shared_ptr<MenuNode> before;
  if (auto it = s.bars.find(w.label()); it != s.bars.end()) before = it->second.menu;
  show_bar(app, w, menu);
  return before;
}

std::shared_ptr<MenuNode> set_app_menu(App& app, std::shared_ptr<MenuNode> menu) {
  MenuShows& s = shows(app);
  std::shared_ptr<MenuNode> before = std::move(s.app_menu);
  s.app_menu = menu;
  for (Window* w : app.windows()) show_bar(app, *w, menu);
  return before;
}

Status popup(App& app, Window& w, std::shared_ptr<MenuNode> menu,
             std::optional<std::pair<double, double>> at) {
  GtkWidget* top = GTK_WIDGET(w.gtk_window());
  GdkWindow* gdk = top ? gtk_widget_get_window(top) : nullptr;
  if (gdk == nullptr || !gtk_widget_get_mapped(top)) return Error{"the window is not shown"};
  MenuShows& s = shows(app);
  close_popup(s);
  GdkRectangle rect{0, 0, 1, 1};
  GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(gdk));
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (at) {
    int x = 0, y = 0;
    gtk_widget_translate_coordinates(GTK_WIDGET(w.web_view()), top, int(at->first), int(at->second),
                                     &x, &y);
    rect.x = x;
    rect.y = y;
  } else if (pointer != nullptr) {
    gdk_window_get_device_position(gdk, pointer, &rect.x, &rect.y, nullptr);
  }
  GtkWidget* m = gtk_menu_new();
  gtk_menu_attach_to_widget(GTK_MENU(m), GTK_WIDGET(w.web_view()), nullptr);
  s.popup = PopupView{menu, m, w.label()};
  g_signal_connect(m, "deactivate", G_CALLBACK(on_popup_deactivate), &app);
  add_shell(app, menu, m, w.label(), 0);
  // The call comes from the page, not from an input event: GTK wants one to place the menu
  // and take the pointer and keyboard, so it gets a press at that point.
  GdkEvent* trigger = gdk_event_new(GDK_BUTTON_PRESS);
  trigger->button.window = GDK_WINDOW(g_object_ref(gdk));
  trigger->button.send_event = TRUE;
  trigger->button.time = GDK_CURRENT_TIME;
  trigger->button.x = rect.x;
  trigger->button.y = rect.y;
  trigger->button.button = GDK_BUTTON_SECONDARY;
  if (pointer != nullptr) gdk_event_set_device(trigger, pointer);
  gtk_menu_popup_at_rect(GTK_MENU(m), gdk, &rect, GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST,
                         trigger);
  gdk_event_free(trigger);
  return {};
}

void take_down(App& app, const MenuNode& menu) {
  MenuShows& s = shows(app);
  std::vector<std::string> labels;
  for (const auto& [label, bar] : s.bars) {
    if (bar.menu.get() == &menu) labels.push_back(label);
  }
  for (const auto& label : labels) remove_bar(s, label);
  if (s.app_menu.get() == &menu) s.app_menu.reset();
  if (s.popup && s.popup->menu.get() == &menu) close_popup(s);
}

void item_inserted(App& app, MenuNode& menu, size_t index) {
  if (!menu.views || index >= menu.items.size()) return;
  const std::shared_ptr<MenuNode> child = menu.items[index];
  // A copy: realising the child adds records to the child, never to this list, but a
  // destroyed shell could still leave it while we walk.
  const std::vector<MenuViews::Shell> shells = menu.views->shells;
  for (const auto& shell : shells) {
    if (shell.depth > kMaxMenuDepth) continue;
    gtk_menu_shell_insert(GTK_MENU_SHELL(shell.widget),
                          make_widget(app, child, shell.label, shell.depth), gint(index));
  }
}

void item_removing(MenuNode& child) {
  if (!child.views) return;
  // Each of the item's widgets sits in one shell of the menu it leaves.
  const std::vector<GtkWidget*> widgets = child.views->items;
  for (GtkWidget* w : widgets) gtk_widget_destroy(w);
}

void item_changed(MenuNode& node) {
  if (!node.views) return;
  const std::vector<GtkWidget*> widgets = node.views->items;
  for (GtkWidget* w : widgets) update_widget(node, w);
}

}  // namespace menu_gtk
}  // namespace fw
