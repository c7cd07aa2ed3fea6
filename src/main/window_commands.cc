// Window control of the calling window, and further windows on the panel's host. Both run as
// spawned tasks: every window operation goes to the event loop and is waited for in turn.
#include <gtk/gtk.h>

#include <algorithm>
#include <future>
#include <optional>
#include <string>

#include "framework/address.h"
#include "framework/app.h"
#include "platform/hosts.h"
#include "scripts/page_scripts.h"

#include "main/commands.h"
#include "main/setup.h"
#include "main/window_rules.h"

namespace vetmo {

std::string extra_window_script() {
  return "window.__VQ_PANEL_URL=" + js_string_literal(kPanelUrl) + ";\n" +
         std::string(page_scripts::kText);
}

namespace {

void answer_status(fw::PageCall& call, const fw::Status& s) {
  if (s) {
    call.resolver.resolve(nullptr);
  } else {
    call.resolver.reject(s.error());
  }
}

}  // namespace

void cmd_window_ctl(fw::App& app, fw::PageCall& call) {
  auto label = fw::calling_window(call);
  if (!label) return call.resolver.reject(label.error());
  auto op = fw::arg<std::string>(call, "op");
  if (!op) return call.resolver.reject(op.error());
  auto width = fw::opt_arg<double>(call, "width");
  if (!width) return call.resolver.reject(width.error());
  auto height = fw::opt_arg<double>(call, "height");
  if (!height) return call.resolver.reject(height.error());

  fw::WindowRef win(app, *label);
  const std::string& name = *op;
  if (name == "size") {
    WindowSize size = window_ctl_size(*width, *height);
    // Leaving full screen and maximised state may fail on their own; only the size counts.
    (void)win.set_fullscreen(false);
    (void)win.unmaximize();
    fw::Status s = win.set_size(size.width, size.height);
    if (!s) return call.resolver.reject(s.error());
    (void)win.center();
    return call.resolver.resolve(nullptr);
  }
  if (name == "close") return answer_status(call, win.close());
  if (name == "front") {
    (void)win.show();
    return answer_status(call, win.focus());
  }
  if (name == "framed") return answer_status(call, win.set_decorations(true));
  if (name == "frameless") return answer_status(call, win.set_decorations(false));
  if (name == "maximize") return answer_status(call, win.maximize());
  if (name == "fullscreen") return answer_status(call, win.set_fullscreen(true));
  call.resolver.reject("vetmo_window_ctl: unknown op");
}

void cmd_open_window(fw::App& app, fw::PageCall& call) {
  auto caller = fw::calling_window(call);
  if (!caller) return call.resolver.reject(caller.error());
  auto url = fw::arg<std::string>(call, "url");
  if (!url) return call.resolver.reject(url.error());
  auto width = fw::opt_arg<double>(call, "width");
  if (!width) return call.resolver.reject(width.error());
  auto height = fw::opt_arg<double>(call, "height");
  if (!height) return call.resolver.reject(height.error());
  auto label_arg = fw::opt_arg<std::string>(call, "label");
  if (!label_arg) return call.resolver.reject(label_arg.error());
  auto title = fw::opt_arg<std::string>(call, "title");
  if (!title) return call.resolver.reject(title.error());

  auto panel = fw::parse_url(kPanelUrl);
  if (!panel) return call.resolver.reject("vetmo_open_window: no panel address");
  auto address = fw::parse_url(*url);
  if (!address) return call.resolver.reject("vetmo_open_window: bad address");
  if (address->scheme != "https" || address->host.empty() || address->host != panel->host) {
    return call.resolver.reject("vetmo_open_window: foreign host refused");
  }

  fw::WindowSpec desc;
  desc.label = open_window_label(*label_arg);
  desc.url = address->href();
  desc.title = title->value_or(std::string(kDefaultWindowTitle));
  WindowSize size = open_window_size(*width, *height);
  desc.width = size.width;
  desc.height = size.height;
  desc.init_script = extra_window_script();

  // Look-up and build are one job on the loop, so two calls with the same label cannot both
  // build a window.
  auto done = app.run_on_main([&app, desc = std::move(desc)]() -> fw::Status {
    if (fw::Window* existing = app.find_window(desc.label)) {
      (void)existing->show();
      (void)existing->focus();
      return {};
    }
    auto built = app.build_window(desc);
    if (!built) return fw::Error{built.error()};
    (void)(*built)->focus();
    return {};
  });
  try {
    answer_status(call, done.get());
  } catch (const std::future_error&) {
    call.resolver.reject("the event loop has ended");
  }
}

}  // namespace vetmo
