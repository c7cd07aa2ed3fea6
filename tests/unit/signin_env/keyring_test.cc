// The shared record in a real Secret Service (gnome-keyring on the harness's private bus), and
// the failures when there is none. Cases without a service run in child processes, because a
// process keeps its first session-bus connection for good.
#include <fcntl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "shared-signin/keyring.h"
#include "shared-signin/record.h"

// spawn() copies the parent's environment from this array; POSIX leaves its declaration to the
// program.
extern char** environ;

namespace signin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// When this variable is set, the test binary acts as a probe child and ends before any test runs;
// expect_all_fail() sets it to "probe".
constexpr const char* kRoleVar = "SIGNIN_KEYRING_TEST_ROLE";
// The tests dereference new_shared_record() results unchecked, so this token, and the same token
// with "xyz" appended, must be ones it accepts.
const std::string kToken = "abcdefghijklmnop0123";

// ---- child: every operation against whatever bus DBUS_SESSION_BUS_ADDRESS names ----

// Exit code: a bit for each operation that did not fail (1 read, 2 store, 4 delete).
int probe() {
  auto ids = shared_keyring_ids();
  int code = 0;
  // Only the outer result is tested, so a read that reaches a service and finds no record sets the
  // bit too. If read and delete succeeded and store failed, the code would be 1 | 4 = 5.
  if (read_shared_record(ids)) code |= 1;
  if (store_shared_record(ids, shared_record_to_json(*new_shared_record("u1", kToken)))) code |= 2;
  if (delete_shared_record(ids)) code |= 4;
  return code;
}

// The initialiser runs during static initialisation, before main(), so a probe child never reaches
// googletest. It must stay below kToken: variables of one source file are initialised in order,
// and probe() reads that string. _Exit ends the child without running destructors or atexit
// handlers. An unknown role gives 100, which no combination of the three bits (at most 7) can
// produce.
const bool kChildRan = [] {
  const char* role = std::getenv(kRoleVar);
  if (!role) return false;
  std::_Exit(std::strcmp(role, "probe") == 0 ? probe() : 100);
}();

// ---- helpers ----

