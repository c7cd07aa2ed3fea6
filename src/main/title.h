// The main window's title: the panel's Persian name for a Persian message language, else its
// English name.
#pragma once

#include <string>
#include <string_view>

#include "main/env.h"

namespace vetmo {

inline constexpr std::string_view kTitleEnglish = "Tesmira";
inline constexpr std::string_view kTitlePersian = "\u062a\u0633\u0645\u06cc\u0631\u0627";

std::string localized_app_title(const EnvReader& env = process_env_text);

}  // namespace vetmo
