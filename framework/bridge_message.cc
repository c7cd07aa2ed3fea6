#include "bridge_message.h"

#include <glib.h>

#include "asset_scheme.h"

namespace fw {

std::optional<PageCall> read_bridge_message(std::string_view text) {
  auto msg = nlohmann::json::parse(text, nullptr, false);
  if (!msg.is_object()) return std::nullopt;
  auto field = [&](const char* key) -> const nlohmann::json* {
    auto it = msg.find(key);
    return it == msg.end() ? nullptr : &*it;
  };
  const auto* cmd = field("cmd");
  const auto* origin = field("origin");
  if (cmd == nullptr || !cmd->is_string() || origin == nullptr || !origin->is_string()) {
    return std::nullopt;
  }
  PageCall call;
  call.command = cmd->get<std::string>();
  if (const auto* raw = field("raw"); raw != nullptr && raw->is_string()) {
    gsize n = 0;
    guchar* bytes = g_base64_decode(raw->get_ref<const std::string&>().c_str(), &n);
    call.raw_body = std::string(reinterpret_cast<char*>(bytes), n);
    g_free(bytes);
    call.args = nullptr;
  } else if (const auto* args = field("args")) {
    call.args = std::move(*const_cast<nlohmann::json*>(args));
  } else {
    call.args = nullptr;
  }
  call.origin.url = origin->get<std::string>();
  call.origin.local = call.origin.url == kLocalOrigin;
  const auto* top = field("top");
  call.top_frame = top != nullptr && top->is_boolean() && top->get<bool>();
  return call;
}

}  // namespace fw
