#include "framework/window.h"

#include <algorithm>
#include <span>
#include <string_view>
#include <tuple>
#include <vector>

#include "framework/app.h"
#include "framework/embedded_js.h"
#include "framework/glib_owned.h"

#include "asset_scheme.h"
#include "bridge_message.h"
#include "core_menu_gtk.h"

namespace fw {
namespace {

constexpr const char* kHandlerName = "shellBridge";

void add_script(WebKitUserContentManager* m, std::string_view text,
                WebKitUserContentInjectedFrames frames, const char* world) {
  std::string src(text);
  WebKitUserScript* s =
      world ? webkit_user_script_new_for_world(src.c_str(), frames,
                                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world,
                                               nullptr, nullptr)
            : webkit_user_script_new(src.c_str(), frames,
                                     WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(m, s);
  webkit_user_script_unref(s);
}

// Answers a bridge message once, on the event-loop thread, and holds the engine's reply and
// script context until then.
class PendingReply {
 public:
  PendingReply(WebKitScriptMessageReply* reply, JSCContext* ctx)
      : reply_(webkit_script_message_reply_ref(reply)), ctx_(GObjectRef<JSCContext>::ref(ctx)) {}
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;
  ~PendingReply() { release(); }

  void send(bool ok, const std::string& payload) {
    // A value arrives as JSON text already: it goes to the page as it is, read there once.
    std::string text = bridge_answer(id, ok, payload);
    g_autoptr(GBytes) bytes = g_bytes_new_static(text.data(), text.size());
    g_autoptr(JSCValue) v = jsc_value_new_string_from_bytes(ctx_.get(), bytes);
    webkit_script_message_reply_return_value(reply_, v);
    release();
  }

  // Lets go without a word to the engine: the process is ending and its objects go with it.
  void abandon() {
    reply_ = nullptr;
    (void)ctx_.release();
  }

  uint64_t id = 0;  // the page's number for the call, which the answer starts with

 private:
  void release() {
    if (reply_) webkit_script_message_reply_unref(reply_);
    reply_ = nullptr;
    ctx_.reset();
  }
  WebKitScriptMessageReply* reply_;
  GObjectRef<JSCContext> ctx_;
};

// The strings of one posted message, held as bytes, since a page's text may hold NUL
// characters.
class PostedStrings {
 public:
  PostedStrings() = default;
  PostedStrings(const PostedStrings&) = delete;
  PostedStrings& operator=(const PostedStrings&) = delete;
  ~PostedStrings() {
    for (GBytes* b : held_) g_bytes_unref(b);
  }

  // False when the message is neither a string nor an array of strings led by one; what could
  // be read is kept, so that the call's number is still found.
  bool read(JSCValue* value) {
    if (jsc_value_is_string(value)) return add(value);
    if (!jsc_value_is_array(value)) return false;
    g_autoptr(JSCValue) length = jsc_value_object_get_property(value, "length");
    int32_t n = jsc_value_to_int32(length);
    bool ok = n >= 1;
    for (int32_t i = 0; i < n; ++i) {
      g_autoptr(JSCValue) item = jsc_value_object_get_property_at_index(value, guint(i));
      ok = add(item) && ok;
      if (!ok && i == 0) break;
    }
    return ok;
  }

  std::string_view text() const { return views_.empty() ? std::string_view() : views_[0]; }
  std::span<const std::string_view> longs() const {
    return views_.empty() ? std::span<const std::string_view>()
                          : std::span<const std::string_view>(views_).subspan(1);
  }

 private:
  bool add(JSCValue* v) {
    if (!jsc_value_is_string(v)) return false;
    GBytes* b = jsc_value_to_string_as_bytes(v);
    gsize size = 0;
    const char* data = b ? static_cast<const char*>(g_bytes_get_data(b, &size)) : nullptr;
    if (b) held_.push_back(b);
    views_.emplace_back(data ? data : "", size);
    return true;
  }

  std::vector<GBytes*> held_;
  std::vector<std::string_view> views_;
};

gboolean on_bridge_message(WebKitUserContentManager*, JSCValue* value,
                           WebKitScriptMessageReply* reply, gpointer data) {
  auto* self = static_cast<Window*>(data);
  App* app = &self->app();
  auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value));
  // The resolver may answer from any thread; the reply itself is sent from the loop. When the
  // loop has ended there is nobody left to answer.
  Resolver resolver([app, pending](bool ok, std::string payload) {
    if (!app->post_to_main(
            [pending, ok, payload = std::move(payload)] { pending->send(ok, payload); })) {
      pending->abandon();
    }
  });

  // The call's text, or an array of it and the long strings posted beside it.
  PostedStrings posted;
  bool whole = posted.read(value);
  auto msg = read_bridge_message(posted.text(), pending->id, posted.longs());
  if (msg && !whole) msg = Error{std::string(kMalformedText)};
  if (!msg) {
    resolver.reject(msg.error());
    return TRUE;
  }

