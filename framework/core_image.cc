// The core `image` and `resources` commands: images that pages make or name, held by handle.
#include <fcntl.h>
#include <glib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "framework/runtime.h"
#include "framework/unique_fd.h"

#include "core_internal.h"
#include "core_path.h"
#include "image_decode.h"
#include "resource_table.h"

namespace fw {
namespace {

// A real path of the file behind `fd`, as the kernel knows it.
std::optional<std::string> fd_path(int fd) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char buf[PATH_MAX];
  ssize_t n = readlink(link, buf, sizeof buf - 1);
  if (n <= 0) return std::nullopt;
  return std::string(buf, size_t(n));
}

std::optional<std::string> real_dir(const std::optional<std::string>& dir) {
  if (!dir) return std::nullopt;
  g_autofree char* r = realpath(dir->c_str(), nullptr);
  if (r == nullptr) return std::nullopt;
  return std::string(r);
}

bool inside(std::string_view file, std::string_view dir) {
  return file.size() > dir.size() && file.starts_with(dir) && file[dir.size()] == '/';
}

}  // namespace

namespace core {

ResourceTable& resource_table(App& app) {
  app.state().manage<ResourceTable>();
  return *app.state().get<ResourceTable>();
}

namespace {

ResourceTable& resources(App& app) { return resource_table(app); }

// Bytes given as a JSON array of integers 0..255.
Result<std::vector<uint8_t>> byte_array(const PageCall& call, std::string_view key) {
  auto v = arg<nlohmann::json>(call, key);
  if (!v) return Error{v.error()};
  const char* wanted = "expected an array of byte values (integers 0 to 255)";
  if (!v->is_array()) return Error{invalid_args_text(key, call.command, wanted)};
  std::vector<uint8_t> out;
  out.reserve(v->size());
  for (const auto& b : *v) {
    if (!b.is_number_integer() || b.get<int64_t>() < 0 || b.get<int64_t>() > 255) {
      return Error{invalid_args_text(key, call.command, wanted)};
    }
    out.push_back(uint8_t(b.get<int64_t>()));
  }
  return out;
}

uint32_t read_le32(std::string_view b) {
  return uint32_t(uint8_t(b[0])) | uint32_t(uint8_t(b[1])) << 8 | uint32_t(uint8_t(b[2])) << 16 |
         uint32_t(uint8_t(b[3])) << 24;
}

// Stores a decoded image for the caller's window and answers its handle; on the loop, because
// the window may have closed while the image was decoded.
void store(App& app, std::shared_ptr<PageCall> call, Result<Image> img) {
  if (!img) return call->resolver.reject(img.error());
  auto image = std::make_shared<const Image>(std::move(*img));
  app.post_to_main([&app, call, image] {
    Window* w = app.find_window(call->window_label);
    if (w == nullptr) return call->resolver.reject(kWindowNotFound);
    ResourceTable& table = resources(app);
    table.watch_window(*w);
    call->resolver.resolve(table.add_image(call->window_label, image));
  });
}

// Decoding and file reads may take a while: they run on the blocking pool, off the loop.
void decode_off_loop(App& app, PageCall& call, std::function<Result<Image>()> work) {
  auto task = std::make_shared<PageCall>(std::move(call));
  Runtime::shared().spawn_blocking(
      [&app, task, work = std::move(work)] { store(app, task, work()); });
}

bool image_new(App& app, PageCall& call) {
  auto label = calling_window(call);
  if (!label) return reject(call, label.error());
  std::vector<uint8_t> rgba;
  uint64_t width = 0, height = 0;
  if (call.raw_body) {
    // A raw body carries its own size: width and height as 32-bit little-endian numbers, then
    // the pixels.
    std::string_view body = *call.raw_body;
    if (body.size() < 8) {
      return reject(call, invalid_args_text("rgba", call.command,
                                            "a raw body starts with the width and height"));
    }
    width = read_le32(body.substr(0, 4));
    height = read_le32(body.substr(4, 4));
    rgba.assign(body.begin() + 8, body.end());
  } else {
    auto bytes = byte_array(call, "rgba");
    if (!bytes) return reject(call, bytes.error());
    auto w = arg<uint64_t>(call, "width");
    if (!w) return reject(call, w.error());
    auto h = arg<uint64_t>(call, "height");
    if (!h) return reject(call, h.error());
    rgba = std::move(*bytes);
    width = *w;
    height = *h;
  }
  auto img = image_from_rgba(std::move(rgba), width, height);
  if (!img) return reject(call, img.error());
  ResourceTable& table = resources(app);
  if (Window* w = app.find_window(*label)) table.watch_window(*w);
  return resolve(call, table.add_image(*label, std::make_shared<const Image>(std::move(*img))));
}

bool image_from_bytes(App& app, PageCall& call) {
  if (auto label = calling_window(call); !label) return reject(call, label.error());
  std::string bytes;
  if (call.raw_body) {
    bytes = std::move(*call.raw_body);
  } else {
    auto arr = byte_array(call, "bytes");
    if (!arr) return reject(call, arr.error());
    bytes.assign(arr->begin(), arr->end());
  }
  decode_off_loop(app, call, [bytes = std::move(bytes)] { return decode_image(bytes); });
  return true;
}

bool image_from_path(App& app, PageCall& call) {
  if (auto label = calling_window(call); !label) return reject(call, label.error());
  auto p = arg<std::string>(call, "path");
  if (!p) return reject(call, p.error());
  // Pages are remote: they may read pictures from the application's own folders, never from
  // anywhere else in the user's files.
  std::vector<std::string> roots;
  for (const char* name : {"appData", "appConfig", "appCache"}) {
    auto dir = real_dir(path::base_directory(name, app.context().config.identifier));
    if (dir) roots.push_back(*dir);
  }
  decode_off_loop(app, call, [file = *p, roots]() -> Result<Image> {
    const auto within = [&](const std::string& f) {
      return std::any_of(roots.begin(), roots.end(), [&](const auto& r) { return inside(f, r); });
    };
    const std::string refused = "image.from_path reads only files in the application's folders";
    // The path is checked before anything is opened: opening alone can tell a page whether a
    // file exists elsewhere, and opening some devices has effects of its own.
    g_autofree char* resolved = realpath(file.c_str(), nullptr);
    if (resolved == nullptr) {
      const int err = errno;
      g_autofree gchar* plain = g_canonicalize_filename(file.c_str(), "/");
      if (!within(plain)) return Error{refused};
      return Error{"cannot open " + file + ": " + std::strerror(err)};
    }
    const std::string real = resolved;
    if (!within(real)) return Error{refused};
    UniqueFd fd(open(real.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) return Error{"cannot open " + file + ": " + std::strerror(errno)};
    // Checked again on the opened file, which is the one read: a link swapped in between the
    // two checks cannot lead elsewhere.
    auto opened = fd_path(fd.get());
    if (!opened || !within(*opened)) return Error{refused};
    return load_image_fd(std::move(fd), file);
  });
  return true;
}

Result<std::shared_ptr<const Image>> held_image(App& app, const PageCall& call) {
  auto rid = arg<uint64_t>(call, "rid");
  if (!rid) return Error{rid.error()};
  auto label = calling_window(call);
  if (!label) return Error{label.error()};
  auto img = resources(app).image(*rid, *label);
  if (!img) return Error{unknown_resource_text(*rid)};
  return img;
}

}  // namespace

bool handle_image_command(App& app, PageCall& call, std::string_view name) {
  if (name == "new") return image_new(app, call);
  if (name == "from_bytes") return image_from_bytes(app, call);
  if (name == "from_path") return image_from_path(app, call);
  if (name == "rgba" || name == "size") {
    auto img = held_image(app, call);
    if (!img) return reject(call, img.error());
    const Image& i = **img;
    if (name == "size") return resolve(call, {{"width", i.width}, {"height", i.height}});
    // Written straight out: a tree of 64 Mi numbers would take a gigabyte on the way.
    std::string text;
    text.reserve(i.rgba.size() * 4 + 2);
    text += '[';
    for (uint8_t b : i.rgba) {
      if (b >= 100) text += char('0' + b / 100);
      if (b >= 10) text += char('0' + b / 10 % 10);
      text += char('0' + b % 10);
      text += ',';
    }
    if (text.back() == ',') text.pop_back();
    text += ']';
    call.resolver.resolve_json_text(std::move(text));
    return true;
  }
  return false;
}

bool handle_resources_command(App& app, PageCall& call, std::string_view name) {
  if (name != "close") return false;
  auto rid = arg<uint64_t>(call, "rid");
  if (!rid) return reject(call, rid.error());
  auto label = calling_window(call);
  if (!label) return reject(call, label.error());
  if (!resources(app).close(*rid, *label)) return reject(call, unknown_resource_text(*rid));
  return resolve(call, nullptr);
}

}  // namespace core
}  // namespace fw
