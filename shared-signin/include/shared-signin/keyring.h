// The one desktop-keyring item (Secret Service) that holds the shared sign-in record. Every
// shell of the platform on the machine reads and writes the same item; writers hold the device
// lock. Nothing is cached: each operation talks to the keyring afresh.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "shared-signin/expected.h"
#include "shared-signin/record.h"

namespace signin {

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
