// The core `window` and `webview` commands: read-only queries of windows, monitors and the
// pointer, the internal maximise toggle, and the web-view queries and developer tools.
//
// Units: GTK works in logical (application) pixels; the commands answer in physical pixels,
// logical ones times the scale factor, with the factor itself answered separately
// (window.scale_factor, a monitor's scaleFactor). Positions are {x, y}, sizes {width, height}.
// GDK's scale is a whole number per window or monitor (GDK_SCALE on X11).
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cctype>
#include <string>

#include "core_internal.h"

namespace fw::core {
namespace {

using nlohmann::json;

json point(int x, int y, int scale) { return {{"x", x * scale}, {"y", y * scale}}; }
json extent(int w, int h, int scale) { return {{"width", w * scale}, {"height", h * scale}}; }

GtkWidget* widget(const Window& w) { return GTK_WIDGET(w.gtk_window()); }
int scale_of(Window& w) { return std::max(1, gtk_widget_get_scale_factor(widget(w))); }

// The GDK state of a window that has been realised; an unrealised one has none of the states.
GdkWindowState gdk_state(Window& w) {
  GdkWindow* gw = gtk_widget_get_window(widget(w));
  return gw ? gdk_window_get_state(gw) : GdkWindowState(0);
}
bool has_state(Window& w, GdkWindowState s) { return (gdk_state(w) & s) != 0; }

// Window types that the window manager treats as ordinary application windows; pop-ups, menus
// and the like cannot be closed, minimised or maximised by the user.
bool ordinary(const Window& w) {
  if (gtk_window_get_window_type(w.gtk_window()) != GTK_WINDOW_TOPLEVEL) return false;
  GdkWindowTypeHint hint = gtk_window_get_type_hint(w.gtk_window());
  return hint == GDK_WINDOW_TYPE_HINT_NORMAL || hint == GDK_WINDOW_TYPE_HINT_DIALOG ||
         hint == GDK_WINDOW_TYPE_HINT_UTILITY;
}

json monitor_json(GdkMonitor* m) {
  if (m == nullptr) return nullptr;
  const int scale = std::max(1, gdk_monitor_get_scale_factor(m));
  GdkRectangle geo, work;
  gdk_monitor_get_geometry(m, &geo);
  gdk_monitor_get_workarea(m, &work);
  const char* model = gdk_monitor_get_model(m);
  return {{"name", model ? json(model) : json(nullptr)},
          {"position", point(geo.x, geo.y, scale)},
          {"size", extent(geo.width, geo.height, scale)},
          {"scaleFactor", scale},
          {"workArea",
           {{"position", point(work.x, work.y, scale)},
            {"size", extent(work.width, work.height, scale)}}}};
}

GdkDisplay* display_of(Window& w) { return gtk_widget_get_display(widget(w)); }

json current_monitor(Window& w) {
  GdkWindow* gw = gtk_widget_get_window(widget(w));
  if (gw == nullptr) return nullptr;
  return monitor_json(gdk_display_get_monitor_at_window(display_of(w), gw));
}

json primary_monitor(Window& w) {
  return monitor_json(gdk_display_get_primary_monitor(display_of(w)));
}

json available_monitors(Window& w) {
  GdkDisplay* d = display_of(w);
  json out = json::array();
  const int n = gdk_display_get_n_monitors(d);
  for (int i = 0; i < n; ++i) out.push_back(monitor_json(gdk_display_get_monitor(d, i)));
  return out;
}

json inner_position(Window& w) {
  int x = 0, y = 0;
  if (GdkWindow* gw = gtk_widget_get_window(widget(w))) {
    gdk_window_get_origin(gw, &x, &y);
  } else {
    gtk_window_get_position(w.gtk_window(), &x, &y);
  }
  return point(x, y, scale_of(w));
}

// The frame that the window manager puts around the client area counts for the outer values.
json outer_position(Window& w) {
  if (GdkWindow* gw = gtk_widget_get_window(widget(w))) {
    GdkRectangle r;
    gdk_window_get_frame_extents(gw, &r);
    return point(r.x, r.y, scale_of(w));
  }
  int x = 0, y = 0;
  gtk_window_get_position(w.gtk_window(), &x, &y);
  return point(x, y, scale_of(w));
}

json inner_size(Window& w) {
  int width = 0, height = 0;
  gtk_window_get_size(w.gtk_window(), &width, &height);
  return extent(width, height, scale_of(w));
}

json outer_size(Window& w) {
  if (GdkWindow* gw = gtk_widget_get_window(widget(w))) {
    GdkRectangle r;
    gdk_window_get_frame_extents(gw, &r);
    return extent(r.width, r.height, scale_of(w));
  }
  return inner_size(w);
}

bool contains_ci(std::string_view text, std::string_view word) {
  auto it = std::search(text.begin(), text.end(), word.begin(), word.end(), [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) ==
           std::tolower(static_cast<unsigned char>(b));
  });
  return it != text.end();
}

json theme(Window& w) {
  // GTK_THEME overrides the settings, as GTK itself does ("Adwaita:dark").
  if (const char* forced = g_getenv("GTK_THEME"); forced && *forced) {
    return contains_ci(forced, "dark") ? "dark" : "light";
  }
  GtkSettings* s = gtk_widget_get_settings(widget(w));
  gboolean prefer_dark = FALSE;
  g_autofree gchar* name = nullptr;
  g_object_get(s, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name", &name,
               nullptr);
  const bool dark = prefer_dark || (name && contains_ci(name, "dark"));
  return dark ? "dark" : "light";
}

json cursor_position(Window& w) {
  GdkSeat* seat = gdk_display_get_default_seat(display_of(w));
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (pointer == nullptr) return nullptr;
  int x = 0, y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  return point(x, y, scale_of(w));
}

json toggle_maximize(Window& w) {
  GtkWindow* gw = w.gtk_window();
  // A window the user may not resize may not be maximised from its title area either.
  if (gtk_window_get_resizable(gw)) {
    if (gtk_window_is_maximized(gw)) {
      gtk_window_unmaximize(gw);
    } else {
      gtk_window_maximize(gw);
    }
  }
  return nullptr;
}

using Query = json (*)(Window& w);
struct WindowQuery {
  std::string_view name;
  Query answer;
};

constexpr WindowQuery kQueries[] = {
    {"inner_position", inner_position},
    {"outer_position", outer_position},
    {"inner_size", inner_size},
    {"outer_size", outer_size},
    {"scale_factor", [](Window& w) -> json { return scale_of(w); }},
    {"title",
     [](Window& w) -> json {
       const char* t = gtk_window_get_title(w.gtk_window());
       return t ? t : "";
     }},
    {"theme", theme},
    // Activities (Android) and scenes (Apple) do not exist on a Linux desktop.
    {"activity_name", [](Window&) -> json { return nullptr; }},
    {"scene_identifier", [](Window&) -> json { return nullptr; }},
    {"is_always_on_top", [](Window& w) -> json { return has_state(w, GDK_WINDOW_STATE_ABOVE); }},
    {"is_closable",
     [](Window& w) -> json { return ordinary(w) && gtk_window_get_deletable(w.gtk_window()); }},
    {"is_decorated",
     [](Window& w) -> json { return bool(gtk_window_get_decorated(w.gtk_window())); }},
    {"is_enabled", [](Window& w) -> json { return bool(gtk_widget_get_sensitive(widget(w))); }},
    {"is_focused", [](Window& w) -> json { return bool(gtk_window_is_active(w.gtk_window())); }},
    {"is_fullscreen", [](Window& w) -> json { return has_state(w, GDK_WINDOW_STATE_FULLSCREEN); }},
    {"is_maximizable",
     [](Window& w) -> json { return ordinary(w) && gtk_window_get_resizable(w.gtk_window()); }},
    {"is_maximized", [](Window& w) -> json { return has_state(w, GDK_WINDOW_STATE_MAXIMIZED); }},
    {"is_minimizable", [](Window& w) -> json { return ordinary(w); }},
    {"is_minimized", [](Window& w) -> json { return has_state(w, GDK_WINDOW_STATE_ICONIFIED); }},
    {"is_resizable",
     [](Window& w) -> json { return bool(gtk_window_get_resizable(w.gtk_window())); }},
    {"is_visible", [](Window& w) -> json { return bool(gtk_widget_get_visible(widget(w))); }},
    {"current_monitor", current_monitor},
    {"primary_monitor", primary_monitor},
    {"available_monitors", available_monitors},
    {"cursor_position", cursor_position},
    {"internal_toggle_maximize", toggle_maximize},
};

bool monitor_from_point(Window& w, PageCall& call) {
  auto x = arg<double>(call, "x");
  if (!x) return reject(call, x.error());
  auto y = arg<double>(call, "y");
  if (!y) return reject(call, y.error());
  // The point is in physical pixels, so each monitor is compared at its own scale.
  GdkDisplay* d = display_of(w);
  const int n = gdk_display_get_n_monitors(d);
  for (int i = 0; i < n; ++i) {
    GdkMonitor* m = gdk_display_get_monitor(d, i);
    const int s = std::max(1, gdk_monitor_get_scale_factor(m));
    GdkRectangle g;
    gdk_monitor_get_geometry(m, &g);
    if (*x >= double(g.x) * s && *x < double(g.x + g.width) * s && *y >= double(g.y) * s &&
        *y < double(g.y + g.height) * s) {
      return resolve(call, monitor_json(m));
    }
  }
  return resolve(call, nullptr);
}

}  // namespace