const SecretSchema* schema_named(const char* name) {
  // The schemas live until the process ends, so a returned pointer stays good after the call. Each
  // is held by its own unique_ptr because growing the vector moves the pointers and not the
  // schemas. The name is stored as a bare pointer, so callers must pass a string that lasts as
  // long, such as a literal.
  static std::vector<std::unique_ptr<SecretSchema>> kept;
  auto s = std::make_unique<SecretSchema>();
  *s = SecretSchema{name,
                    SECRET_SCHEMA_NONE,
                    {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                     {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
                     {"target", SECRET_SCHEMA_ATTRIBUTE_STRING},
                     {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}}};
  kept.push_back(std::move(s));
  return kept.back().get();
}

// The caller owns one reference and must drop it with g_object_unref. The session is opened here
// because secrets can only be transferred through one. A failure is recorded as a test failure and
// null is returned.
SecretService* service() {
  GError* error = nullptr;
  SecretService* s = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
  EXPECT_NE(s, nullptr) << (error ? error->message : "");
  g_clear_error(&error);
  return s;
}

// The table has no free functions and copies nothing, so `target` must outlive it. With a null
// target the attribute is left out altogether, and a search then matches items whether or not they
// carry one.
GHashTable* ids_table(const char* target = nullptr) {
  GHashTable* t = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(t, const_cast<char*>("service"),
                      const_cast<char*>("ir.vetmo.desktop.signin"));
  g_hash_table_insert(t, const_cast<char*>("username"), const_cast<char*>("shared"));
  if (target) g_hash_table_insert(t, const_cast<char*>("target"), const_cast<char*>(target));
  return t;
}

// Writes an item as another program might: its own schema name, an extra attribute, any bytes.
void write_foreign_item(const std::string& secret, const char* content_type,
                        const char* schema_name = "org.freedesktop.Secret.Generic",
                        const char* target = "default") {
  SecretService* s = service();
  GError* error = nullptr;
  SecretCollection* login = secret_collection_for_alias_sync(
      s, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
  // A fatal assertion returns from the enclosing function, which is why this helper has to return
  // void.
  ASSERT_NE(login, nullptr) << (error ? error->message : "no default collection");
  GHashTable* attrs = ids_table(target);
  SecretValue* value =
      secret_value_new(secret.data(), static_cast<gssize>(secret.size()), content_type);
  // Without the replace flag this adds an item even where one with the same attributes exists,
  // which lets a test build up several. libsecret records the schema's name as the item's
  // xdg:schema attribute, the one items() reads back.
  SecretItem* item =
      secret_item_create_sync(login, schema_named(schema_name), attrs, "written elsewhere", value,
                              SECRET_ITEM_CREATE_NONE, nullptr, &error);
  EXPECT_NE(item, nullptr) << (error ? error->message : "");
  g_clear_error(&error);
  // This drops the local proxy object only; the item itself stays in the keyring.
  if (item) g_object_unref(item);
  secret_value_unref(value);
  g_hash_table_unref(attrs);
  g_object_unref(login);
  g_object_unref(s);
}

// A copy of what one item holds, independent of the libsecret objects it came from. `has_target`
// tells a missing target from one that is present and empty.
struct ItemInfo {
  std::string secret;
  std::string schema;  // the xdg:schema attribute
  bool has_target = false;
  std::string target;
};

// Every item with the two names, as the keyring holds them.
std::vector<ItemInfo> items() {
  SecretService* s = service();
  GHashTable* attrs = ids_table();
  // DONT_MATCH_NAME takes the schema name out of the search, so items written under other schemas
  // are found as well. Without it, a duplicate left under another name would go uncounted.
  static const SecretSchema any = {"any",
                                   SECRET_SCHEMA_DONT_MATCH_NAME,
                                   {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                    {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                    {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}}};
  GError* error = nullptr;
  // SECRET_SEARCH_ALL is needed to see duplicates, as a search otherwise returns a single match.
  // LOAD_SECRETS fetches the values that secret_item_get_secret() hands out below. The unlock flag
  // is absent, so the search does not ask for locked items to be opened.
  GList* found = secret_service_search_sync(
      s, &any, attrs,
      static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS), nullptr,
      &error);
  EXPECT_EQ(error, nullptr) << (error ? error->message : "");
  g_clear_error(&error);
  std::vector<ItemInfo> out;
  for (GList* l = found; l; l = l->next) {
    auto* item = SECRET_ITEM(l->data);
    ItemInfo info;
    // This gives null for an item whose secret was not loaded; the entry is still listed, with an
    // empty secret, so the item count stays right.
    if (SecretValue* v = secret_item_get_secret(item)) {
      gsize n = 0;
      const char* p = secret_value_get(v, &n);
      // The length is passed along so that zero bytes inside a secret survive the copy.
      info.secret.assign(p, n);
      secret_value_unref(v);
    }
    // The call returns a reference to release, and the looked-up strings belong to the table, so
    // they are copied into `info` before the unref.
    GHashTable* a = secret_item_get_attributes(item);
    if (auto* schema = static_cast<const char*>(g_hash_table_lookup(a, "xdg:schema")))
      info.schema = schema;
    info.has_target = g_hash_table_contains(a, "target");
    if (auto* target = static_cast<const char*>(g_hash_table_lookup(a, "target")))
      info.target = target;
    g_hash_table_unref(a);
    out.push_back(info);
  }
  // Frees the list and drops the reference held on each item; by now `out` contains copies only.
  g_list_free_full(found, g_object_unref);
  g_hash_table_unref(attrs);
  g_object_unref(s);
  return out;
}

// Runs each case against the real service, with no shared item at the start and none left at the
// end. The cases share one keyring, so they rely on both deletes.
class KeyringTest : public testing::Test {
 protected:
  void SetUp() override {
    // The initialiser of kChildRan either yields false or ends the process, so a test body cannot
    // run inside a probe child.
    ASSERT_FALSE(kChildRan);
    ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr)
        << "run inside the integration harness (tests/integration/run_with_platform.py)";
    // Clears what an interrupted earlier run may have left. It must succeed even on an empty
    // keyring, which DeletingAMissingItemSucceeds checks on its own.
    ASSERT_TRUE(delete_shared_record(ids_));
  }
  // googletest calls this after a fatal assertion in the test body too, so a failed case does not
  // hand its items to the next one.
  void TearDown() override { delete_shared_record(ids_); }

  KeyringIds ids_ = shared_keyring_ids();
};

TEST_F(KeyringTest, StoreReadDeleteRoundTrip) {
  // A read has three outcomes: an error, success without a record, and success with one. The outer
  // test separates the first from the others and has_value() separates the last two, hence the
  // double dereference further down.
  auto empty = read_shared_record(ids_);
  ASSERT_TRUE(empty) << empty.error().text;
  EXPECT_FALSE(empty->has_value());

  SharedRecord first = *new_shared_record("user-1", kToken);
  ASSERT_TRUE(store_shared_record(ids_, shared_record_to_json(first)));
  auto got = read_shared_record(ids_);
  ASSERT_TRUE(got && got->has_value());
  EXPECT_EQ(**got, first);

  // A second store replaces the secret of the same item.
  SharedRecord second = *new_shared_record("user-2", kToken + "xyz");
  ASSERT_TRUE(store_shared_record(ids_, shared_record_to_json(second)));
  got = read_shared_record(ids_);
  ASSERT_TRUE(got && got->has_value());
  EXPECT_EQ(**got, second);
  // Looks past the code under test: a read alone could not show whether the second store had added
  // an item instead of replacing the first.
  auto held = items();
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].secret, shared_record_to_json(second));

  ASSERT_TRUE(delete_shared_record(ids_));
  got = read_shared_record(ids_);
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->has_value());
  // Checked through items() as well, since a read that gives no record could also mean an item
  // whose content is no valid record.
  EXPECT_TRUE(items().empty());
}

