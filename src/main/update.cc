// Not built yet: these commands answer like unknown names.
#include "main/commands.h"

namespace vetmo {

void cmd_update_begin(fw::PageCall& call) { call.resolver.reject(fw::not_found_text(call.command)); }
void cmd_update_chunk(fw::PageCall& call) { call.resolver.reject(fw::not_found_text(call.command)); }
void cmd_update_install(fw::PageCall& call) { call.resolver.reject(fw::not_found_text(call.command)); }

}  // namespace vetmo
