// A native window with one web view. Owned by the App; event-loop thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "framework/glib_owned.h"
#include "framework/result.h"

namespace fw {

class App;

struct WindowSpec {
  std::string label;
  std::string url;                      // a remote address, used when app_page is not set
  std::optional<std::string> app_page;  // a packaged page of the local origin, e.g. "index.html"
  std::string title;
  double width = 800;  // logical inner size
  double height = 600;
  std::optional<std::pair<double, double>> min_size;
  bool maximized = false;
  bool visible = true;
  std::optional<std::string> init_script;  // top frame, document start
};

enum class WindowEvent { kFocusGained, kFocusLost, kCloseRequested, kDestroyed };

class Window {
 public:
  Window(App& app, const WindowSpec& desc);
  ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  const std::string& label() const { return label_; }
  App& app() const { return app_; }
  GtkWindow* gtk_window() const { return window_; }
  WebKitWebView* web_view() const { return web_view_; }

  Status show();
  Status focus();
  Status close();
  Status set_decorations(bool on);
  Status maximize();
  Status unmaximize();
  Status set_fullscreen(bool on);
  Status set_size(double width, double height);
  Status center();
  std::optional<std::string> current_url() const;
  Status navigate(const std::string& url);
  Status clear_browsing_data();
  Status clear_browsing_data_then_navigate(const std::string& url);

  // Puts a menu bar above the web view, which keeps the rest of the window. The caller owns
  // the bar: destroying it takes it out again.
  void put_menu_bar(GtkWidget* bar);

  // Listeners of window events (focus and close), run on the event-loop thread.
  void add_event_listener(std::function<void(WindowEvent)> listener);

  // Internal, for the App.
  void notify(WindowEvent e);
  // Listeners that the page registered through the event commands; a new document drops them.
  void listen(const std::string& event, int64_t handler_id);
  void unlisten(const std::string& event, int64_t handler_id);
  bool listens(const std::string& event) const;
  void drop_page_listeners() { listened_.clear(); }
  void set_fullscreen_state(bool on) { fullscreen_ = on; }
  // The toolkit has destroyed the window and its web view: forget both, keep nothing connected.
  void widgets_destroyed();
  // The window manager has applied a size: a size asked for earlier is no longer pending.
  void size_applied(int width, int height);
  bool is_fullscreen() const { return fullscreen_; }

 private:
  void widgets_destroyed_by_owner();

  App& app_;
  std::string label_;
  GtkWindow* window_ = nullptr;
  GtkBox* layout_ = nullptr;  // a menu bar, if any, above the web view
  WebKitWebView* web_view_ = nullptr;
  GObjectRef<WebKitUserContentManager> content_;
  std::vector<std::function<void(WindowEvent)>> listeners_;
  std::vector<std::pair<std::string, int64_t>> listened_;
  bool fullscreen_ = false;
  std::optional<std::pair<int, int>> pending_size_;  // asked for, not yet reported back
};

}  // namespace fw