// The secrets a peer finds when it looks the item up the way its keyring client writes it:
// the generic schema by name, and the default target beside the two names.
std::vector<std::string> peer_lookup() {
  SecretService* s = service();
  GHashTable* attrs = ids_table("default");
  GError* error = nullptr;
  // This schema has no DONT_MATCH_NAME flag, so libsecret adds its name to the attributes to
  // match. An item under another schema, or without the default target, is therefore not returned,
  // unlike in items().
  GList* found = secret_service_search_sync(
      s, schema_named("org.freedesktop.Secret.Generic"), attrs,
      static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS), nullptr,
      &error);
  EXPECT_EQ(error, nullptr) << (error ? error->message : "");
  g_clear_error(&error);
  std::vector<std::string> out;
  for (GList* l = found; l; l = l->next) {
    if (SecretValue* v = secret_item_get_secret(SECRET_ITEM(l->data))) {
      gsize n = 0;
      const char* p = secret_value_get(v, &n);
      out.emplace_back(p, n);
      secret_value_unref(v);
    }
  }
  g_list_free_full(found, g_object_unref);
  g_hash_table_unref(attrs);
  g_object_unref(s);
  return out;
}

TEST_F(KeyringTest, NewItemIsOneAPeerFinds) {
  std::string text = shared_record_to_json(*new_shared_record("user-1", kToken));
  ASSERT_TRUE(store_shared_record(ids_, text));
  auto held = items();
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].schema, "org.freedesktop.Secret.Generic");
  EXPECT_EQ(held[0].target, "default");
  // Comparing the whole vector checks the count and the text at once: a second match would fail it
  // as surely as a wrong secret.
  EXPECT_EQ(peer_lookup(), std::vector<std::string>{text});

  // Updated in place, it keeps what it carries.
  std::string next = shared_record_to_json(*new_shared_record("user-2", kToken));
  ASSERT_TRUE(store_shared_record(ids_, next));
  // The peer's search matches on schema and target, so finding the new text here shows that the
  // update kept both.
  EXPECT_EQ(peer_lookup(), std::vector<std::string>{next});
}

