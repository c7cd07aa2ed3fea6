// Not built yet: these commands answer like unknown names.
#include "main/commands.h"

namespace vetmo {

void cmd_signin_mint(fw::PageCall& call) { call.resolver.reject(fw::not_found_text(call.command)); }
void cmd_signin_share(fw::PageCall& call) { call.resolver.reject(fw::not_found_text(call.command)); }
void cmd_signin_state(fw::PageCall& call) { call.resolver.reject(fw::not_found_text(call.command)); }
void cmd_signin_forget(fw::PageCall& call) { call.resolver.reject(fw::not_found_text(call.command)); }
void cmd_signin_forget_here(fw::PageCall& call) { call.resolver.reject(fw::not_found_text(call.command)); }

}  // namespace vetmo
