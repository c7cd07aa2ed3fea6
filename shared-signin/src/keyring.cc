/*
 * Reads, writes and deletes the shared sign-in record, kept as the secret of Secret Service items
 * that are found by their service and username attributes. Each public call builds its own
 * Keyring, opens the service, searches, then acts on the list it got, and the first failure ends
 * the call. A timer thread runs beside these blocking calls and cancels whichever one is in
 * progress when the time for the whole operation is used up. Locked items are reported as an
 * error, not unlocked. No lock between processes is taken here, so a read followed by a store is
 * not atomic by itself.
 */
#include "shared-signin/keyring.h"

#include <libsecret/secret.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "shared-signin/text.h"

namespace signin {
namespace {

// Covers a whole operation, not one D-Bus call: if open and search take 4 s, the writes that
// follow share the 1 s left.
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
          // The predicate is tested before the first sleep, so a destructor that sets done_ before
          // this thread gets here still ends it at once instead of after the full limit.
          std::unique_lock lk(mu_);
          if (!cv_.wait_for(lk, limit, [this] { return done_; })) {
            // Set before the cancel and under the mutex that expired() takes, so a call that fails
            // because of this cancel is sure to find the flag set.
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
    // The join must come before the unref, since the timer thread may still be cancelling the
    // object.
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

// Owns the list and one reference to each item in it. A null list is the empty list and is freed
// without harm.
struct ItemList {
  GList* list = nullptr;
  ItemList() = default;
  ItemList(const ItemList&) = delete;
  ItemList& operator=(const ItemList&) = delete;
  ~ItemList() { g_list_free_full(list, g_object_unref); }
};

// The keys are string literals, so the table has no free function for them; the values are copies
// that it releases with g_free.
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
  // The deadline is looked at first, because a cancelled call also fills in an error, whose text
  // would only say that it was cancelled. The fallback serves calls that fail without setting one.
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
    // Without SECRET_SEARCH_ALL the service would give back a single match, and duplicates would
    // escape the store and the delete.
    int flags = SECRET_SEARCH_ALL | (load ? SECRET_SEARCH_LOAD_SECRETS : 0);
    out.list = secret_service_search_sync(service_, item_schema(), attrs.table,
                                          static_cast<SecretSearchFlags>(flags),
                                          deadline_.cancellable(), &error);
    // A null list also means that nothing matched, so only the error tells a failed search from an
    // empty one.
    if (error) {
      err = failure(deadline_, error, "the keyring search failed");
      return false;
    }
    return true;
  }

  bool set_secret(SecretItem* item, std::string_view text, KeyringError& err) {
    // The length is passed because a string_view need not end in a zero byte.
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
    // Null with no error set means that no collection has the default alias; the fallback text is
    // then the one reported.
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
    // With REPLACE, an item with the same attributes that appeared since the search is
    // overwritten, so no duplicate is added.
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

// Takes the first unlocked item that the search lists. An empty optional means either that no item
// exists or that its text is not a valid record; the locked error is given only when items exist
// and all of them are locked.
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
    // An unlocked item can still lack a loaded secret; that is an error, so that it is not
    // mistaken for being signed out.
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
  // Checked before the first write, so one locked item among several leaves them all as they were.
  if (any_locked(items)) return unexpected(kLocked);
  if (!items.list) {
    if (!keyring.create(ids, json_text, err)) return unexpected(err);
    return {};
  }
  // Every item that carries the names gets the new secret, so that no reader finds an old one.
  for (GList* l = items.list; l; l = l->next) {
    // A failure stops here, and the items before this one already hold the new secret.
    if (!keyring.set_secret(SECRET_ITEM(l->data), json_text, err)) return unexpected(err);
  }
  return {};
}

// Finding no item counts as success, so deleting twice is harmless.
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
