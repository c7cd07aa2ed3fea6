// The application's local origin: a custom URI scheme that serves the packaged assets.
#pragma once

#include <string>
#include <string_view>

#include <webkit2/webkit2.h>

#include "framework/app_context.h"

namespace fw {

inline constexpr std::string_view kLocalScheme = "shell";
inline constexpr std::string_view kLocalOrigin = "shell://localhost";

// The address of a packaged page, e.g. "index.html" -> "shell://localhost/index.html".
std::string local_page_url(std::string_view page);

// Registers the scheme on `ctx`, serving `assets` (which must outlive the context).
void register_asset_scheme(WebKitWebContext* ctx, const AssetTable& assets);

}  // namespace fw
