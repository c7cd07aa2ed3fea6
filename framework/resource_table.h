// The resource table: what pages hold by handle (images, menus), per window.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "image_decode.h"

namespace fw {

class Window;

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