TEST_F(KeyringTest, StoreAndDeleteActOnEveryMatchingItem) {
  // One from a peer, one as an older writer left it (another schema, no target).
  write_foreign_item(shared_record_to_json(*new_shared_record("peer", kToken)), "text/plain");
  // The null target leaves that attribute out, so the two items differ in schema and in attributes
  // and stay separate.
  write_foreign_item(shared_record_to_json(*new_shared_record("older", kToken)), "text/plain",
                     "ir.vetmo.desktop.signin", nullptr);
  // Guards the setup: if only one item had been written, the checks below would pass without
  // testing more than one match.
  ASSERT_EQ(items().size(), 2u);
  std::string text = shared_record_to_json(*new_shared_record("here", kToken));
  ASSERT_TRUE(store_shared_record(ids_, text));
  auto held = items();
  ASSERT_EQ(held.size(), 2u);
  // Both copies must carry the new text. If one kept its old secret, a reader's result would
  // depend on which item it happened to pick.
  for (const auto& item : held) EXPECT_EQ(item.secret, text) << item.schema;
  auto got = read_shared_record(ids_);
  ASSERT_TRUE(got && got->has_value());
  EXPECT_EQ((*got)->user_id, "here");

  ASSERT_TRUE(delete_shared_record(ids_));
  EXPECT_TRUE(items().empty()) << "no stale copy may survive a sign-out";
}

// SetUp has already emptied the keyring, so neither call finds an item; a repeated sign-out has to
// count as success.
TEST_F(KeyringTest, DeletingAMissingItemSucceeds) {
  EXPECT_TRUE(delete_shared_record(ids_));
  EXPECT_TRUE(delete_shared_record(ids_));
}

TEST_F(KeyringTest, ItemWrittenUnderAnotherSchemaIsFoundAndUpdatedInPlace) {
  SharedRecord rec = *new_shared_record("elsewhere", kToken);
  write_foreign_item(shared_record_to_json(rec), "text/plain");
  auto got = read_shared_record(ids_);
  ASSERT_TRUE(got && got->has_value()) << (got ? "none" : got.error().text);
  EXPECT_EQ(**got, rec);

  SharedRecord next = *new_shared_record("here", kToken);
  ASSERT_TRUE(store_shared_record(ids_, shared_record_to_json(next)));
  auto held = items();
  ASSERT_EQ(held.size(), 1u) << "a second item would leave readers to pick one";
  EXPECT_EQ(held[0].secret, shared_record_to_json(next));
  // The schema and the target are those write_foreign_item() gave the item, which shows that the
  // store changed the secret and not the attributes.
  EXPECT_EQ(held[0].schema, "org.freedesktop.Secret.Generic");
  EXPECT_TRUE(held[0].has_target);

  ASSERT_TRUE(delete_shared_record(ids_));
  EXPECT_TRUE(items().empty());
}

