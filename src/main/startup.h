// The program's entry and start-up, before the event loop takes over.
#pragma once

#include <string>
#include <vector>

#include "main/env.h"

namespace vetmo {

// Runs the start-up in its fixed order and the event loop; ends the process.
[[noreturn]] void shell_main(int argc, char** argv);

// Sets WEBKIT_DISABLE_DMABUF_RENDERER and WEBKIT_DISABLE_COMPOSITING_MODE to "1" where unset.
void apply_web_engine_defaults();

// The start address: the first real argument when it is an https address on the panel's host
// (kept exactly as typed), else the built-in panel address.
std::string choose_start_address(const std::vector<std::string>& args);

}  // namespace vetmo
