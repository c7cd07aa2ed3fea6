// The shared sign-in record and the one desktop-keyring item (Secret Service) that holds it.
// Every shell of the platform on the machine reads and writes the same item; writers hold the
// device lock. Nothing is cached: each operation talks to the keyring afresh.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "expected.h"

namespace signin {

struct SharedRecord {
  uint8_t v = 1;
  std::string user_id;
  std::string refresh_token;
  int64_t updated_at = 0;  // ms since the epoch when the record was built

  bool operator==(const SharedRecord&) const = default;
};

// The attributes that name the keyring item.
struct KeyringIds {
  std::string service;
  std::string account;
};

// A failure of the keyring itself (no bus, no service, locked, no answer in time, a secret that
// is not UTF-8). The text is for tests and diagnostics only: never log it or show it to a page.
struct KeyringError {
  std::string text;
};

KeyringIds shared_keyring_ids();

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

// The record in the keyring; none when there is no item or its secret is not a valid record;
// a KeyringError when the keyring could not be asked. Never prompts: a locked item is a failure.
// Blocks the calling thread for a bounded time (about 5 s at most).
Expected<std::optional<SharedRecord>, KeyringError> read_shared_record(const KeyringIds& ids);

// Sets the secret of the item (every item carrying the two attributes, whatever schema wrote it,
// keeping its attributes), or creates one in the default collection the way the peers' keyring
// client does: schema org.freedesktop.Secret.Generic with the attribute target = "default"
// beside the two. Never prompts; bounded in time like the reader.
Expected<void, KeyringError> store_shared_record(const KeyringIds& ids, std::string_view json_text);

// Deletes every item carrying the two attributes; no item at all counts as success.
Expected<void, KeyringError> delete_shared_record(const KeyringIds& ids);

}  // namespace signin
