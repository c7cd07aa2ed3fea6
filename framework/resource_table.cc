#include "resource_table.h"

#include <vector>

#include "framework/window.h"

namespace fw {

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

}  // namespace fw
