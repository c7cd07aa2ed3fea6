// Not built yet: these commands answer like unknown names.
#include "main/commands.h"

namespace vetmo {

void cmd_window_ctl(fw::PageCall& call) { call.resolver.reject(fw::not_found_text(call.command)); }
void cmd_open_window(fw::PageCall& call) { call.resolver.reject(fw::not_found_text(call.command)); }

}  // namespace vetmo
