// The packaged assets, embedded at build time (context/CMakeLists.txt).
#pragma once

#include <string_view>

namespace vetmo::assets {

// The stub page, brotli-compressed.
extern const std::string_view kIndexHtmlBr;

}  // namespace vetmo::assets
