// The bodies of the sign-in page commands, each answering its call through the resolver.
#pragma once

#include "framework/app.h"
#include "framework/page_call.h"

namespace vetmo {

void cmd_signin_mint(fw::App& app, fw::PageCall& call);
void cmd_signin_share(fw::App& app, fw::PageCall& call);
void cmd_signin_state(fw::App& app, fw::PageCall& call);
void cmd_signin_forget(fw::App& app, fw::PageCall& call);
void cmd_signin_forget_here(fw::App& app, fw::PageCall& call);

}  // namespace vetmo
