#include "framework/app.h"

#include <gtk/gtk.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>

#include "framework/address.h"
#include "framework/embedded_js.h"
#include "framework/glib_owned.h"

#include "asset_scheme.h"
#include "core_commands.h"

namespace fw {
namespace {

std::atomic<App*> g_current{nullptr};

}  // namespace

struct App::Impl {
  std::mutex mu;
  // Work is taken from construction until the loop ends (or run() fails before it starts).
  bool accepting = true;
  std::deque<std::function<void()>> queue;  // in the order posted
  GSource* wake = nullptr;                  // set while a run of the queue is pending
  int exit_code = 0;
  std::map<std::string, std::unique_ptr<Window>, std::less<>> windows;
  GObjectRef<GdkPixbuf> icon;
  AdmissionCache admissions;  // over context_.acl, which is fixed once the app is made
};

App::App(AppContext context, InvokeHandler handler, SetupHook setup)
    : context_(std::move(context)),
      handler_(std::move(handler)),
      setup_(std::move(setup)),
      loop_thread_(std::this_thread::get_id()),
      impl_(std::make_unique<Impl>()) {
  g_current.store(this);
}

App::~App() {
  stop_taking_work();
  impl_->windows.clear();
  impl_->icon.reset();
  g_current.store(nullptr);
}

App* App::current() { return g_current.load(); }

void App::loop_thread_fault(const char* what) {
  std::fprintf(stderr, "fatal: %s called off the event-loop thread\n", what);
  std::fflush(stderr);
  std::abort();
}

Result<int> App::run(int argc, char** argv) {
  loop_thread_ = std::this_thread::get_id();
  // Windows carry the identifier as their WM_CLASS (and Wayland app id), which is also the
  // name of the installed desktop entry: the desktop groups them with it. The class is set
  // after start-up, which otherwise makes its own from the program name.
  const std::string& id = context_.config.identifier;
  if (!id.empty()) g_set_prgname(id.c_str());
  if (!gtk_init_check(&argc, &argv)) {
    stop_taking_work();
    const char* d = g_getenv("DISPLAY");
    return Error{std::string("cannot open display: ") + (d ? d : "")};
  }
  if (!id.empty()) gdk_set_program_class(id.c_str());

  const Icon& icon = context_.default_window_icon;
  if (icon.width > 0 && icon.rgba.size() == size_t(icon.width) * icon.height * 4) {
    impl_->icon = GObjectRef<GdkPixbuf>::adopt(
        gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, int(icon.width),
                                 int(icon.height), int(icon.width * 4), nullptr, nullptr));
    gtk_window_set_default_icon(impl_->icon.get());
  }
  register_asset_scheme(webkit_web_context_get_default(), context_.assets);

  if (setup_) {
    Status s = setup_(*this);
    if (!s) {
      stop_taking_work();
      return Error{s.error()};
    }
  }
  gtk_main();
  stop_taking_work();
  std::lock_guard lock(impl_->mu);
  return impl_->exit_code;
}

void App::stop_taking_work() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(impl_->mu);
    impl_->accepting = false;
    dropped.swap(impl_->queue);
    if (impl_->wake) {
      g_source_destroy(impl_->wake);
      g_source_unref(impl_->wake);
      impl_->wake = nullptr;
    }
  }
  // Dropped outside the lock: a job's captures may post (and be refused) as they go, and a
  // dropped run_on_main task breaks its future, so no waiter is left hanging.
  dropped.clear();
}

int App::run_queued(void* data) {
  auto* app = static_cast<App*>(data);
  std::deque<std::function<void()>> jobs;
  {
    std::lock_guard lock(app->impl_->mu);
    jobs.swap(app->impl_->queue);
    if (app->impl_->wake) g_source_unref(app->impl_->wake);
    app->impl_->wake = nullptr;
  }
  for (auto& job : jobs) job();
  return G_SOURCE_REMOVE;
}

bool App::post_to_main(std::function<void()> job) {
  GMainContext* ctx = g_main_context_default();
  {
    std::lock_guard lock(impl_->mu);
    if (!impl_->accepting) return false;
    // GLib's own invoke would also run the job at once on a thread that merely could take the
    // context, as any thread can while the set-up hook runs: only the loop's runner may.
    if (!g_main_context_is_owner(ctx)) {
      impl_->queue.push_back(std::move(job));
      if (impl_->wake == nullptr) {
        impl_->wake = g_idle_source_new();
        g_source_set_priority(impl_->wake, G_PRIORITY_DEFAULT);
        g_source_set_callback(impl_->wake, run_queued, this, nullptr);
        g_source_attach(impl_->wake, ctx);
      }
      return true;
    }
  }
  // Not under the lock: the job may post again.
  job();
  return true;
}

bool App::request_exit(int code) {
  return post_to_main([this, code] {
    {
      std::lock_guard lock(impl_->mu);
      impl_->exit_code = code;
      impl_->accepting = false;
    }
    gtk_main_quit();
  });
}

Result<Window*> App::build_window(const WindowSpec& desc) {
  check_loop_thread("App::build_window");
  if (desc.label.empty()) return Error{"a window needs a label"};
  if (impl_->windows.count(desc.label)) {
    return Error{"a window with the label `" + desc.label + "` already exists"};
  }
  auto w = std::make_unique<Window>(*this, desc);
  Window* raw = w.get();
  impl_->windows.emplace(desc.label, std::move(w));
  return raw;
}

Window* App::find_window(std::string_view label) {
  check_loop_thread("App::find_window");
  auto it = impl_->windows.find(label);
  return it == impl_->windows.end() ? nullptr : it->second.get();
}