bool handle_window_command(App& app, PageCall& call, std::string_view name) {
  if (name == "get_all_windows") {
    json labels = json::array();
    for (Window* w : app.windows()) labels.push_back(w->label());
    return resolve(call, labels);
  }
  const auto* q = std::find_if(std::begin(kQueries), std::end(kQueries),
                               [&](const WindowQuery& e) { return e.name == name; });
  if (q == std::end(kQueries) && name != "monitor_from_point") return false;
  auto w = target_window(app, call);
  if (!w) return reject(call, w.error());
  if (q == std::end(kQueries)) return monitor_from_point(**w, call);
  return resolve(call, q->answer(**w));
}

bool handle_webview_command(App& app, PageCall& call, std::string_view name) {
  if (name == "get_all_webviews") {
    // Every window holds exactly one web view, under the window's label.
    json labels = json::array();
    for (Window* w : app.windows()) labels.push_back(w->label());
    return resolve(call, labels);
  }
  if (name != "webview_position" && name != "webview_size" && name != "internal_toggle_devtools") {
    return false;
  }
  auto w = target_window(app, call);
  if (!w) return reject(call, w.error());
  Window& win = **w;
  GtkWidget* view = GTK_WIDGET(win.web_view());
  if (name == "webview_position") {
    int x = 0, y = 0;
    // Relative to the window's client area; 0,0 while the view fills it.
    if (!gtk_widget_translate_coordinates(view, widget(win), 0, 0, &x, &y)) x = y = 0;
    return resolve(call, point(x, y, scale_of(win)));
  }
  if (name == "webview_size") {
    return resolve(call, extent(gtk_widget_get_allocated_width(view),
                                gtk_widget_get_allocated_height(view), scale_of(win)));
  }
  WebKitSettings* settings = webkit_web_view_get_settings(win.web_view());
  if (!webkit_settings_get_enable_developer_extras(settings)) {
    webkit_settings_set_enable_developer_extras(settings, TRUE);
  }
  WebKitWebInspector* inspector = webkit_web_view_get_inspector(win.web_view());
  // The inspector has a view of its own only while it is open.
  if (webkit_web_inspector_get_web_view(inspector) != nullptr) {
    webkit_web_inspector_close(inspector);
  } else {
    webkit_web_inspector_show(inspector);
  }
  return resolve(call, nullptr);
}

}  // namespace fw::core
