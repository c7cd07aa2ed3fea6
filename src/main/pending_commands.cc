// Commands whose bodies are not built yet answer like unknown names.
#include "commands.h"

namespace vetmo {
namespace {
void not_yet(fw::PageCall& call) { call.resolver.reject(fw::not_found_text(call.command)); }
}  // namespace

void cmd_tts_stop(fw::PageCall& call) { not_yet(call); }
void cmd_tts_speak(fw::PageCall& call) { not_yet(call); }
void cmd_tts_available(fw::PageCall& call) { not_yet(call); }
void cmd_window_ctl(fw::PageCall& call) { not_yet(call); }
void cmd_open_window(fw::PageCall& call) { not_yet(call); }
void cmd_update_begin(fw::PageCall& call) { not_yet(call); }
void cmd_update_chunk(fw::PageCall& call) { not_yet(call); }
void cmd_update_install(fw::PageCall& call) { not_yet(call); }
void cmd_signin_mint(fw::PageCall& call) { not_yet(call); }
void cmd_signin_share(fw::PageCall& call) { not_yet(call); }
void cmd_signin_state(fw::PageCall& call) { not_yet(call); }
void cmd_signin_forget(fw::PageCall& call) { not_yet(call); }
void cmd_signin_forget_here(fw::PageCall& call) { not_yet(call); }

}  // namespace vetmo
