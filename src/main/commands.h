// The bodies of the page commands, each answering its call through the resolver.
#pragma once

#include <page_call.h>

namespace vetmo {

void cmd_tts_stop(fw::PageCall& call);
void cmd_tts_speak(fw::PageCall& call);
void cmd_tts_available(fw::PageCall& call);
void cmd_gate(fw::PageCall& call);
void cmd_app_ready(fw::PageCall& call);
void cmd_window_ctl(fw::PageCall& call);
void cmd_open_window(fw::PageCall& call);
void cmd_update_begin(fw::PageCall& call);
void cmd_update_chunk(fw::PageCall& call);
void cmd_update_install(fw::PageCall& call);
void cmd_open_app_window(fw::PageCall& call);
void cmd_signin_mint(fw::PageCall& call);
void cmd_signin_share(fw::PageCall& call);
void cmd_signin_state(fw::PageCall& call);
void cmd_signin_forget(fw::PageCall& call);
void cmd_signin_forget_here(fw::PageCall& call);

}  // namespace vetmo
