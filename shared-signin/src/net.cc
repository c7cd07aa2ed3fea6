#include "shared-signin/net.h"

// Calls go through the table below, never to the declared functions: no type-checking macros.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdlib>
#include <mutex>

#include "platform/hosts.h"

namespace signin {
namespace {

using nlohmann::json;

constexpr long kConnectTimeoutMs = 4000;
constexpr long kRequestTimeoutMs = 8000;
constexpr long kFallbackTimeoutMs = 30000;
constexpr const char* kUserAgent = "VetmoDesktop-Signin/0.1.0";

// libcurl and its TLS, LDAP and SSH libraries take about as long to load and set up as the
// web engine's first load takes over its own: they are loaded at the first request, which most
// starts of the shell never make, and never unloaded.
struct CurlApi {
  CURLcode (*global_init)(long);
  CURL* (*easy_init)();
  void (*easy_cleanup)(CURL*);
  void (*easy_reset)(CURL*);
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
  CURLcode (*easy_perform)(CURL*);
  curl_slist* (*slist_append)(curl_slist*, const char*);
  void (*slist_free_all)(curl_slist*);
};

template <typename F>
bool bind(void* lib, const char* name, F& fn) {
  fn = reinterpret_cast<F>(dlsym(lib, name));
  return fn != nullptr;
}

// nullptr when libcurl cannot be loaded: every request is then unavailable.
const CurlApi* curl_api() {
  static const CurlApi* api = []() -> const CurlApi* {
    void* lib = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) return nullptr;
    static CurlApi a;
    bool ok = bind(lib, "curl_global_init", a.global_init) &&
              bind(lib, "curl_easy_init", a.easy_init) &&
              bind(lib, "curl_easy_cleanup", a.easy_cleanup) &&
              bind(lib, "curl_easy_reset", a.easy_reset) &&
              bind(lib, "curl_easy_setopt", a.easy_setopt) &&
              bind(lib, "curl_easy_getinfo", a.easy_getinfo) &&
              bind(lib, "curl_easy_perform", a.easy_perform) &&
              bind(lib, "curl_slist_append", a.slist_append) &&
              bind(lib, "curl_slist_free_all", a.slist_free_all);
    if (!ok || a.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return nullptr;
    return &a;
  }();
  return api;
}

// A header value may not carry control characters: CR or LF would start a header of its own.
bool valid_header_value(std::string_view v) {
  for (char c : v) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) return false;
  }
  return true;
}

// State of one exchange, shared with libcurl's callbacks.
struct Transfer {
  CURL* curl = nullptr;
  bool read_body = true;
  bool headers_done = false;  // the final status line and its headers have arrived
  std::string body;
};

// Only reached once curl_api() has loaded.
const CurlApi& lib() { return *curl_api(); }

long status_of(CURL* curl) {
  long code = 0;
  lib().easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
  return code;
}

bool is_2xx(long code) { return code >= 200 && code <= 299; }

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  std::string_view line(data, n);
  if (line == "\r\n" || line == "\n") {
    long code = status_of(t->curl);
    if (code >= 200) {  // the end of an interim 1xx block is not the reply
      t->headers_done = true;
      curl_off_t length = -1;
      lib().easy_getinfo(t->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
      // A body that is not wanted, or that announces more than the cap, is not waited for.
      if (!t->read_body || !is_2xx(code) || length > static_cast<curl_off_t>(HttpClient::kMaxBody))
        return 0;
    }
  }
  return n;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  if (!t->read_body || !is_2xx(status_of(t->curl))) return 0;
  if (t->body.size() + n > HttpClient::kMaxBody) return 0;  // stops the transfer
  t->body.append(data, n);
  return n;
}

struct Headers {
  curl_slist* list = nullptr;
  Headers() = default;
  Headers(const Headers&) = delete;
  Headers& operator=(const Headers&) = delete;
  ~Headers() { lib().slist_free_all(list); }
  void add(const std::string& h) { list = lib().slist_append(list, h.c_str()); }
};

// A member of an object reply, or null.
const json* member(const json& doc, const char* key) {
  if (!doc.is_object()) return nullptr;
  auto it = doc.find(key);
  return it == doc.end() ? nullptr : &*it;
}

const std::string* string_member(const json& doc, const char* key) {
  const json* m = member(doc, key);
  return m && m->is_string() ? m->get_ptr<const std::string*>() : nullptr;
}

}  // namespace

struct HttpClient::Impl {
  std::mutex mu;
  CURL* curl = nullptr;
  bool built = false;
  std::string origin;

  // Our settings; false when libcurl refuses one of them.
  bool configure() {
    bool ok = lib().easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs) == CURLE_OK;
    ok = ok && lib().easy_setopt(curl, CURLOPT_TIMEOUT_MS, kRequestTimeoutMs) == CURLE_OK;
    ok = ok && lib().easy_setopt(curl, CURLOPT_USERAGENT, kUserAgent) == CURLE_OK;
    return ok && common() == CURLE_OK;
  }

  // What every client keeps, the fall-back one included.
  CURLcode common() {
    CURLcode rc = lib().easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);  // we run on many threads
    if (rc == CURLE_OK) rc = lib().easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
    if (rc == CURLE_OK) rc = lib().easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    if (rc == CURLE_OK) rc = lib().easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    if (rc == CURLE_OK) rc = lib().easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    // libcurl has its own bundle path; follow OpenSSL's variable as the other TLS users do.
    const char* ca = std::getenv("SSL_CERT_FILE");
    if (rc == CURLE_OK && ca && *ca) rc = lib().easy_setopt(curl, CURLOPT_CAINFO, ca);
    return rc;
  }

  // Made at the first request, under mu.
  void build() {
    built = true;
    if (curl_api() == nullptr) return;
    curl = lib().easy_init();
    if (!curl || configure()) return;
    // The settings would not take: fall back to libcurl's own defaults with a 30 s limit.
    lib().easy_reset(curl);
    common();
    lib().easy_setopt(curl, CURLOPT_TIMEOUT_MS, kFallbackTimeoutMs);
  }

  ~Impl() {
    if (curl) lib().easy_cleanup(curl);
  }
};

