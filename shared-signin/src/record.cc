#include "shared-signin/record.h"

#include <limits>
#include <nlohmann/json.hpp>
#include <unordered_set>
#include <vector>

#include "shared-signin/dir_stamp.h"

namespace signin {
namespace {

using nlohmann::json;

bool all_of_class(std::string_view s, std::string_view extra) {
  for (char c : s) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              extra.find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

// The three required values and the optional stamp, as the JSON text gave them.
struct RawRecord {
  const json* v = nullptr;
  const json* user_id = nullptr;
  const json* refresh_token = nullptr;
  const json* updated_at = nullptr;
};

std::optional<RawRecord> raw_members(const json& doc) {
  RawRecord raw;
  if (doc.is_object()) {
    auto member = [&](const char* key) -> const json* {
      auto it = doc.find(key);
      return it == doc.end() ? nullptr : &*it;
    };
    raw = {member("v"), member("user_id"), member("refresh_token"), member("updated_at")};
  } else if (doc.is_array()) {
    if (doc.size() < 3 || doc.size() > 4) return std::nullopt;
    raw = {&doc[0], &doc[1], &doc[2], doc.size() == 4 ? &doc[3] : nullptr};
  } else {
    return std::nullopt;
  }
  if (!raw.v || !raw.user_id || !raw.refresh_token) return std::nullopt;
  return raw;
}

std::optional<SharedRecord> typed_record(const RawRecord& raw) {
  SharedRecord rec;
  // nlohmann keeps non-negative integers as unsigned and negative ones (and -0) as signed.
  const json& v = *raw.v;
  if (v.is_number_unsigned() && v.get<uint64_t>() <= 255) {
    rec.v = static_cast<uint8_t>(v.get<uint64_t>());
  } else if (v.is_number_integer() && !v.is_number_unsigned() && v.get<int64_t>() == 0) {
    rec.v = 0;  // "-0"
  } else {
    return std::nullopt;
  }
  if (!raw.user_id->is_string() || !raw.refresh_token->is_string()) return std::nullopt;
  rec.user_id = raw.user_id->get<std::string>();
  rec.refresh_token = raw.refresh_token->get<std::string>();
  rec.updated_at = 0;
  if (raw.updated_at) {
    const json& u = *raw.updated_at;
    if (u.is_number_integer() && !u.is_number_unsigned()) {
      rec.updated_at = u.get<int64_t>();
    } else if (u.is_number_unsigned() &&
               u.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      rec.updated_at = static_cast<int64_t>(u.get<uint64_t>());
    } else {
      return std::nullopt;
    }
  }
  return rec;
}

// One JSON value with no member given twice in any object, or a discarded value.
json parse_strict(std::string_view text) {
  std::vector<std::unordered_set<std::string>> open_objects;
  bool duplicate = false;
  json::parser_callback_t watch = [&](int, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start:
        open_objects.emplace_back();
        break;
      case json::parse_event_t::object_end:
        if (!open_objects.empty()) open_objects.pop_back();
        break;
      case json::parse_event_t::key:
        if (!open_objects.empty() && !open_objects.back().insert(parsed.get<std::string>()).second)
          duplicate = true;
        break;
      default:
        break;
    }
    return true;
  };
  json doc = json::parse(text.begin(), text.end(), watch, /*allow_exceptions=*/false,
                         /*ignore_comments=*/false);
  if (duplicate) return json(json::value_t::discarded);
  return doc;
}

}  // namespace

bool valid_user_id(std::string_view user_id) {
  return !user_id.empty() && user_id.size() <= 64 && all_of_class(user_id, "_-");
}

bool valid_refresh_token(std::string_view refresh_token) {
  return refresh_token.size() >= 16 && refresh_token.size() <= 4096 &&
         all_of_class(refresh_token, "+-./=_~");
}

std::optional<SharedRecord> new_shared_record(std::string_view user_id,
                                              std::string_view refresh_token) {
  if (!valid_user_id(user_id) || !valid_refresh_token(refresh_token)) return std::nullopt;
  return SharedRecord{1, std::string(user_id), std::string(refresh_token), now_ms()};
}

std::string shared_record_to_json(const SharedRecord& record) {
  nlohmann::ordered_json doc;
  doc["v"] = record.v;
  doc["user_id"] = record.user_id;
  doc["refresh_token"] = record.refresh_token;
  doc["updated_at"] = record.updated_at;
  // A record built by new_shared_record is plain ASCII; replace keeps a hand-built one from
  // throwing on bytes that are not UTF-8.
  return doc.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::optional<SharedRecord> parse_shared_record(std::string_view text) {
  // The parser would skip a byte-order mark; JSON text does not start with one.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") return std::nullopt;
  json doc = parse_strict(text);
  if (doc.is_discarded()) return std::nullopt;
  auto raw = raw_members(doc);
  if (!raw) return std::nullopt;
  auto rec = typed_record(*raw);
  if (!rec || rec->v != 1 || !valid_user_id(rec->user_id) ||
      !valid_refresh_token(rec->refresh_token))
    return std::nullopt;
  return rec;
}

}  // namespace signin
