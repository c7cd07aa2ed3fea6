/*
 * Fills an AppContext from compile-time constants; the asset table is built separately and handed
 * in, so the context takes it over by move.
 */
#include "context/shell_context.h"

#include <stdexcept>
#include <string>

#include "framework/embedded_js.h"

#include "acl_data.h"
#include "embedded_assets.h"
#include "icon.h"

namespace vetmo {

fw::AssetTable build_asset_table() {
  fw::AssetTable t;
  t.add("/index.html", assets::kIndexHtmlBr);
  return t;
}

fw::AppContext build_app_context(fw::AssetTable assets) {
  fw::AppContext ctx;

  fw::AppConfig& c = ctx.config;
  c.product_name = std::string(kProductName);
  c.version = std::string(kVersionText);
  c.identifier = std::string(kIdentifier);
  c.frontend_dist = "../dist-stub";
  c.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                    "icons/icon.png", "icons/icon.ico"};
  c.global_script_object = true;

  fw::PackageDetails& p = ctx.package;
  p.name = std::string(kProductName);
  auto version = fw::SemVer::parse(std::string(kVersionText));
  if (!version) throw std::logic_error("the package version is not a semantic version");
  p.version = *version;
  p.authors = "Vetmo";
  p.description = "Vetmo desktop standalone \u2014 tesmira";
  p.package_name = std::string(kPackageName);

  ctx.acl.grants = build_grant_table();
  // With this set, AccessAuthority::admits holds even local pages to the grants for the
  // application's own commands; if false, they could call any non-core command that is not denied.
  ctx.acl.has_app_manifest = true;

  // App::run skips an icon whose byte count is not width * height * 4, here 32 * 32 * 4 = 4096.
  ctx.default_window_icon = fw::Icon{kIconRgba, kIconSize, kIconSize};
  ctx.assets = std::move(assets);
  // Depends on the flag set in the config above, so that must come first.
  if (c.global_script_object) ctx.global_api_script.push_back(fw::js::kShellApi);
  return ctx;
}

}  // namespace vetmo
