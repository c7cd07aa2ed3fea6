// Images of the core `image` commands and the resource table that holds them by handle.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "framework/result.h"

namespace fw {

class Window;

// Straight (not premultiplied) RGBA pixels, rows top to bottom without padding.
struct Image {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> rgba;
};

// Bounds on what a page may have decoded or stored: 16 Mi pixels (64 MiB of RGBA) per image, and
// 64 MiB of encoded input.
inline constexpr uint64_t kMaxImagePixels = uint64_t(1) << 24;
inline constexpr uint64_t kMaxEncodedImageBytes = uint64_t(64) << 20;
// What a decoder may allocate for one picture, judged from its header before it starts: with the
// RGBA copy made afterwards, one decode stays within 256 MiB.
inline constexpr uint64_t kMaxDecodeBytes = uint64_t(192) << 20;

// Pure image work, any thread.
// Checks that `rgba` holds exactly width * height * 4 bytes of a non-empty image in bounds.
Result<Image> image_from_rgba(std::vector<uint8_t> rgba, uint64_t width, uint64_t height);
// Decodes PNG, JPEG, GIF, ICO or BMP. The size that the header claims is judged before a decoder
// sees the bytes, so an oversized picture is refused before its pixels are allocated.
Result<Image> decode_image(std::string_view bytes);
// Reads a regular file (never a device or pipe) of bounded size and decodes it.
Result<Image> load_image_file(const std::string& path);

// A resource other than an image (a menu, say). The table calls handle_closed once its handle
// is gone, closed by the page or dropped with its window, outside the table's lock and on the
// thread that closed it (the event loop for page calls and windows).
class Resource {
 public:
  virtual ~Resource() = default;
  virtual void handle_closed() {}
};

// Resources that pages hold by integer handle, one table per application. Each resource belongs
// to the window whose page made it: other windows cannot see it, and it goes with that window.
// Any thread, except watch_window (event-loop thread).
class ResourceTable {
 public:
  uint64_t add_image(std::string owner, std::shared_ptr<const Image> image);
  uint64_t add(std::string owner, std::shared_ptr<Resource> resource);
  // nullptr when `rid` names no image of `owner`.
  std::shared_ptr<const Image> image(uint64_t rid, std::string_view owner) const;
  // nullptr when `rid` names no resource of type T of `owner`.
  template <class T>
  std::shared_ptr<T> get(uint64_t rid, std::string_view owner) const {
    return std::dynamic_pointer_cast<T>(resource(rid, owner));
  }
  // Whether `rid` names any resource of `owner`.
  bool holds(uint64_t rid, std::string_view owner) const;
  // False when `rid` names no resource of `owner`.
  bool close(uint64_t rid, std::string_view owner);
  void drop_owner(std::string_view owner);
  size_t size() const;

  // Drops the window's resources when it is destroyed. Event-loop thread.
  void watch_window(Window& w);

 private:
  struct Entry {
    std::string owner;
    std::shared_ptr<const Image> image;
    std::shared_ptr<Resource> other;
  };
  std::shared_ptr<Resource> resource(uint64_t rid, std::string_view owner) const;
  mutable std::mutex mu_;
  uint64_t next_ = 1;
  std::map<uint64_t, Entry> entries_;
  std::set<const Window*> watched_;  // event-loop thread only
};

// The text for a handle that names nothing the caller holds.
std::string unknown_resource_text(uint64_t rid);

}  // namespace fw
