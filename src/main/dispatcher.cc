#include "main/dispatcher.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "framework/address.h"
#include "framework/runtime.h"
#include "platform/hosts.h"

#include "main/child_process.h"
#include "main/commands.h"
#include "main/setup.h"
#include "main/tts.h"
#include "signin/commands.h"

namespace vetmo {
namespace {

using Body = void (*)(fw::App& app, fw::PageCall& call);

// At once: on the loop, inside the dispatcher. Spawned: a task on the run time. Speech: on the
// speech worker, after the speech calls before it.
enum class Kind { at_once, spawned, speech };

struct Command {
  std::string_view name;
  Kind kind;
  Body body;
};

template <void (*F)(fw::PageCall&)>
void without_app(fw::App&, fw::PageCall& call) {
  F(call);
}

// In the order the names are compared within one length.
constexpr std::array kCommands = {
    Command{"tts_stop", Kind::speech, without_app<cmd_tts_stop>},
    Command{"tts_speak", Kind::speech, without_app<cmd_tts_speak>},
    Command{"tts_available", Kind::speech, without_app<cmd_tts_available>},
    Command{"vetmo_gate_open", Kind::at_once, cmd_gate},
    Command{"vetmo_gate_show", Kind::at_once, cmd_gate},
    Command{"vetmo_app_ready", Kind::at_once, cmd_app_ready},
    Command{"vetmo_window_ctl", Kind::spawned, cmd_window_ctl},
    Command{"vetmo_open_window", Kind::spawned, cmd_open_window},
    Command{"vetmo_signin_mint", Kind::spawned, cmd_signin_mint},
    Command{"vetmo_update_begin", Kind::at_once, cmd_update_begin},
    Command{"vetmo_update_chunk", Kind::at_once, cmd_update_chunk},
    Command{"vetmo_signin_share", Kind::spawned, cmd_signin_share},
    Command{"vetmo_signin_state", Kind::at_once, cmd_signin_state},
    Command{"vetmo_signin_forget", Kind::spawned, cmd_signin_forget},
    Command{"vetmo_update_install", Kind::at_once, cmd_update_install},
    Command{"vetmo_open_app_window", Kind::at_once, cmd_open_app_window},
    Command{"vetmo_signin_forget_here", Kind::spawned, cmd_signin_forget_here},
};

const Command* find_command(std::string_view name) {
  for (const Command& c : kCommands) {
    if (c.name.size() != name.size()) continue;
    if (std::memcmp(c.name.data(), name.data(), name.size()) == 0) return &c;
  }
  return nullptr;
}

}  // namespace

bool handle_invoke(fw::App& app, fw::PageCall& call) {
  const Command* c = find_command(call.command);
  if (c == nullptr) return false;
  Body body = c->body;
  switch (c->kind) {
    case Kind::at_once:
      body(app, call);
      break;
    case Kind::spawned: {
      auto task = std::make_shared<fw::PageCall>(std::move(call));
      fw::Runtime::shared().spawn([&app, task, body] { body(app, *task); });
      break;
    }
    case Kind::speech: {
      auto task = std::make_shared<fw::PageCall>(std::move(call));
      run_speech_work([&app, task, body] { body(app, *task); });
      break;
    }
  }
  return true;
}

bool is_own_page(fw::App& app, const fw::PageCall& call) {
  auto panel = fw::parse_url(kPanelUrl);
  if (!panel) return false;
  // The calling frame first, as the engine reports its origin: a frame from elsewhere, or a
  // document that has replaced the panel since, is not the panel's own page whatever the
  // window shows.
  if (call.origin.local) return false;
  auto caller = fw::parse_url(call.origin.url);
  if (!caller || caller->scheme != "https" || caller->host != panel->host) return false;
  auto address = fw::WindowRef(app, call.window_label).current_url();
  if (!address) return false;
  auto here = fw::parse_url(*address);
  if (!here || here->scheme != "https" || here->host != panel->host) return false;
  return call.window_label == kMainLabel;
}

void cmd_gate(fw::App& app, fw::PageCall& call) {
  auto label = fw::calling_window(call);
  if (!label) return call.resolver.reject(label.error());
  if (!is_own_page(app, call)) return call.resolver.reject("gate: not the application's own page");
  if (fw::Status s = fw::WindowRef(app, *label).show(); !s) return call.resolver.reject(s.error());
  call.resolver.resolve(nullptr);
}

void cmd_app_ready(fw::App& app, fw::PageCall& call) {
  auto label = fw::calling_window(call);
  if (!label) return call.resolver.reject(label.error());
  if (!is_own_page(app, call)) {
    return call.resolver.reject("ready: not the application's own page");
  }
  call.resolver.resolve(nullptr);
}

void cmd_open_app_window(fw::App&, fw::PageCall& call) {
  auto url = fw::arg<std::string>(call, "url");
  if (!url) return call.resolver.reject(url.error());
  auto panel = fw::parse_url(kPanelUrl);
  if (!panel) return call.resolver.reject("vetmo_open_app_window: no panel address");
  auto given = fw::parse_url(*url);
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
  if (auto s = spawn_detached({exe, given->href()}, ChildOutput::inherit); !s) {
    return call.resolver.reject(s.error());
  }
  call.resolver.resolve(nullptr);
}

}  // namespace vetmo