HttpClient::HttpClient() : HttpClient(std::string(vetmo::kWebAppOrigin)) {}

HttpClient::HttpClient(std::string origin) : impl_(std::make_unique<Impl>()) {
  impl_->origin = std::move(origin);
}

HttpClient::~HttpClient() = default;
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;

Expected<HttpReply, NetError> HttpClient::post_json(std::string_view path, const json& body,
                                                    std::optional<std::string_view> bearer,
                                                    bool read_body) {
  if (!impl_) return unexpected(NetError::unavailable);
  if (bearer && !valid_header_value(*bearer)) return unexpected(NetError::unavailable);
  std::string payload;
  try {
    payload = body.dump();  // std::map order: members by key bytes, compact
  } catch (const json::exception&) {
    return unexpected(NetError::unavailable);  // a string that is not UTF-8
  }

  std::lock_guard lk(impl_->mu);
  if (!impl_->built) impl_->build();
  CURL* curl = impl_->curl;
  if (!curl) return unexpected(NetError::unavailable);
  Headers headers;
  headers.add("Content-Type: application/json");
  headers.add("Expect:");  // no 100-continue wait for bodies above 1 KiB
  if (bearer) headers.add("Authorization: Bearer " + std::string(*bearer));

  Transfer t;
  t.curl = curl;
  t.read_body = read_body;
  std::string url = impl_->origin + std::string(path);
  lib().easy_setopt(curl, CURLOPT_URL, url.c_str());
  lib().easy_setopt(curl, CURLOPT_HTTPHEADER, headers.list);
  lib().easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload.size()));
  lib().easy_setopt(curl, CURLOPT_POSTFIELDS, payload.data());
  lib().easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  lib().easy_setopt(curl, CURLOPT_HEADERDATA, &t);
  lib().easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  lib().easy_setopt(curl, CURLOPT_WRITEDATA, &t);
  CURLcode rc = lib().easy_perform(curl);

  // Leave nothing that points at this call's locals on the handle.
  lib().easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
  lib().easy_setopt(curl, CURLOPT_POSTFIELDS, nullptr);
  lib().easy_setopt(curl, CURLOPT_HEADERDATA, nullptr);
  lib().easy_setopt(curl, CURLOPT_WRITEDATA, nullptr);

  if (rc != CURLE_OK && !t.headers_done) return unexpected(NetError::unavailable);
  HttpReply reply;
  reply.status = status_of(curl);
  reply.body_complete = rc == CURLE_OK && read_body;
  if (reply.body_complete) reply.body = std::move(t.body);
  return reply;
}

HttpClient signin_http_client() { return HttpClient(); }

Expected<json, NetError> read_json_reply(HttpReply reply) {
  if (reply.status == 401 || reply.status == 403) return unexpected(NetError::refused);
  if (!is_2xx(reply.status)) return unexpected(NetError::unavailable);
  if (!reply.body_complete) return unexpected(NetError::bad_reply);
  std::string body = std::move(reply.body);  // the reply is consumed either way
  json doc = json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return unexpected(NetError::bad_reply);
  return doc;
}

namespace {

Expected<json, NetError> call(HttpClient& client, std::string_view path, const json& body,
                              std::optional<std::string_view> bearer = std::nullopt) {
  auto reply = client.post_json(path, body, bearer);
  if (!reply) return unexpected(reply.error());
  return read_json_reply(std::move(reply).value());
}

}  // namespace

Expected<std::string, NetError> mint_ticket(HttpClient& client, std::string_view access_token) {
  auto doc = call(client, "/api/sso/ticket", {{"panel", "ulvo-desktop"}}, access_token);
  if (!doc) return unexpected(doc.error());
  const std::string* ticket = string_member(*doc, "ticket");
  if (!ticket || ticket->size() < 16) return unexpected(NetError::bad_reply);
  return *ticket;
}

Expected<ClientSession, NetError> exchange_ticket(HttpClient& client, std::string_view ticket) {
  auto doc = call(client, "/api/sso/client-session", {{"ticket", ticket}});
  if (!doc) return unexpected(doc.error());
  const json* user = member(*doc, "user");
  const std::string* id = user ? string_member(*user, "id") : nullptr;
  const std::string* token = string_member(*doc, "token");
  const std::string* refresh = string_member(*doc, "refreshToken");
  if (!id || id->empty() || !token || !refresh) return unexpected(NetError::bad_reply);
  return ClientSession{*id, *token, *refresh};
}

Expected<RefreshedSession, NetError> refresh_session(HttpClient& client,
                                                     std::string_view refresh_token) {
  auto doc = call(client, "/api/auth/refresh", {{"refreshToken", refresh_token}});
  if (!doc) return unexpected(doc.error());
  const std::string* token = string_member(*doc, "token");
  const std::string* refresh = string_member(*doc, "refreshToken");
  if (!token || !refresh) return unexpected(NetError::bad_reply);
  return RefreshedSession{*token, *refresh};
}

void logout_everywhere(HttpClient& client, std::string_view refresh_token) {
  json body = {{"everywhere", true}, {"refreshToken", refresh_token}};
  (void)client.post_json("/api/auth/logout", body, std::nullopt, /*read_body=*/false);
}

}  // namespace signin