// Contents that can be read but form no valid record count as "no record" and not as an error. The
// list covers text that is not JSON, an empty secret, another version, a repeated key, a token of
// 5 characters, a wrong top-level type and a trailing zero byte.
TEST_F(KeyringTest, SecretThatIsNoValidRecordReadsAsNone) {
  // The last entry gives its length because the plain constructor would stop at the zero byte:
  // {"v":1} is 7 characters, and the eighth is the zero.
  const std::vector<std::string> secrets = {
      "not json",
      "",
      R"({"v":2,"user_id":"u1","refresh_token":"abcdefghijklmnop"})",
      R"({"v":1,"v":1,"user_id":"u1","refresh_token":"abcdefghijklmnop"})",
      R"({"v":1,"user_id":"u1","refresh_token":"short"})",
      R"([1,"u1"])",
      std::string("{\"v\":1}\0", 8),
  };
  for (const auto& secret : secrets) {
    // The store takes any text without judging it, so these secrets can go in through the normal
    // path. Each round overwrites the one before.
    ASSERT_TRUE(store_shared_record(ids_, secret));
    auto got = read_shared_record(ids_);
    ASSERT_TRUE(got) << secret << ": " << got.error().text;
    EXPECT_FALSE(got->has_value()) << secret;
  }
}

TEST_F(KeyringTest, SecretThatIsNotUtf8IsAFailureNotNoRecord) {
  for (const char* type : {"text/plain", "application/octet-stream"}) {
    // write_foreign_item() adds and never replaces, so without this the second round would find
    // the first round's item as well.
    ASSERT_TRUE(delete_shared_record(ids_));
    // The byte 0xFF occurs in no valid UTF-8 text. Both content types are tried so that the label
    // on the secret cannot change the outcome.
    write_foreign_item("{\"v\":1,\xFF}", type);
    auto got = read_shared_record(ids_);
    // Here the outer result itself must fail, in contrast to readable text that is merely no
    // record, which reads as success without a value.
    ASSERT_FALSE(got) << type;
    EXPECT_FALSE(got.error().text.empty());
  }
}

// ---- locked items: a failure, and no prompt ----

// A collection of its own, made and unlocked without a prompt through gnome-keyring's
// interface for that, so that locking it leaves the login collection alone.
class LockedCollection {
 public:
  // Each step returns early on failure and leaves path_ empty, which is what ok() tests. Where a
  // D-Bus call was the step that failed, error_ says which one.
  LockedCollection() {
    GError* error = nullptr;
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus_) return;
    // The "plain" algorithm sends secrets unencrypted within the session, so the structures built
    // later can hold the raw bytes with an empty parameter field.
    GVariant* session =
        call("/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "OpenSession",
             g_variant_new("(sv)", "plain", g_variant_new_string("")), "(vo)");
    if (!session) return;
    const char* session_path = nullptr;
    GVariant* ignored = nullptr;
    // "&o" lends a pointer into `session`, so the path must be copied before that variant is
    // released. "v" hands over a reference of its own, which is released separately.
    g_variant_get(session, "(v&o)", &ignored, &session_path);
    session_path_ = session_path;
    g_variant_unref(ignored);
    g_variant_unref(session);

