// Small text helpers shared by the sign-in modules.
#pragma once

#include <string_view>

namespace signin {

// Trims Unicode white space (the White_Space property, in UTF-8) from both ends.
std::string_view trim_unicode_space(std::string_view s);

// True when `s` is well-formed UTF-8: no overlong forms, surrogates or values past U+10FFFF.
bool is_utf8(std::string_view s);

}  // namespace signin
