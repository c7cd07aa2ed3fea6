#include "dispatcher.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string_view>

#include <hosts.h>
#include <runtime.h>

#include "main/child_process.h"
#include "main/commands.h"
#include "setup.h"
#include "url.h"

namespace vetmo {
namespace {

using Body = void (*)(fw::PageCall& call);

struct Command {
  std::string_view name;
  bool spawned;
  Body body;
};


// In the order the names are compared within one length.
constexpr std::array kCommands = {
    Command{"tts_stop", false, cmd_tts_stop},
    Command{"tts_speak", false, cmd_tts_speak},
    Command{"tts_available", false, cmd_tts_available},
    Command{"vetmo_gate_open", false, cmd_gate},
    Command{"vetmo_gate_show", false, cmd_gate},
    Command{"vetmo_app_ready", false, cmd_app_ready},
    Command{"vetmo_window_ctl", true, cmd_window_ctl},
    Command{"vetmo_open_window", true, cmd_open_window},
    Command{"vetmo_signin_mint", true, cmd_signin_mint},
    Command{"vetmo_update_begin", false, cmd_update_begin},
    Command{"vetmo_update_chunk", false, cmd_update_chunk},
    Command{"vetmo_signin_share", true, cmd_signin_share},
    Command{"vetmo_signin_state", false, cmd_signin_state},
    Command{"vetmo_signin_forget", true, cmd_signin_forget},
    Command{"vetmo_update_install", false, cmd_update_install},
    Command{"vetmo_open_app_window", false, cmd_open_app_window},
    Command{"vetmo_signin_forget_here", true, cmd_signin_forget_here},
};

const Command* find_command(std::string_view name) {
  for (const Command& c : kCommands) {
    if (c.name.size() != name.size()) continue;
    if (std::memcmp(c.name.data(), name.data(), name.size()) == 0) return &c;
  }
  return nullptr;
}

}  // namespace

bool handle_invoke(fw::PageCall& call) {
  const Command* c = find_command(call.command);
  if (c == nullptr) return false;
  if (c->spawned) {
    auto task = std::make_shared<fw::PageCall>(std::move(call));
    Body body = c->body;
    fw::Runtime::shared().spawn([task, body] { body(*task); });
  } else {
    c->body(call);
  }
  return true;
}

bool is_own_page(fw::App& app, const fw::PageCall& call) {
  auto panel = parse_absolute_url(kPanelUrl);
  if (!panel) return false;
  auto address = fw::WindowRef(app, call.window_label).current_url();
  if (!address) return false;
  auto here = parse_absolute_url(*address);
  if (!here || here->scheme != "https" || here->host != panel->host) return false;
  return call.window_label == kMainLabel;
}

void cmd_gate(fw::PageCall& call) {
  fw::App* app = fw::App::current();
  auto label = fw::calling_window(call);
  if (!label) return call.resolver.reject(label.error());
  if (!is_own_page(*app, call)) return call.resolver.reject("gate: not the application's own page");
  if (fw::Status s = fw::WindowRef(*app, *label).show(); !s) return call.resolver.reject(s.error());
  call.resolver.resolve(nullptr);
}

void cmd_app_ready(fw::PageCall& call) {
  fw::App* app = fw::App::current();
  auto label = fw::calling_window(call);
  if (!label) return call.resolver.reject(label.error());
  if (!is_own_page(*app, call)) {
    return call.resolver.reject("ready: not the application's own page");
  }
  call.resolver.resolve(nullptr);
}

void cmd_open_app_window(fw::PageCall& call) {
  auto url = fw::arg<std::string>(call, "url");
  if (!url) return call.resolver.reject(url.error());
  auto panel = parse_absolute_url(kPanelUrl);
  if (!panel) return call.resolver.reject("vetmo_open_app_window: no panel address");
  auto given = parse_absolute_url(*url);
  if (!given) return call.resolver.reject("bad address");
  if (given->scheme != "https" || given->host.empty() || given->host != panel->host) {
    return call.resolver.reject("foreign host refused");
  }
  char exe[4096];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n < 0) return call.resolver.reject(std::strerror(errno));
  exe[n] = '\0';
  // The normalised address is the second shell's only argument; no shell is involved. The
  // child is reaped when it ends, so none is left behind as a zombie.
  if (fw::Status s = spawn_detached({exe, given->href}, ChildOutput::inherit); !s) {
    return call.resolver.reject(s.error());
  }
  call.resolver.resolve(nullptr);
}

}  // namespace vetmo
