// The Persian-locale test used for the window title.
#pragma once

#include <string_view>

namespace signin {

// True when the language part of `locale` (before '-', '.', '@' or '_', ASCII-lower-cased,
// after trimming) is one of the Persian codes fa, fas, per, pes, prs.
bool is_persian_locale(std::string_view locale);

}  // namespace signin
