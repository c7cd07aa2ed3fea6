// The platform's hosts: the one place that names them. The page scripts carry the same domain,
// and a unit test keeps the two equal.
#pragma once

#include <string_view>

namespace vetmo {

inline constexpr std::string_view kPlatformDomain = "vetmo.ir";
inline constexpr std::string_view kWebAppHost = "app.vetmo.ir";
inline constexpr std::string_view kNamedSubHost = "www.vetmo.ir";
inline constexpr std::string_view kWebAppOrigin = "https://app.vetmo.ir";
inline constexpr std::string_view kPanelUrl =
    "https://app.vetmo.ir/app/tesmira?standalone=1&sv=1.1.0.13";

}  // namespace vetmo
