// The application set-up: runs once on the event loop before any window is shown.
#pragma once

#include <string>
#include <string_view>

#include "framework/app.h"

#include "main/env.h"

namespace vetmo {

inline constexpr std::string_view kMainLabel = "main";

// The language code from LC_ALL, LC_MESSAGES, LANG: the first whose part before '_', '.', '-'
// or '@', lower-cased, is exactly two bytes; else empty.
std::string boot_language(const EnvReader& env = process_env_text);

// `text` as a double-quoted script string literal.
std::string js_string_literal(std::string_view text);

// The main window's injected script: the globals line, then the stored page scripts.
std::string main_window_script(std::string_view start_address, std::string_view boot_lang);

// The set-up hook holding the window title and the start address.
fw::App::SetupHook make_setup(std::string title, std::string start_address);

}  // namespace vetmo
