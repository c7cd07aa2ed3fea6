#include "core_commands.h"

#include "app.h"

namespace fw {

bool handle_core_command(App& app, PageCall& call) {
  const std::string& cmd = call.command;
  Window* w = app.find_window(call.window_label);
  if (cmd == "event.listen" || cmd == "event.unlisten") {
    auto event = arg<std::string>(call, "event");
    if (!event) {
      call.resolver.reject(event.error());
      return true;
    }
    auto id = arg<int64_t>(call, cmd == "event.listen" ? "handler" : "eventId");
    if (!id) {
      call.resolver.reject(id.error());
      return true;
    }
    if (w == nullptr) {
      call.resolver.reject(kNoWindowText);
      return true;
    }
    if (cmd == "event.listen") {
      w->listen(*event, *id);
      call.resolver.resolve(*id);
    } else {
      w->unlisten(*event, *id);
      call.resolver.resolve(nullptr);
    }
    return true;
  }
  if (cmd == "app.name") {
    call.resolver.resolve(app.context().config.product_name);
    return true;
  }
  if (cmd == "app.version") {
    call.resolver.resolve(app.context().config.version);
    return true;
  }
  return false;
}

}  // namespace fw
