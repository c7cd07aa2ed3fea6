#include "core_image.h"

#include <fcntl.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <future>

#include "framework/runtime.h"

#include "core_internal.h"
#include "core_path.h"
#include "image_probe.h"

namespace fw {
namespace {

Status check_dimensions(uint64_t width, uint64_t height) {
  if (width == 0 || height == 0) return Error{"an image needs a width and height of at least 1"};
  if (width > kMaxImagePixels || height > kMaxImagePixels || width * height > kMaxImagePixels) {
    return Error{"the image is too large (at most " + std::to_string(kMaxImagePixels) + " pixels)"};
  }
  return {};
}

// The EXIF orientation (1 to 8) the loader found, 1 when none.
int embedded_orientation(GdkPixbuf* pb) {
  const char* o = gdk_pixbuf_get_option(pb, "orientation");
  return o != nullptr && o[0] >= '1' && o[0] <= '8' && o[1] == '\0' ? o[0] - '0' : 1;
}

Result<Image> from_pixbuf(GdkPixbuf* pb) {
  const int w = gdk_pixbuf_get_width(pb);
  const int h = gdk_pixbuf_get_height(pb);
  const int channels = gdk_pixbuf_get_n_channels(pb);
  const int stride = gdk_pixbuf_get_rowstride(pb);
  if (gdk_pixbuf_get_bits_per_sample(pb) != 8 || (channels != 3 && channels != 4) || w <= 0 ||
      h <= 0) {
    return Error{"the image has a pixel format that is not supported"};
  }
  if (Status s = check_dimensions(uint64_t(w), uint64_t(h)); !s) return Error{s.error()};
  // EXIF orientation belongs to the picture: a photo taken upright should read upright. It is
  // applied while copying, so no turned copy of the whole picture is made on the way.
  const int orientation = embedded_orientation(pb);
  const bool turned = orientation >= 5;
  Image img;
  img.width = uint32_t(turned ? h : w);
  img.height = uint32_t(turned ? w : h);
  img.rgba.resize(size_t(w) * size_t(h) * 4);
  const size_t out_w = img.width;
  const guint8* pixels = gdk_pixbuf_read_pixels(pb);
  for (int y = 0; y < h; ++y) {
    const guint8* row = pixels + size_t(y) * size_t(stride);
    for (int x = 0; x < w; ++x) {
      size_t dx = size_t(x), dy = size_t(y);
      switch (orientation) {
        case 2:
          dx = size_t(w - 1 - x);
          break;
        case 3:
          dx = size_t(w - 1 - x), dy = size_t(h - 1 - y);
          break;
        case 4:
          dy = size_t(h - 1 - y);
          break;
        case 5:
          dx = size_t(y), dy = size_t(x);
          break;
        case 6:
          dx = size_t(h - 1 - y), dy = size_t(x);
          break;
        case 7:
          dx = size_t(h - 1 - y), dy = size_t(w - 1 - x);
          break;
        case 8:
          dx = size_t(y), dy = size_t(w - 1 - x);
          break;
        default:
          break;
      }
      const guint8* px = row + size_t(x) * size_t(channels);
      uint8_t* out = &img.rgba[(dy * out_w + dx) * 4];
      out[0] = px[0];
      out[1] = px[1];
      out[2] = px[2];
      out[3] = channels == 4 ? px[3] : 255;
    }
  }
  return img;
}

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
  char* r = realpath(dir->c_str(), nullptr);
  if (r == nullptr) return std::nullopt;
  std::string out = r;
  free(r);
  return out;
}

bool inside(std::string_view file, std::string_view dir) {
  return file.size() > dir.size() && file.starts_with(dir) && file[dir.size()] == '/';
}

}  // namespace

Result<Image> image_from_rgba(std::vector<uint8_t> rgba, uint64_t width, uint64_t height) {
  if (Status s = check_dimensions(width, height); !s) return Error{s.error()};
  if (rgba.size() != width * height * 4) {
    return Error{"the pixel data holds " + std::to_string(rgba.size()) + " bytes, but a " +
                 std::to_string(width) + "x" + std::to_string(height) + " RGBA image needs " +
                 std::to_string(width * height * 4)};
  }
  Image img;
  img.width = uint32_t(width);
  img.height = uint32_t(height);
  img.rgba = std::move(rgba);
  return img;
}

