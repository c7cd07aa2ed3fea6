// The application context of the shell: identity, configuration, package details, icon,
// packaged assets and the access authority. Fixed data; building it reads nothing.
#pragma once

#include "framework/app_context.h"

namespace vetmo {

inline constexpr std::string_view kProductName = "Vetmo-tesmira";
inline constexpr std::string_view kVersionText = "1.1.0";
inline constexpr std::string_view kIdentifier = "io.vetmo.desktop.tesmira";
inline constexpr std::string_view kPackageName = "vetmo_tesmira";

// The packaged front end: the one stub page "/index.html", Brotli-compressed.
fw::AssetTable build_asset_table();

// Builds the whole context in one pass from constants. A fixed step that fails (a version or a
// pattern that does not compile) throws std::logic_error: the context thread then ends without
// a result.
fw::AppContext build_app_context(fw::AssetTable assets);

}  // namespace vetmo