  PageCall call;
  call.command = std::move(msg->command);
  call.args = std::move(msg->args);
  call.raw_body = std::move(msg->raw_body);
  call.window_label = self->label();
  call.webview_label = self->label();
  call.origin.local = msg->origin == kLocalOrigin;
  call.origin.url = std::move(msg->origin);
  call.top_frame = msg->top_frame;
  call.resolver = std::move(resolver);
  app->dispatch(std::move(call));
  return TRUE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent ev, gpointer data) {
  if (ev == WEBKIT_LOAD_COMMITTED) static_cast<Window*>(data)->drop_page_listeners();
}

gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
  static_cast<Window*>(data)->notify(WindowEvent::kFocusGained);
  return FALSE;
}

gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
  static_cast<Window*>(data)->notify(WindowEvent::kFocusLost);
  return FALSE;
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  static_cast<Window*>(data)->notify(WindowEvent::kCloseRequested);
  return FALSE;
}

void on_destroy(GtkWidget*, gpointer data) {
  auto* self = static_cast<Window*>(data);
  self->notify(WindowEvent::kDestroyed);
  // GTK frees the window and its web view right after this signal; the Window itself goes later.
  self->widgets_destroyed();
  self->app().forget_window(self);
}

gboolean on_configure(GtkWidget* widget, GdkEventConfigure*, gpointer data) {
  int w = 0, h = 0;
  gtk_window_get_size(GTK_WINDOW(widget), &w, &h);
  static_cast<Window*>(data)->size_applied(w, h);
  return FALSE;
}

gboolean on_window_state(GtkWidget*, GdkEventWindowState* ev, gpointer data) {
  static_cast<Window*>(data)->set_fullscreen_state(
      (ev->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0);
  return FALSE;
}

}  // namespace

Window::Window(App& app, const WindowSpec& desc) : app_(app), label_(desc.label) {
  content_ = GObjectRef<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
  // The bridge world first, so that it listens before the page world can call.
  add_script(content_.get(), js::kBridgeWorld, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
             js::kBridgeWorldName);
  for (std::string_view s : app.context().global_api_script) {
    add_script(content_.get(), s, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES, nullptr);
  }
  if (desc.init_script) {
    add_script(content_.get(), *desc.init_script, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, nullptr);
  }
  webkit_user_content_manager_register_script_message_handler_with_reply(
      content_.get(), kHandlerName, js::kBridgeWorldName);
  g_signal_connect(content_.get(), "script-message-with-reply-received::shellBridge",
                   G_CALLBACK(on_bridge_message), this);

  window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(window_, desc.title.c_str());
  gtk_window_set_default_size(window_, int(desc.width + 0.5), int(desc.height + 0.5));
  if (desc.min_size) {
    GdkGeometry geom{};
    geom.min_width = int(desc.min_size->first);
    geom.min_height = int(desc.min_size->second);
    gtk_window_set_geometry_hints(window_, nullptr, &geom, GDK_HINT_MIN_SIZE);
  }
  web_view_ = WEBKIT_WEB_VIEW(webkit_web_view_new_with_user_content_manager(content_.get()));
  layout_ = GTK_BOX(gtk_box_new(GTK_ORIENTATION_VERTICAL, 0));
  gtk_box_pack_end(layout_, GTK_WIDGET(web_view_), TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(layout_));
  gtk_widget_show(GTK_WIDGET(layout_));

  g_signal_connect(web_view_, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(window_, "focus-in-event", G_CALLBACK(on_focus_in), this);
  g_signal_connect(window_, "focus-out-event", G_CALLBACK(on_focus_out), this);
  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
  g_signal_connect(window_, "window-state-event", G_CALLBACK(on_window_state), this);
  g_signal_connect(window_, "configure-event", G_CALLBACK(on_configure), this);

  if (desc.maximized) gtk_window_maximize(window_);
  std::string url = desc.app_page ? local_page_url(*desc.app_page) : desc.url;
  webkit_web_view_load_uri(web_view_, url.c_str());
  gtk_widget_show(GTK_WIDGET(web_view_));
  menu_gtk::window_opened(app, *this);
  if (desc.visible) gtk_widget_show(GTK_WIDGET(window_));
}

Window::~Window() {
  if (content_) {
    g_signal_handlers_disconnect_by_data(content_.get(), this);
    webkit_user_content_manager_unregister_script_message_handler_in_world(
        content_.get(), kHandlerName, js::kBridgeWorldName);
  }
  if (window_) {
    // Still alive: the application drops it without a close.
    widgets_destroyed_by_owner();
  }
}

void Window::widgets_destroyed() {
  g_signal_handlers_disconnect_by_data(web_view_, this);
  g_signal_handlers_disconnect_by_data(window_, this);
  web_view_ = nullptr;
  layout_ = nullptr;
  window_ = nullptr;
}

void Window::widgets_destroyed_by_owner() {
  GtkWidget* w = GTK_WIDGET(window_);
  widgets_destroyed();
  gtk_widget_destroy(w);
}

Status Window::show() {
  app_.check_loop_thread("Window::show");
  gtk_widget_show(GTK_WIDGET(window_));
  return {};
}

Status Window::focus() {
  app_.check_loop_thread("Window::focus");
  gtk_window_present_with_time(window_, GDK_CURRENT_TIME);
  gtk_widget_grab_focus(GTK_WIDGET(web_view_));
  return {};
}

Status Window::close() {
  app_.check_loop_thread("Window::close");
  gtk_window_close(window_);
  return {};
}

Status Window::set_decorations(bool on) {
  app_.check_loop_thread("Window::set_decorations");
  gtk_window_set_decorated(window_, on);
  return {};
}

Status Window::maximize() {
  app_.check_loop_thread("Window::maximize");
  gtk_window_maximize(window_);
  return {};
}

Status Window::unmaximize() {
  app_.check_loop_thread("Window::unmaximize");
  gtk_window_unmaximize(window_);
  return {};
}

Status Window::set_fullscreen(bool on) {
  app_.check_loop_thread("Window::set_fullscreen");
  if (on) {
    gtk_window_fullscreen(window_);
  } else {
    gtk_window_unfullscreen(window_);
  }
  return {};
}

Status Window::set_size(double width, double height) {
  app_.check_loop_thread("Window::set_size");
  if (!(width >= 1 && height >= 1)) return Error{"invalid window size"};
  pending_size_ = std::make_pair(int(width + 0.5), int(height + 0.5));
  gtk_window_resize(window_, pending_size_->first, pending_size_->second);
  return {};
}

Status Window::center() {
  app_.check_loop_thread("Window::center");
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window_));
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
  GdkMonitor* mon = gdk ? gdk_display_get_monitor_at_window(display, gdk)
                        : gdk_display_get_primary_monitor(display);
  if (mon == nullptr) mon = gdk_display_get_monitor(display, 0);
  if (mon == nullptr) return Error{"no monitor to centre the window on"};
  GdkRectangle area;
  gdk_monitor_get_workarea(mon, &area);
  // Right after a resize GTK still reports the old size: centre for the size asked for.
  int w = 0, h = 0;
  if (pending_size_) {
    std::tie(w, h) = *pending_size_;
  } else {
    gtk_window_get_size(window_, &w, &h);
  }
  gtk_window_move(window_, area.x + std::max(0, (area.width - w) / 2),
                  area.y + std::max(0, (area.height - h) / 2));
  return {};
}

