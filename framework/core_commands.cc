#include "core_commands.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "framework/app.h"
#include "framework/core_catalog.h"

#include "core_internal.h"

namespace fw {
namespace core {

Result<Window*> target_window(App& app, const PageCall& call) {
  auto label = opt_arg<std::string>(call, "label");
  if (!label) return Error{label.error()};
  const std::string& name = label->has_value() ? **label : call.window_label;
  if (name.empty()) return Error{std::string(kNoWindowText)};
  Window* w = app.find_window(name);
  if (w == nullptr) return Error{std::string(kWindowNotFound)};
  return w;
}

namespace {

// The framework's own release, which pages may read to adapt to what it offers.
constexpr std::string_view kFrameworkVersion = "1.0.0";

// Application-event listeners that pages registered, per window label. Linux raises none of the
// mobile application events they are for, so they are only kept, never called.
struct AppListeners {
  std::mutex mu;
  std::map<std::string, std::vector<std::pair<std::string, int64_t>>> by_window;
};

Result<std::string> event_name(const PageCall& call) {
  auto event = arg<std::string>(call, "event");
  if (!event) return event;
  if (event->empty()) return Error{invalid_args_text("event", call.command, "empty event name")};
  return event;
}

bool app_listener(App& app, PageCall& call, bool add) {
  auto event = event_name(call);
  if (!event) return reject(call, event.error());
  auto handler = arg<int64_t>(call, "handler");
  if (!handler) return reject(call, handler.error());
  auto label = calling_window(call);
  if (!label) return reject(call, label.error());
  app.state().manage<AppListeners>();
  auto* listeners = app.state().get<AppListeners>();
  std::lock_guard lock(listeners->mu);
  auto& list = listeners->by_window[*label];
  auto entry = std::make_pair(*event, *handler);
  if (add) {
    if (std::find(list.begin(), list.end(), entry) == list.end()) list.push_back(entry);
  } else {
    std::erase(list, entry);
  }
  return resolve(call, nullptr);
}

}  // namespace

bool handle_app_command(App& app, PageCall& call, std::string_view name) {
  const AppConfig& config = app.context().config;
  if (name == "name") return resolve(call, config.product_name);
  if (name == "version") return resolve(call, config.version);
  if (name == "identifier") return resolve(call, config.identifier);
  // A plain build is no installer package (deb, rpm, AppImage), so it has no bundle type.
  if (name == "bundle_type") return resolve(call, nullptr);
  if (name == "framework_version") return resolve(call, kFrameworkVersion);
  if (name == "supports_multiple_windows") return resolve(call, true);
  if (name == "register_listener") return app_listener(app, call, true);
  if (name == "remove_listener") return app_listener(app, call, false);
  return false;
}

bool handle_event_command(App& app, PageCall& call, std::string_view name) {
  if (name == "listen" || name == "unlisten") {
    // The page's __SHELL__.listen sends the handler id as `handler`; its stop function sends
    // it back as `eventId`.
    auto event = event_name(call);
    if (!event) return reject(call, event.error());
    const bool listen = name == "listen";
    auto id = arg<int64_t>(call, listen ? "handler" : "eventId");
    if (!id) return reject(call, id.error());
    Window* w = app.find_window(call.window_label);
    if (w == nullptr) return reject(call, kNoWindowText);
    if (listen) {
      w->listen(*event, *id);
      return resolve(call, *id);
    }
    w->unlisten(*event, *id);
    return resolve(call, nullptr);
  }
  if (name == "emit" || name == "emit_to") {
    auto event = event_name(call);
    if (!event) return reject(call, event.error());
    auto payload = opt_arg<nlohmann::json>(call, "payload");
    if (!payload) return reject(call, payload.error());
    const nlohmann::json value = payload->value_or(nullptr);
    std::optional<std::string> target;
    if (name == "emit_to") {
      auto t = opt_arg<std::string>(call, "target");
      if (!t) return reject(call, t.error());
      target = *t;
    }
    // Like every event, the emit is fire and forget: a target without listeners (or without
    // a window) simply receives nothing.
    if (target) {
      app.emit_to(*target, *event, value);
    } else {
      app.emit(*event, value);
    }
    return resolve(call, nullptr);
  }
  return false;
}

}  // namespace core

bool handle_core_command(App& app, PageCall& call) {
  // Only the default sets are served; the access check keeps every other core name away, and
  // this keeps it so should an application grant one anyway.
  const std::optional<CoreCommand> c = find_core_command(call.command);
  if (!c || !c->in_default_set) return false;
  const std::string_view owner = c->owner;
  const std::string_view name = c->name;
  if (owner == "app") return core::handle_app_command(app, call, name);
  if (owner == "event") return core::handle_event_command(app, call, name);
  if (owner == "image") return core::handle_image_command(app, call, name);
  if (owner == "resources") return core::handle_resources_command(app, call, name);
  if (owner == "path") return core::handle_path_command(app, call, name);
  if (owner == "webview") return core::handle_webview_command(app, call, name);
  if (owner == "window") return core::handle_window_command(app, call, name);
  if (owner == "menu") return core::handle_menu_command(app, call, name);
  // The application registers no tray facility: tray commands get the not-found text.
  return false;
}

}  // namespace fw