Result<Image> decode_image(std::string_view bytes) {
  if (bytes.empty()) return Error{"the image data is empty"};
  if (bytes.size() > kMaxEncodedImageBytes) return Error{"the image data is too large"};
  // The loaders allocate the pixels in the same write in which they read the size, so the size
  // is judged from the header first; the format is fixed from it too, so no other loader (of a
  // format nobody checked) can take the bytes.
  auto claim = probe_image(bytes);
  if (!claim) return Error{claim.error()};
  if (Status s = check_dimensions(claim->width, claim->height); !s) return Error{s.error()};
  if (claim->decode_bytes > kMaxDecodeBytes) {
    return Error{"the image is too large to decode (at most " +
                 std::to_string(kMaxDecodeBytes >> 20) + " MiB of decoder memory)"};
  }
  GError* err = nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type(claim->loader, &err);
  if (loader == nullptr) {
    std::string why = err ? err->message : "no loader";
    if (err) g_error_free(err);
    return Error{"the image format is not supported here: " + why};
  }
  // A second guard: a loader that reads a size the header walk missed stops at the next piece.
  struct Probe {
    bool too_large = false;
    std::string error;
  } probe;
  g_signal_connect(
      loader, "size-prepared", G_CALLBACK(+[](GdkPixbufLoader*, gint w, gint h, gpointer data) {
        auto* p = static_cast<Probe*>(data);
        Status s = check_dimensions(uint64_t(std::max(w, 0)), uint64_t(std::max(h, 0)));
        if (!s) {
          p->too_large = true;
          p->error = s.error();
        }
      }),
      &probe);
  constexpr size_t kPiece = 64 * 1024;
  bool ok = true;
  for (size_t at = 0; at < bytes.size() && ok && !probe.too_large; at += kPiece) {
    const size_t n = std::min(kPiece, bytes.size() - at);
    ok = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes.data() + at), n,
                                 &err);
  }
  // Closing reports a truncated or broken picture; after a failed write it only cleans up.
  GError* close_err = nullptr;
  const bool closed =
      gdk_pixbuf_loader_close(loader, ok && !probe.too_large ? &close_err : nullptr);
  Result<Image> out = Error{"the image could not be decoded"};
  if (probe.too_large) {
    out = Error{probe.error};
  } else if (!ok || !closed) {
    GError* e = err ? err : close_err;
    out = Error{std::string("the image could not be decoded: ") + (e ? e->message : "unknown")};
  } else if (GdkPixbuf* pb = gdk_pixbuf_loader_get_pixbuf(loader)) {
    out = from_pixbuf(pb);
  }
  if (err) g_error_free(err);
  if (close_err) g_error_free(close_err);
  g_signal_handlers_disconnect_by_data(loader, &probe);
  g_object_unref(loader);
  return out;
}

namespace {

// Reads and decodes the open file `fd`; takes the descriptor over.
Result<Image> load_image_fd(int fd, const std::string& path) {
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return Error{path + " is not a regular file"};
  }
  if (uint64_t(st.st_size) > kMaxEncodedImageBytes) {
    close(fd);
    return Error{path + " is too large for an image"};
  }
  std::string bytes(size_t(st.st_size), '\0');
  size_t got = 0;
  while (got < bytes.size()) {
    ssize_t n = read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += size_t(n);
  }
  close(fd);
  bytes.resize(got);
  return decode_image(bytes);
}

}  // namespace

Result<Image> load_image_file(const std::string& path) {
  // Non-blocking open: a named pipe must not hang the call before the type check turns it away.
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Error{"cannot open " + path + ": " + std::strerror(errno)};
  return load_image_fd(fd, path);
}

uint64_t ResourceTable::add_image(std::string owner, std::shared_ptr<const Image> image) {
  std::lock_guard lock(mu_);
  const uint64_t rid = next_++;
  entries_.emplace(rid, Entry{std::move(owner), std::move(image), nullptr});
  return rid;
}

uint64_t ResourceTable::add(std::string owner, std::shared_ptr<Resource> resource) {
  std::lock_guard lock(mu_);
  const uint64_t rid = next_++;
  entries_.emplace(rid, Entry{std::move(owner), nullptr, std::move(resource)});
  return rid;
}

std::shared_ptr<const Image> ResourceTable::image(uint64_t rid, std::string_view owner) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(rid);
  if (it == entries_.end() || it->second.owner != owner) return nullptr;
  return it->second.image;
}

std::shared_ptr<Resource> ResourceTable::resource(uint64_t rid, std::string_view owner) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(rid);
  if (it == entries_.end() || it->second.owner != owner) return nullptr;
  return it->second.other;
}

bool ResourceTable::holds(uint64_t rid, std::string_view owner) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(rid);
  return it != entries_.end() && it->second.owner == owner;
}

bool ResourceTable::close(uint64_t rid, std::string_view owner) {
  std::shared_ptr<Resource> closed;
  {
    std::lock_guard lock(mu_);
    auto it = entries_.find(rid);
    if (it == entries_.end() || it->second.owner != owner) return false;
    closed = std::move(it->second.other);
    entries_.erase(it);
  }
  // Outside the lock: closing a resource may take things down that look into the table.
  if (closed) closed->handle_closed();
  return true;
}

void ResourceTable::drop_owner(std::string_view owner) {
  std::vector<std::shared_ptr<Resource>> closed;
  {
    std::lock_guard lock(mu_);
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (it->second.owner != owner) {
        ++it;
        continue;
      }
      if (it->second.other) closed.push_back(std::move(it->second.other));
      it = entries_.erase(it);
    }
  }
  for (auto& r : closed) r->handle_closed();
}

size_t ResourceTable::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

void ResourceTable::watch_window(Window& w) {
  if (!watched_.insert(&w).second) return;
  // The table lives in the application's state and so outlasts every window.
  const Window* key = &w;
  std::string label = w.label();
  w.add_event_listener([this, key, label](WindowEvent e) {
    if (e != WindowEvent::kDestroyed) return;
    drop_owner(label);
    watched_.erase(key);
  });
}

std::string unknown_resource_text(uint64_t rid) {
  return "resource " + std::to_string(rid) + " not found";
}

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
    char* resolved = realpath(file.c_str(), nullptr);
    if (resolved == nullptr) {
      const int err = errno;
      gchar* plain = g_canonicalize_filename(file.c_str(), "/");
      const bool ours = within(plain);
      g_free(plain);
      if (!ours) return Error{refused};
      return Error{"cannot open " + file + ": " + std::strerror(err)};
    }
    const std::string real = resolved;
    free(resolved);
    if (!within(real)) return Error{refused};
    const int fd = open(real.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return Error{"cannot open " + file + ": " + std::strerror(errno)};
    // Checked again on the opened file, which is the one read: a link swapped in between the
    // two checks cannot lead elsewhere.
    auto opened = fd_path(fd);
    if (!opened || !within(*opened)) {
      close(fd);
      return Error{refused};
    }
    return load_image_fd(fd, file);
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
