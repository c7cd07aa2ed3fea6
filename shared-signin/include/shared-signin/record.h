// The shared sign-in record: its rules, its JSON text and the strict reader of that text. The
// keyring item that holds it is in keyring.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace signin {

struct SharedRecord {
  uint8_t v = 1;
  std::string user_id;
  std::string refresh_token;
  int64_t updated_at = 0;  // ms since the epoch when the record was built

  bool operator==(const SharedRecord&) const = default;
};

// True when the text meets the record's rules (user id: 1..64 of [A-Za-z0-9_-]; refresh token:
// 16..4096 of [A-Za-z0-9+-./=_~]).
bool valid_user_id(std::string_view user_id);
bool valid_refresh_token(std::string_view refresh_token);

// A version-1 record stamped now_ms(), or none when either text breaks its rule.
std::optional<SharedRecord> new_shared_record(std::string_view user_id,
                                              std::string_view refresh_token);

// Compact JSON, members in the order v, user_id, refresh_token, updated_at.
std::string shared_record_to_json(const SharedRecord& record);

// The strict reader of a secret's text: one JSON object (or the array form [v, user_id,
// refresh_token, updated_at?]) with no member given twice and nothing but white space after it,
// then the record rules. None when the text is unreadable or the record is not valid.
std::optional<SharedRecord> parse_shared_record(std::string_view text);

}  // namespace signin