std::vector<Window*> App::windows() {
  check_loop_thread("App::windows");
  std::vector<Window*> out;
  for (auto& [k, w] : impl_->windows) out.push_back(w.get());
  return out;
}

void App::forget_window(Window* w) {
  check_loop_thread("App::forget_window");
  auto it = impl_->windows.find(w->label());
  if (it == impl_->windows.end() || it->second.get() != w) return;
  // Deleting the window from inside its own destroy signal is unsafe: do it from the loop.
  gpointer owned = give_to_glib(std::move(it->second));
  impl_->windows.erase(it);
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        take_from_glib<Window>(p);
        return G_SOURCE_REMOVE;
      },
      owned, nullptr);
  if (impl_->windows.empty()) request_exit(0);
}

namespace {

std::string event_script(std::string_view event, const nlohmann::json& payload) {
  nlohmann::json msg = {{"event", event}, {"payload", payload}};
  nlohmann::json text = msg.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return "window.__shellDeliver && window.__shellDeliver(" +
         text.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace) + ");";
}

void deliver(Window* w, const std::string& event, const std::string& script) {
  if (!w->listens(event)) return;
  webkit_web_view_evaluate_javascript(w->web_view(), script.c_str(), -1, js::kBridgeWorldName,
                                      nullptr, nullptr, nullptr, nullptr);
}

}  // namespace

void App::emit(std::string_view event, const nlohmann::json& payload) {
  std::string ev(event);
  std::string script = event_script(event, payload);
  post_to_main([this, ev, script] {
    for (Window* w : windows()) deliver(w, ev, script);
  });
}

void App::emit_to(std::string_view label, std::string_view event, const nlohmann::json& payload) {
  std::string ev(event), lb(label);
  std::string script = event_script(event, payload);
  post_to_main([this, ev, lb, script] {
    if (Window* w = find_window(lb)) deliver(w, ev, script);
  });
}

namespace {

// A sub-frame may call only when it shares the top document's origin: an admitted page must
// not lend its window to a frame from elsewhere. Both sides are read by the one address reader,
// so "https://app.example/top?x=100%" and its frame "https://app.example" are one origin.
bool frame_may_call(App& app, const PageCall& call) {
  if (call.top_frame) return true;
  Window* w = app.find_window(call.window_label);
  if (w == nullptr || w->web_view() == nullptr) return false;
  const char* top_uri = webkit_web_view_get_uri(w->web_view());
  if (top_uri == nullptr) return false;
  auto top = parse_url(top_uri);
  auto frame = parse_url(call.origin.url);
  return top && frame && same_origin(*top, *frame);
}

}  // namespace

void App::dispatch(PageCall call) {
  check_loop_thread("App::dispatch");
  if (!frame_may_call(*this, call) ||
      !impl_->admissions.admits(context_.acl, call.command, call.window_label, call.webview_label,
                                call.origin)) {
    call.resolver.reject(acl_refusal_text(call.command));
    return;
  }
  if (call.command.find('.') != std::string::npos) {
    if (handle_core_command(*this, call)) return;
  } else if (handler_ && handler_(*this, call)) {
    return;
  }
  call.resolver.reject(not_found_text(call.command));
}

// WindowRef: every operation is a job on the loop that looks the window up by label.
Status WindowRef::on_window(std::function<Status(Window&)> op) const {
  App* app = app_;
  std::string label = label_;
  auto job = [app, label, op = std::move(op)]() -> Status {
    Window* w = app->find_window(label);
    if (w == nullptr) return Error{"window not found"};
    return op(*w);
  };
  // The loop's own thread owns the window already; before the loop runs (in the set-up hook)
  // waiting for a queued job there would wait for ever.
  if (app->on_loop_thread()) return job();
  auto fut = app->run_on_main(std::move(job));
  try {
    return fut.get();
  } catch (const std::future_error&) {
    return Error{"the event loop has ended"};
  }
}

Status WindowRef::show() const {
  return on_window([](Window& w) { return w.show(); });
}
Status WindowRef::focus() const {
  return on_window([](Window& w) { return w.focus(); });
}
Status WindowRef::close() const {
  return on_window([](Window& w) { return w.close(); });
}
Status WindowRef::set_decorations(bool on) const {
  return on_window([on](Window& w) { return w.set_decorations(on); });
}
Status WindowRef::maximize() const {
  return on_window([](Window& w) { return w.maximize(); });
}
Status WindowRef::unmaximize() const {
  return on_window([](Window& w) { return w.unmaximize(); });
}
Status WindowRef::set_fullscreen(bool on) const {
  return on_window([on](Window& w) { return w.set_fullscreen(on); });
}
Status WindowRef::set_size(double width, double height) const {
  return on_window([width, height](Window& w) { return w.set_size(width, height); });
}
Status WindowRef::center() const {
  return on_window([](Window& w) { return w.center(); });
}
Status WindowRef::navigate(const std::string& url) const {
  return on_window([url](Window& w) { return w.navigate(url); });
}
Status WindowRef::clear_browsing_data() const {
  return on_window([](Window& w) { return w.clear_browsing_data(); });
}
Status WindowRef::clear_browsing_data_then_navigate(const std::string& url) const {
  return on_window([url](Window& w) { return w.clear_browsing_data_then_navigate(url); });
}
bool WindowRef::exists() const {
  return on_window([](Window&) { return Status(); }).ok();
}

Result<std::string> WindowRef::current_url() const {
  std::string out;
  Status s = on_window([&out](Window& w) -> Status {
    auto u = w.current_url();
    if (!u) return Error{"the web view has no address"};
    out = *u;
    return {};
  });
  if (!s) return Error{s.error()};
  return out;
}

}  // namespace fw
