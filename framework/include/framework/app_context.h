// The fixed description of an application that the framework is built from.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "framework/acl.h"

namespace fw {

struct SemVer {
  uint64_t major = 0;
  uint64_t minor = 0;
  uint64_t patch = 0;
  std::string pre;
  std::string build;

  // "MAJOR.MINOR.PATCH[-PRE][+BUILD]", decimal numbers without leading zeros.
  static std::optional<SemVer> parse(std::string_view text);
  bool operator==(const SemVer&) const = default;
};

struct DiskImageLayout {
  uint32_t window_width = 660;
  uint32_t window_height = 400;
  int32_t app_x = 180, app_y = 170;
  int32_t apps_link_x = 480, apps_link_y = 170;
};

struct PackagingDefaults {
  std::string rpm_release = "1";
  std::string macos_minimum = "10.13";
  std::string ios_minimum = "14.0";
  DiskImageLayout dmg;
};

struct WindowConfig {
  std::string label;
};

struct AppConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::string frontend_dist;
  std::vector<std::string> bundle_icons;
  bool global_script_object = false;
  std::vector<WindowConfig> windows;
  std::optional<std::string> content_security_policy;
  PackagingDefaults packaging;
  std::map<std::string, std::string> settings;  // every further key-value setting
};

struct PackageDetails {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string package_name;
};

// RGBA pixels, rows top to bottom; the bytes live in the program's constant data.
struct Icon {
  std::span<const uint8_t> rgba;
  uint32_t width = 0;
  uint32_t height = 0;
};

// Packaged assets, stored Brotli-compressed and looked up by exact path.
class AssetTable {
 public:
  void add(std::string path, std::string_view compressed);
  // The stored (compressed) bytes of `path`.
  std::optional<std::string_view> find(std::string_view path) const;
  // The decompressed bytes of `path`; nullopt when absent or undecodable.
  std::optional<std::string> read(std::string_view path) const;

 private:
  std::map<std::string, std::string_view, std::less<>> assets_;
};

struct AppContext {
  AppConfig config;
  PackageDetails package;
  Icon default_window_icon;
  AssetTable assets;
  std::vector<std::string_view> global_api_script;  // injected into every page
  AccessAuthority acl;
};

// Brotli (RFC 7932) decoding of a whole buffer.
std::optional<std::string> brotli_decode(std::string_view compressed);

}  // namespace fw
