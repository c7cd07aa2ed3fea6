// Pieces shared by the owners of the core commands. Not part of the framework's public face:
// only core_*.cc include it. Event-loop thread only, like handle_core_command.
#pragma once

#include <string_view>

#include "framework/app.h"
#include "framework/page_call.h"
#include "framework/result.h"
#include "framework/window.h"

#include "resource_table.h"

namespace fw::core {

inline constexpr std::string_view kWindowNotFound = "window not found";

// Rejects the call; returns true so that a handler can `return reject(...)` once it answered.
inline bool reject(PageCall& call, std::string_view text) {
  call.resolver.reject(text);
  return true;
}

inline bool resolve(PageCall& call, const nlohmann::json& value) {
  call.resolver.resolve(value);
  return true;
}

// The window named by the optional `label` argument, else the caller's own window.
Result<Window*> target_window(App& app, const PageCall& call);

// The application's table of resources that pages hold by handle.
ResourceTable& resource_table(App& app);

// Per owner: answers `name` (the part after "OWNER.") and returns true, or returns false for a
// name the owner does not serve, leaving the call untouched.
bool handle_app_command(App& app, PageCall& call, std::string_view name);
bool handle_event_command(App& app, PageCall& call, std::string_view name);
bool handle_image_command(App& app, PageCall& call, std::string_view name);
bool handle_resources_command(App& app, PageCall& call, std::string_view name);
bool handle_path_command(App& app, PageCall& call, std::string_view name);
bool handle_webview_command(App& app, PageCall& call, std::string_view name);
bool handle_window_command(App& app, PageCall& call, std::string_view name);
bool handle_menu_command(App& app, PageCall& call, std::string_view name);

}  // namespace fw::core
