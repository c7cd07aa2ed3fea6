// Not built yet: these commands answer like unknown names.
#include "main/commands.h"

namespace vetmo {

void cmd_tts_stop(fw::PageCall& call) { call.resolver.reject(fw::not_found_text(call.command)); }
void cmd_tts_speak(fw::PageCall& call) { call.resolver.reject(fw::not_found_text(call.command)); }
void cmd_tts_available(fw::PageCall& call) { call.resolver.reject(fw::not_found_text(call.command)); }

}  // namespace vetmo
