// Ownership at GLib's boundary. A heap block handed to GLib as user data is made as a
// unique_ptr, released into GLib's keeping, and taken back by the destroy notify that GLib calls
// once; a GObject reference that is held is held by a GObjectRef.
#pragma once

#include <glib-object.h>

#include <memory>
#include <utility>

namespace fw {

// The block, now GLib's to free through glib_destroy<T> or glib_closure_destroy<T>.
template <class T>
gpointer give_to_glib(std::unique_ptr<T> block) {
  return block.release();
}

// A block that give_to_glib handed over, owned again.
template <class T>
std::unique_ptr<T> take_from_glib(gpointer data) {
  return std::unique_ptr<T>(static_cast<T*>(data));
}

// GDestroyNotify and GClosureNotify for a block that give_to_glib handed over.
template <class T>
void glib_destroy(gpointer data) {
  take_from_glib<T>(data);
}
template <class T>
void glib_closure_destroy(gpointer data, GClosure*) {
  take_from_glib<T>(data);
}

// One strong reference to a GObject, dropped when the holder goes. Move-only.
template <class T>
class GObjectRef {
 public:
  GObjectRef() = default;
  // Takes over a reference the caller owns (a constructor's or a "transfer full" result's).
  static GObjectRef adopt(T* object) { return GObjectRef(object); }
  // Adds a reference of its own.
  static GObjectRef ref(T* object) {
    return GObjectRef(object ? static_cast<T*>(g_object_ref(object)) : nullptr);
  }
  GObjectRef(GObjectRef&& o) noexcept : object_(std::exchange(o.object_, nullptr)) {}
  GObjectRef& operator=(GObjectRef&& o) noexcept {
    if (this != &o) {
      reset();
      object_ = std::exchange(o.object_, nullptr);
    }
    return *this;
  }
  GObjectRef(const GObjectRef&) = delete;
  GObjectRef& operator=(const GObjectRef&) = delete;
  ~GObjectRef() { reset(); }

  T* get() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }
  // Gives the reference up to the caller.
  [[nodiscard]] T* release() { return std::exchange(object_, nullptr); }
  void reset() {
    if (object_) g_object_unref(object_);
    object_ = nullptr;
  }

 private:
  explicit GObjectRef(T* object) : object_(object) {}
  T* object_ = nullptr;
};

}  // namespace fw