    GVariantBuilder props;
    g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&props, "{sv}", "org.freedesktop.Secret.Collection.Label",
                          g_variant_new_string("signin-test-locked"));
    const char pw[] = "locked-pw";
    // A Secret Service secret is a structure of session path, parameters, value and content type.
    // The value leaves out the terminating zero: "locked-pw" takes 10 bytes as an array and 9 are
    // sent, so that the zero does not become part of the password.
    GVariant* master = g_variant_new(
        "(o@ay@ays)", session_path_.c_str(),
        g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1),
        g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, pw, sizeof pw - 1, 1), "text/plain");
    // The variants made here start out floating, and the call that receives them takes them over,
    // so `props` and `master` need no release.
    GVariant* made = call(
        "/org/freedesktop/secrets", "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface",
        "CreateWithMasterPassword", g_variant_new("(a{sv}@(oayays))", &props, master), "(o)");
    if (!made) return;
    const char* path = nullptr;
    g_variant_get(made, "(&o)", &path);
    // path_ is set last, so a non-empty value means that the session and the collection both
    // exist.
    path_ = path;
    g_variant_unref(made);
  }
  // Deletes the collection also when the test leaves early on a fatal assertion. The connection is
  // released last because call() still needs it.
  ~LockedCollection() {
    if (!path_.empty()) {
      GVariant* r =
          call(path_.c_str(), "org.freedesktop.Secret.Collection", "Delete", nullptr, "(o)");
      if (r) g_variant_unref(r);
    }
    if (bus_) g_object_unref(bus_);
  }
  bool ok() const { return !path_.empty(); }
  const std::string& error() const { return error_; }

  // Adds an item with the shared record's names, then locks the collection.
  bool add_item_and_lock(const std::string& secret) {
    GVariantBuilder attrs;
    g_variant_builder_init(&attrs, G_VARIANT_TYPE("a{ss}"));
    // Neither a target nor a schema name is given, so the item can only be found by the two shared
    // names.
    g_variant_builder_add(&attrs, "{ss}", "service", "ir.vetmo.desktop.signin");
    g_variant_builder_add(&attrs, "{ss}", "username", "shared");
    GVariantBuilder props;
    g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&props, "{sv}", "org.freedesktop.Secret.Item.Label",
                          g_variant_new_string("locked item"));
    g_variant_builder_add(&props, "{sv}", "org.freedesktop.Secret.Item.Attributes",
                          g_variant_builder_end(&attrs));
    GVariant* value = g_variant_new(
        "(o@ay@ays)", session_path_.c_str(),
        g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1),
        g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, secret.data(), secret.size(), 1),
        "text/plain");
    // The final TRUE asks the service to replace an item that has the same attributes.
    GVariant* made = call(path_.c_str(), "org.freedesktop.Secret.Collection", "CreateItem",
                          g_variant_new("(a{sv}@(oayays)b)", &props, value, TRUE), "(oo)");
    if (!made) return false;
    g_variant_unref(made);
    // The "^ao" format reads a plain C array and finds its end by the null pointer. Locking comes
    // after the item is created, because a locked collection accepts no new item.
    const char* paths[] = {path_.c_str(), nullptr};
    GVariant* locked = call("/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "Lock",
                            g_variant_new("(^ao)", paths), "(aoo)");
    if (!locked) return false;
    g_variant_unref(locked);
    return true;
  }

 private:
  // Makes one blocking call of at most 5 seconds. It takes over floating `args`, which may be null
  // for a method without parameters. A reply of a type other than `reply_type` counts as an error.
  // On success the caller must unref the result; on failure it gets null and error_ becomes the
  // method name and message.
  GVariant* call(const char* path, const char* iface, const char* method, GVariant* args,
                 const char* reply_type) {
    GError* error = nullptr;
    GVariant* r = g_dbus_connection_call_sync(
        bus_, "org.freedesktop.secrets", path, iface, method, args, G_VARIANT_TYPE(reply_type),
        G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, nullptr, &error);
    if (!r) error_ = std::string(method) + ": " + (error ? error->message : "?");
    g_clear_error(&error);
    return r;
  }

  GDBusConnection* bus_ = nullptr;
  // Every secret sent to the service names this session, so the path is kept for
  // add_item_and_lock().
  std::string session_path_;
  std::string path_;
  std::string error_;
};

TEST_F(KeyringTest, LockedItemIsAFailureAndNeverPrompts) {
  // This object is destroyed at the end of the test body, before TearDown, so the delete there no
  // longer meets the locked item.
  LockedCollection locked;
  // The collection is made through an interface private to gnome-keyring. Where that is not
  // offered the case is skipped, since it could not be set up without a prompt.
  if (!locked.ok()) GTEST_SKIP() << "cannot make a collection without a prompt: " << locked.error();
  ASSERT_TRUE(locked.add_item_and_lock(shared_record_to_json(*new_shared_record("u1", kToken))))
      << locked.error();

  auto start = Clock::now();
  auto got = read_shared_record(ids_);
  EXPECT_FALSE(got) << "a locked item must not read as a record or as none";
  // The text does not matter, as the store does not validate it; the refusal has to come from the
  // lock.
  EXPECT_FALSE(store_shared_record(ids_, "{}"));
  EXPECT_FALSE(delete_shared_record(ids_));
  // Each call has its own deadline; a prompt would have held them up to it.
  EXPECT_LT(Clock::now() - start, 15s);
}