std::optional<std::string> Window::current_url() const {
  app_.check_loop_thread("Window::current_url");
  const char* uri = webkit_web_view_get_uri(web_view_);
  if (uri == nullptr) return std::nullopt;
  return std::string(uri);
}

Status Window::navigate(const std::string& url) {
  app_.check_loop_thread("Window::navigate");
  webkit_web_view_load_uri(web_view_, url.c_str());
  return {};
}

Status Window::clear_browsing_data() {
  app_.check_loop_thread("Window::clear_browsing_data");
  WebKitWebsiteDataManager* m = webkit_web_view_get_website_data_manager(web_view_);
  webkit_website_data_manager_clear(m, WEBKIT_WEBSITE_DATA_ALL, 0, nullptr, nullptr, nullptr);
  return {};
}

Status Window::clear_browsing_data_then_navigate(const std::string& url) {
  app_.check_loop_thread("Window::clear_browsing_data_then_navigate");
  WebKitWebsiteDataManager* m = webkit_web_view_get_website_data_manager(web_view_);
  struct Then {
    App* app;
    std::string label;
    std::string url;
  };
  webkit_website_data_manager_clear(
      m, WEBKIT_WEBSITE_DATA_ALL, 0, nullptr,
      [](GObject* src, GAsyncResult* res, gpointer data) {
        auto then = take_from_glib<Then>(data);
        webkit_website_data_manager_clear_finish(WEBKIT_WEBSITE_DATA_MANAGER(src), res, nullptr);
        // The window may have closed while the data was cleared.
        if (Window* w = then->app->find_window(then->label)) w->navigate(then->url);
      },
      give_to_glib(std::make_unique<Then>(Then{&app_, label_, url})));
  return {};
}

void Window::size_applied(int width, int height) {
  if (pending_size_ && *pending_size_ == std::make_pair(width, height)) pending_size_.reset();
}

void Window::put_menu_bar(GtkWidget* bar) {
  gtk_box_pack_start(layout_, bar, FALSE, FALSE, 0);
  gtk_box_reorder_child(layout_, bar, 0);
  gtk_widget_show(bar);
}

void Window::add_event_listener(std::function<void(WindowEvent)> listener) {
  listeners_.push_back(std::move(listener));
}

void Window::notify(WindowEvent e) {
  for (auto& l : listeners_) l(e);
}

void Window::listen(const std::string& event, int64_t handler_id) {
  listened_.emplace_back(event, handler_id);
}

void Window::unlisten(const std::string& event, int64_t handler_id) {
  std::erase(listened_, std::make_pair(event, handler_id));
}

bool Window::listens(const std::string& event) const {
  return std::any_of(listened_.begin(), listened_.end(),
                     [&](const auto& l) { return l.first == event; });
}

}  // namespace fw
