// The page scripts that every window of the shell injects after its globals line.
#pragma once

#include <string_view>

namespace vetmo::page_scripts {

// The desktop bridge, two line feeds, and the launcher scope guard, as one text.
extern const std::string_view kText;

}  // namespace vetmo::page_scripts
