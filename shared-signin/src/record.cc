#include "record.h"

#include <libsecret/secret.h>

#include <chrono>
#include <condition_variable>
#include <limits>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <unordered_set>
#include <vector>

#include "dir_stamp.h"
#include "text.h"

namespace signin {
namespace {

using nlohmann::json;

// ---- record rules and the strict reader ----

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

// ---- keyring ----

constexpr auto kKeyringDeadline = std::chrono::seconds(5);

const SecretSchema* item_schema() {
  // The item is found by its two attributes whatever schema name and further attributes its
  // writer gave it.
  static const SecretSchema schema = {
      "ir.vetmo.desktop.signin",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
  };
  return &schema;
}

// A new item carries what the peers' keyring client writes by default, so that a peer looking
// it up its own way finds it: the generic schema and the default target.
const SecretSchema* new_item_schema() {
  static const SecretSchema schema = {
      "org.freedesktop.Secret.Generic",
      SECRET_SCHEMA_NONE,
      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {"target", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
  };
  return &schema;
}

constexpr const char* kDefaultTarget = "default";

// Cancels its GCancellable when the deadline passes first. Without it a call could wait for
// D-Bus activation or a service that never answers for as long as D-Bus lets it (25 s and more).
class Deadline {
 public:
  explicit Deadline(std::chrono::steady_clock::duration limit)
      : cancellable_(g_cancellable_new()), timer_([this, limit] {
          std::unique_lock lk(mu_);
          if (!cv_.wait_for(lk, limit, [this] { return done_; })) {
            expired_ = true;
            g_cancellable_cancel(cancellable_);
          }
        }) {}
  ~Deadline() {
    {
      std::lock_guard lk(mu_);
      done_ = true;
    }
    cv_.notify_all();
    timer_.join();
    g_object_unref(cancellable_);
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  GCancellable* cancellable() const { return cancellable_; }
  bool expired() {
    std::lock_guard lk(mu_);
    return expired_;
  }

 private:
  GCancellable* cancellable_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  bool expired_ = false;
  std::thread timer_;  // last: starts once the members above exist
};

struct ItemList {
  GList* list = nullptr;
  ItemList() = default;
  ItemList(const ItemList&) = delete;
  ItemList& operator=(const ItemList&) = delete;
  ~ItemList() { g_list_free_full(list, g_object_unref); }
};

struct AttrTable {
  GHashTable* table;
  explicit AttrTable(const KeyringIds& ids)
      : table(g_hash_table_new_full(g_str_hash, g_str_equal, nullptr, g_free)) {
    g_hash_table_insert(table, const_cast<char*>("service"), g_strdup(ids.service.c_str()));
    g_hash_table_insert(table, const_cast<char*>("username"), g_strdup(ids.account.c_str()));
  }
  AttrTable(const AttrTable&) = delete;
  AttrTable& operator=(const AttrTable&) = delete;
  ~AttrTable() { g_hash_table_unref(table); }
};

KeyringError failure(Deadline& deadline, GError* error, const char* fallback) {
  if (deadline.expired()) return {"the keyring did not answer in time"};
  return {error && error->message ? error->message : fallback};
}

// One keyring session: the service proxy and the deadline of the whole operation.
class Keyring {
 public:
  Keyring() : deadline_(kKeyringDeadline) {}

  bool open(KeyringError& err) {
    g_autoptr(GError) error = nullptr;
    service_ =
        secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, deadline_.cancellable(), &error);
    if (!service_) err = failure(deadline_, error, "cannot reach the Secret Service");
    return service_ != nullptr;
  }

  // The items carrying both attributes, locked ones included; with `load`, the secrets of the
  // unlocked ones are loaded too (locked ones are never unlocked: that would prompt).
  bool search(const KeyringIds& ids, bool load, ItemList& out, KeyringError& err) {
    AttrTable attrs(ids);
    g_autoptr(GError) error = nullptr;
    int flags = SECRET_SEARCH_ALL | (load ? SECRET_SEARCH_LOAD_SECRETS : 0);
    out.list = secret_service_search_sync(service_, item_schema(), attrs.table,
                                          static_cast<SecretSearchFlags>(flags),
                                          deadline_.cancellable(), &error);
    if (error) {
      err = failure(deadline_, error, "the keyring search failed");
      return false;
    }
    return true;
  }

  bool set_secret(SecretItem* item, std::string_view text, KeyringError& err) {
    g_autoptr(SecretValue) value =
        secret_value_new(text.data(), static_cast<gssize>(text.size()), "text/plain");
    g_autoptr(GError) error = nullptr;
    if (!secret_item_set_secret_sync(item, value, deadline_.cancellable(), &error)) {
      err = failure(deadline_, error, "cannot write the keyring item");
      return false;
    }
    return true;
  }

  bool create(const KeyringIds& ids, std::string_view text, KeyringError& err) {
    g_autoptr(GError) error = nullptr;
    g_autoptr(SecretCollection) collection =
        secret_collection_for_alias_sync(service_, SECRET_COLLECTION_DEFAULT,
                                         SECRET_COLLECTION_NONE, deadline_.cancellable(), &error);
    if (!collection) {
      err = failure(deadline_, error, "the keyring has no default collection");
      return false;
    }
    if (secret_collection_get_locked(collection)) {
      err = {"the default keyring collection is locked"};
      return false;
    }
    AttrTable attrs(ids);
    g_hash_table_insert(attrs.table, const_cast<char*>("target"), g_strdup(kDefaultTarget));
    g_autoptr(SecretValue) value =
        secret_value_new(text.data(), static_cast<gssize>(text.size()), "text/plain");
    g_autoptr(SecretItem) item =
        secret_item_create_sync(collection, new_item_schema(), attrs.table, "Vetmo shared sign-in",
                                value, SECRET_ITEM_CREATE_REPLACE, deadline_.cancellable(), &error);
    if (!item) {
      err = failure(deadline_, error, "cannot create the keyring item");
      return false;
    }
    return true;
  }

  bool remove(SecretItem* item, KeyringError& err) {
    g_autoptr(GError) error = nullptr;
    if (!secret_item_delete_sync(item, deadline_.cancellable(), &error)) {
      err = failure(deadline_, error, "cannot delete the keyring item");
      return false;
    }
    return true;
  }

  Keyring(const Keyring&) = delete;
  Keyring& operator=(const Keyring&) = delete;
  ~Keyring() {
    if (service_) g_object_unref(service_);
  }

 private:
  Deadline deadline_;
  SecretService* service_ = nullptr;
};

bool any_locked(const ItemList& items) {
  for (GList* l = items.list; l; l = l->next) {
    if (secret_item_get_locked(SECRET_ITEM(l->data))) return true;
  }
  return false;
}

const KeyringError kLocked{"the keyring item is locked"};

}  // namespace

KeyringIds shared_keyring_ids() { return {"ir.vetmo.desktop.signin", "shared"}; }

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

Expected<std::optional<SharedRecord>, KeyringError> read_shared_record(const KeyringIds& ids) {
  Keyring keyring;
  KeyringError err;
  ItemList items;
  if (!keyring.open(err) || !keyring.search(ids, /*load=*/true, items, err)) return unexpected(err);
  if (!items.list) return std::optional<SharedRecord>();

  for (GList* l = items.list; l; l = l->next) {
    auto* item = SECRET_ITEM(l->data);
    if (secret_item_get_locked(item)) continue;
    g_autoptr(SecretValue) value = secret_item_get_secret(item);
    if (!value) return unexpected(KeyringError{"the keyring gave no secret for the item"});
    gsize length = 0;
    const char* bytes = secret_value_get(value, &length);
    std::string_view text(bytes ? bytes : "", bytes ? length : 0);
    if (!is_utf8(text)) return unexpected(KeyringError{"the secret is not UTF-8 text"});
    return parse_shared_record(text);
  }
  return unexpected(kLocked);
}

Expected<void, KeyringError> store_shared_record(const KeyringIds& ids,
                                                 std::string_view json_text) {
  Keyring keyring;
  KeyringError err;
  ItemList items;
  if (!keyring.open(err) || !keyring.search(ids, /*load=*/false, items, err))
    return unexpected(err);
  if (any_locked(items)) return unexpected(kLocked);
  if (!items.list) {
    if (!keyring.create(ids, json_text, err)) return unexpected(err);
    return {};
  }
  // Every item that carries the names gets the new secret, so that no reader finds an old one.
  for (GList* l = items.list; l; l = l->next) {
    if (!keyring.set_secret(SECRET_ITEM(l->data), json_text, err)) return unexpected(err);
  }
  return {};
}

Expected<void, KeyringError> delete_shared_record(const KeyringIds& ids) {
  Keyring keyring;
  KeyringError err;
  ItemList items;
  if (!keyring.open(err) || !keyring.search(ids, /*load=*/false, items, err))
    return unexpected(err);
  if (any_locked(items)) return unexpected(kLocked);
  for (GList* l = items.list; l; l = l->next) {
    if (!keyring.remove(SECRET_ITEM(l->data), err)) return unexpected(err);
  }
  return {};
}

}  // namespace signin
