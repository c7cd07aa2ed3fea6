// Build-time tool: writes the desktop entry and the theme icon that `cmake --install` puts in
// the data folder, from the application context itself, so that the installed names, texts and
// pixels cannot drift from what the program carries.
//
// Usage: vetmo-desktop-data SHARE_DIR PROGRAM_NAME
// SHARE_DIR is emptied and refilled: applications/ID.desktop and
// icons/hicolor/WxH/apps/ID.png, where ID is the application identifier.
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "context/shell_context.h"

namespace {

namespace fs = std::filesystem;

// A desktop entry value: the escapes of the entry format, so that no text can start a new line.
std::string entry_value(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Names that need no quoting in Exec and no escaping in a file name.
bool plain_name(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

bool write_entry(const fs::path& path, const fw::AppContext& ctx, std::string_view program) {
  const std::string& id = ctx.config.identifier;
  std::ofstream out(path, std::ios::binary);
  out << "[Desktop Entry]\n"
      << "Type=Application\n"
      << "Name=" << entry_value(ctx.config.product_name) << "\n"
      << "Comment=" << entry_value(ctx.package.description) << "\n"
      << "Exec=" << program << "\n"
      << "Icon=" << entry_value(id) << "\n"
      << "Terminal=false\n"
      << "Categories=Network;\n"
      << "StartupNotify=true\n"
      // The program sets its WM_CLASS to the identifier (see fw::App::run).
      << "StartupWMClass=" << entry_value(id) << "\n";
  out.close();
  return bool(out);
}

bool write_icon(const fs::path& path, const fw::Icon& icon) {
  g_autoptr(GdkPixbuf) pixbuf =
      gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, int(icon.width),
                               int(icon.height), int(icon.width * 4), nullptr, nullptr);
  g_autoptr(GError) err = nullptr;
  if (!gdk_pixbuf_save(pixbuf, path.c_str(), "png", &err, nullptr)) {
    std::fprintf(stderr, "vetmo-desktop-data: cannot write %s: %s\n", path.c_str(), err->message);
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || !plain_name(argv[2])) {
    std::fprintf(stderr, "usage: vetmo-desktop-data SHARE_DIR PROGRAM_NAME\n");
    return 2;
  }
  const fs::path share = argv[1];
  const fw::AppContext ctx = vetmo::build_app_context(vetmo::build_asset_table());
  const std::string& id = ctx.config.identifier;
  const fw::Icon& icon = ctx.default_window_icon;
  if (!plain_name(id) || icon.width == 0 ||
      icon.rgba.size() != size_t(icon.width) * icon.height * 4) {
    std::fprintf(stderr, "vetmo-desktop-data: the context has no usable identifier or icon\n");
    return 1;
  }

  const std::string size = std::to_string(icon.width) + "x" + std::to_string(icon.height);
  const fs::path apps = share / "applications";
  const fs::path icons = share / "icons" / "hicolor" / size / "apps";
  std::error_code ec;
  fs::remove_all(share, ec);  // no file of an earlier identifier or size stays behind
  fs::create_directories(apps, ec);
  if (!ec) fs::create_directories(icons, ec);
  if (ec) {
    std::fprintf(stderr, "vetmo-desktop-data: cannot create %s: %s\n", share.c_str(),
                 ec.message().c_str());
    return 1;
  }
  const fs::path entry = apps / (id + ".desktop");
  if (!write_entry(entry, ctx, argv[2])) {
    std::fprintf(stderr, "vetmo-desktop-data: cannot write %s\n", entry.c_str());
    return 1;
  }
  return write_icon(icons / (id + ".png"), icon) ? 0 : 1;
}