// ---- no Secret Service ----

struct Child {
  // A pid of -1 means that there is no child to wait for; wait_exit() puts the struct back into
  // this state.
  pid_t pid = -1;
  // The read end of the child's stdout, or -1 when it was not captured. wait_exit() closes it.
  int out = -1;
};

Child spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env_extra,
            bool capture_stdout) {
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) {
    std::string_view kv(*e);
    bool overridden = false;
    for (const auto& x : env_extra) {
      // Names are compared with their "=" included, so an override "AB=1" gives "AB=" and replaces
      // "AB=2" but leaves "ABC=3" alone. The inherited entry has to go, because with two entries
      // of one name the child's getenv would normally find the first.
      if (kv.substr(0, kv.find('=') + 1) == x.substr(0, x.find('=') + 1)) overridden = true;
    }
    if (!overridden) env_text.emplace_back(kv);
  }
  for (const auto& x : env_extra) env_text.push_back(x);
  // The pointers refer into the strings of env_text and argv_copy, so both vectors must be
  // complete before any address is taken: growing them could move the characters. Both must also
  // stay alive until the spawn call returns.
  std::vector<char*> envp, args;
  for (auto& s : env_text) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_copy = argv;
  for (auto& a : argv_copy) args.push_back(a.data());
  args.push_back(nullptr);

  Child child;
  int p[2] = {-1, -1};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (capture_stdout) {
    // Close-on-exec shuts both original pipe ends in the child, while the copy that dup2 places on
    // descriptor 1 stays open. The child then holds the pipe through its stdout alone.
    EXPECT_EQ(::pipe2(p, O_CLOEXEC), 0);
    posix_spawn_file_actions_adddup2(&fa, p[1], 1);
  }
  // A name without a slash, such as dbus-daemon, is looked up in PATH; a full path is used as it
  // stands. The error number comes back as the return value, not in errno.
  int rc = posix_spawnp(&child.pid, args[0], &fa, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  EXPECT_EQ(rc, 0) << argv[0] << ": " << std::strerror(rc);
  // The parent gives up its write end so that read_line() sees end of file once the child has
  // gone; otherwise the pipe would stay open.
  if (capture_stdout) {
    ::close(p[1]);
    child.out = p[0];
  }
  return child;
}

// The exit code, or -1 after killing the child when it did not end within `limit`.
int wait_exit(Child& child, std::chrono::milliseconds limit, int stop_signal = 0) {
  // A negative result is never an exit code: -1 means killed at the limit, -2 ended by a signal,
  // -3 no child to wait for.
  if (child.pid <= 0) return -3;
  if (stop_signal) ::kill(child.pid, stop_signal);
  auto end = Clock::now() + limit;
  int status = 0;
  for (;;) {
    // Polls without blocking so that the limit can be enforced. Past the limit the child gets
    // SIGKILL and a blocking wait, which leaves no zombie behind.
    if (::waitpid(child.pid, &status, WNOHANG) == child.pid) break;
    if (Clock::now() >= end) {
      ::kill(child.pid, SIGKILL);
      ::waitpid(child.pid, &status, 0);
      status = -1;
      break;
    }
    std::this_thread::sleep_for(5ms);
  }
  if (child.out >= 0) ::close(child.out);
  // Clearing the struct makes a second call return -3 instead of waiting on a pid that the system
  // may have reused.
  child = {};
  if (status == -1) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
}

