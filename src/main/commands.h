// The bodies of the page commands, each answering its call through the resolver. Those that
// reach windows, the state registry or events are handed the application.
#pragma once

#include "framework/app.h"
#include "framework/page_call.h"

namespace vetmo {

// The speech commands run on the speech worker, in the order the page called them.
void cmd_tts_stop(fw::PageCall& call);
void cmd_tts_speak(fw::PageCall& call);
void cmd_tts_available(fw::PageCall& call);

void cmd_gate(fw::App& app, fw::PageCall& call);
void cmd_app_ready(fw::App& app, fw::PageCall& call);
void cmd_window_ctl(fw::App& app, fw::PageCall& call);
void cmd_open_window(fw::App& app, fw::PageCall& call);
void cmd_update_begin(fw::App& app, fw::PageCall& call);
void cmd_update_chunk(fw::App& app, fw::PageCall& call);
void cmd_update_install(fw::App& app, fw::PageCall& call);
void cmd_open_app_window(fw::App& app, fw::PageCall& call);

}  // namespace vetmo
