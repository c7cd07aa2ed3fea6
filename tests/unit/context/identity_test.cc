// The application context's fixed values: identity, package, assets, icon, script list.
#include <gtest/gtest.h>

#include <regex>

#include "context/shell_context.h"
#include "platform/hosts.h"
#include "scripts/page_scripts.h"

namespace vetmo {
namespace {

// Builds the context on first use and then hands out a reference to the same const object, so
// tests can share it in any run order.
const fw::AppContext& ctx() {
  static const fw::AppContext c = build_app_context(build_asset_table());
  return c;
}

TEST(Identity, ConfigurationAndPackage) {
  const auto& c = ctx();
  EXPECT_EQ(c.config.product_name, "Vetmo-tesmira");
  EXPECT_EQ(c.config.version, "1.1.0");
  EXPECT_EQ(c.config.identifier, "io.vetmo.desktop.tesmira");
  EXPECT_EQ(c.config.bundle_icons.size(), 5u);
  EXPECT_TRUE(c.config.global_script_object);
  EXPECT_TRUE(c.config.windows.empty());
  EXPECT_FALSE(c.config.content_security_policy.has_value());
  EXPECT_EQ(c.config.packaging.rpm_release, "1");
  EXPECT_EQ(c.config.packaging.dmg.window_width, 660u);
  EXPECT_EQ(c.package.name, "Vetmo-tesmira");
  EXPECT_EQ(c.package.authors, "Vetmo");
  EXPECT_EQ(c.package.package_name, "vetmo_tesmira");
  EXPECT_EQ(c.package.description, "Vetmo desktop standalone \u2014 tesmira");
  // size() counts bytes, not characters: 25 before the dash, 3 for the dash in UTF-8, 8 after it,
  // which makes 36.
  EXPECT_EQ(c.package.description.size(), 36u);
  EXPECT_EQ(c.package.version, (fw::SemVer{1, 1, 0, "", ""}));
  EXPECT_EQ(c.global_api_script.size(), 1u);
  EXPECT_TRUE(c.acl.has_app_manifest);
  EXPECT_TRUE(c.acl.denied.empty());
}

TEST(SemVer, Parse) {
  struct Case {
    const char* text;
    std::optional<fw::SemVer> want;
  } cases[] = {
      {"1.1.0", fw::SemVer{1, 1, 0, "", ""}},
      {"10.20.30-rc.1+build.5", fw::SemVer{10, 20, 30, "rc.1", "build.5"}},
      {"1.2", std::nullopt},
      {"1.2.3.4", std::nullopt},
      {"01.2.3", std::nullopt},
      {"1.2.3-", std::nullopt},
      {"1.2.3+", std::nullopt},
      {"1.2.x", std::nullopt},
      {"", std::nullopt},
      {"1.2.3-a..b", std::nullopt},
  };
  // A text either parses whole or yields nullopt: three numbers without leading zeros, and no
  // empty piece after "-", "+" or between dots.
  for (const auto& c : cases) EXPECT_EQ(fw::SemVer::parse(c.text), c.want) << c.text;
}

TEST(Assets, OneEmptyStubPage) {
  const auto& a = ctx().assets;
  // Lookup takes the exact key: a missing leading slash, another case or a trailing slash each
  // give no asset.
  for (const char* absent : {"index.html", "/INDEX.HTML", "/", "", "/index.html/", "/index.htm"}) {
    EXPECT_FALSE(a.find(absent).has_value()) << absent;
  }
  auto stored = a.find("/index.html");
  ASSERT_TRUE(stored.has_value());
  auto page = a.read("/index.html");
  ASSERT_TRUE(page.has_value());
  // find gives the stored bytes and read the decoded page, so the smaller stored size shows that
  // the asset is held compressed.
  EXPECT_LT(stored->size(), page->size());
  // With start position 0, rfind can match only at the beginning, which makes this a prefix check.
  EXPECT_EQ(page->rfind("<!doctype html>", 0), 0u);
  EXPECT_NE(page->find("<body></body>"), std::string::npos);
  EXPECT_FALSE(fw::brotli_decode("not brotli at all").has_value());
}

TEST(Icon, ThirtyTwoSquareWithTransparentCorners) {
  const fw::Icon& icon = ctx().default_window_icon;
  ASSERT_EQ(icon.width, 32u);
  ASSERT_EQ(icon.height, 32u);
  // 32 * 32 pixels of 4 bytes. The loops below index up to byte 4095, so a wrong size has to end
  // the test here.
  ASSERT_EQ(icon.rgba.size(), 4096u);
  // Rows run top to bottom with alpha as the fourth byte: (31, 31) gives (31 * 32 + 31) * 4 + 3 =
  // 4095.
  auto alpha = [&](int x, int y) { return icon.rgba[(y * 32 + x) * 4 + 3]; };
  int transparent = 0, partial = 0, opaque = 0;
  for (int y = 0; y < 32; ++y) {
    for (int x = 0; x < 32; ++x) {
      int a = alpha(x, y);
      (a == 0 ? transparent : a == 255 ? opaque : partial)++;
    }
  }
  for (auto [x, y] : {std::pair{0, 0}, {31, 0}, {0, 31}, {31, 31}}) EXPECT_EQ(alpha(x, y), 0);
  // The three counts cover each pixel once: 24 + 48 + 952 = 1024.
  EXPECT_EQ(transparent, 24);
  EXPECT_EQ(partial, 48);
  EXPECT_EQ(opaque, 952);
  // The tube is white and its liquid magenta: both colours are on the tile.
  bool white = false, magenta = false;
  for (size_t i = 0; i < 4096; i += 4) {
    auto r = icon.rgba[i], g = icon.rgba[i + 1], b = icon.rgba[i + 2];
    white |= r > 240 && g > 240 && b > 240;
    magenta |= r > 180 && g < 80 && b > 120;
  }
  EXPECT_TRUE(white);
  EXPECT_TRUE(magenta);
}

TEST(PageScripts, BridgeUsesThePlatformDomain) {
  std::string text(page_scripts::kText);
  std::smatch m;
  // The match refers into text, so text must be a named string that outlives m.
  ASSERT_TRUE(std::regex_search(text, m, std::regex("var PLATFORM_DOMAIN = \"([^\"]*)\";")));
  EXPECT_EQ(m[1].str(), std::string(kPlatformDomain));
}

}  // namespace
}  // namespace vetmo