std::string read_line(int fd, std::chrono::milliseconds limit) {
  ::fcntl(fd, F_SETFL, O_NONBLOCK);
  std::string line;
  auto end = Clock::now() + limit;
  // Reads single bytes so that nothing after the newline is taken from the pipe. The descriptor is
  // non-blocking, which lets the time limit hold against a writer that stays silent.
  while (Clock::now() < end) {
    char c;
    ssize_t n = ::read(fd, &c, 1);
    if (n == 1) {
      if (c == '\n') return line;
      line += c;
    } else if (n == 0) {
      // At end of file, as at the time limit, the caller gets whatever part of a line has arrived,
      // possibly nothing.
      break;
    } else {
      std::this_thread::sleep_for(5ms);
    }
  }
  return line;
}

class NoSecretServiceTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(kChildRan);
    // mkdtemp writes the generated name over the X characters, so this has to be a modifiable
    // array and not a pointer to a literal.
    char tmpl[] = "/tmp/signin-nobus-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    // The overload with an error code does not throw, so a failed clean-up does not turn into a
    // test failure.
    fs::remove_all(dir_, ec);
  }

  // Runs every operation in a child on `address`; all must fail, within their deadlines.
  void expect_all_fail(const std::string& address, const char* what) {
    // The child is this same executable, found through its /proc link; the role variable makes it
    // run probe() and nothing else.
    std::string exe = fs::read_symlink("/proc/self/exe").string();
    auto start = Clock::now();
    Child child = spawn(
        {exe}, {std::string(kRoleVar) + "=probe", "DBUS_SESSION_BUS_ADDRESS=" + address}, false);
    // The kill limit is longer than the 25 seconds checked below, so a child that ends after 27
    // seconds still reports its exit code and then fails on time alone.
    int code = wait_exit(child, 30s);
    EXPECT_EQ(code, 0) << what << ": -1 did not end; bits 1 read, 2 store, 4 delete succeeded";
    EXPECT_LT(Clock::now() - start, 25s) << what;
  }

  fs::path dir_;
};

TEST_F(NoSecretServiceTest, AddressWhereNobodyListens) {
  // The directory exists but the socket was never created, so connecting fails at once and no
  // deadline comes into play.
  expect_all_fail("unix:path=" + (dir_ / "no-bus").string(), "no bus");
}

TEST_F(NoSecretServiceTest, BusWithoutTheService) {
  // No service directories: nothing may be activated behind the test's back.
  fs::path config = dir_ / "bus.conf";
  // The stream is a temporary, so the file is written out and closed at the end of this statement,
  // before the daemon reads it.
  std::ofstream(config)
      << R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=)"
      << (dir_ / "bus").string() << R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";
  // --nofork keeps the daemon in the process whose pid is held, so the later signal reaches it.
  // --print-address=1 writes the address to stdout, which is the captured pipe.
  Child bus =
      spawn({"dbus-daemon", "--config-file=" + config.string(), "--nofork", "--print-address=1"},
            {}, true);
  // Also serves as the wait for readiness: the probe starts only after the daemon has announced
  // its address.
  std::string address = read_line(bus.out, 10s);
  ASSERT_FALSE(address.empty()) << "dbus-daemon gave no address";
  expect_all_fail(address, "bus without service");
  // Sends SIGTERM and reaps the daemon. An exit code and the -2 for death by that signal both
  // pass; -3, for no child, does not.
  EXPECT_GE(wait_exit(bus, 5s, SIGTERM), -2);
}

TEST_F(NoSecretServiceTest, PeerThatNeverSpeaks) {
  // A socket that takes connections into its backlog and never answers: only the deadline
  // ends the calls.
  int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(s, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string path = (dir_ / "mute").string();
  // The structure starts zeroed and at most size - 1 bytes are copied, so the path always ends in
  // a zero byte.
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Listening is what makes the case work: the kernel then completes a client's connect without
  // any accept(). A socket that was only bound would refuse it, and the probe would fail early
  // instead of waiting.
  ASSERT_EQ(::listen(s, 16), 0);
  expect_all_fail("unix:path=" + path, "mute peer");
  ::close(s);
}

}  // namespace
}  // namespace signin
