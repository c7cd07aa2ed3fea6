#include "net.h"

#include <curl/curl.h>
#include <hosts.h>

#include <cstdlib>
#include <mutex>

namespace signin {
namespace {

using nlohmann::json;

constexpr long kConnectTimeoutMs = 4000;
constexpr long kRequestTimeoutMs = 8000;
constexpr long kFallbackTimeoutMs = 30000;
constexpr const char* kUserAgent = "VetmoDesktop-Signin/0.1.0";

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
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

long status_of(CURL* curl) {
  long code = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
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
      curl_easy_getinfo(t->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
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
  ~Headers() { curl_slist_free_all(list); }
  void add(const std::string& h) { list = curl_slist_append(list, h.c_str()); }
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
  std::string origin;

  // Our settings; false when libcurl refuses one of them.
  bool configure() {
    bool ok = curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs) == CURLE_OK;
    ok = ok && curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, kRequestTimeoutMs) == CURLE_OK;
    ok = ok && curl_easy_setopt(curl, CURLOPT_USERAGENT, kUserAgent) == CURLE_OK;
    return ok && common() == CURLE_OK;
  }

  // What every client keeps, the fall-back one included.
  CURLcode common() {
    CURLcode rc = curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);  // we run on many threads
    if (rc == CURLE_OK) rc = curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
    if (rc == CURLE_OK) rc = curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    if (rc == CURLE_OK) rc = curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    if (rc == CURLE_OK) rc = curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    // libcurl has its own bundle path; follow OpenSSL's variable as the other TLS users do.
    const char* ca = std::getenv("SSL_CERT_FILE");
    if (rc == CURLE_OK && ca && *ca) rc = curl_easy_setopt(curl, CURLOPT_CAINFO, ca);
    return rc;
  }

  void build() {
    global_init();
    curl = curl_easy_init();
    if (!curl || configure()) return;
    // The settings would not take: fall back to libcurl's own defaults with a 30 s limit.
    curl_easy_reset(curl);
    common();
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, kFallbackTimeoutMs);
  }

  ~Impl() {
    if (curl) curl_easy_cleanup(curl);
  }
};

HttpClient::HttpClient() : HttpClient(std::string(vetmo::kWebAppOrigin)) {}

HttpClient::HttpClient(std::string origin) : impl_(std::make_unique<Impl>()) {
  impl_->origin = std::move(origin);
  impl_->build();
}

HttpClient::~HttpClient() = default;
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;

Expected<HttpReply, NetError> HttpClient::post_json(std::string_view path, const json& body,
                                                    std::optional<std::string_view> bearer,
                                                    bool read_body) {
  if (!impl_ || !impl_->curl) return unexpected(NetError::unavailable);
  if (bearer && !valid_header_value(*bearer)) return unexpected(NetError::unavailable);
  std::string payload;
  try {
    payload = body.dump();  // std::map order: members by key bytes, compact
  } catch (const json::exception&) {
    return unexpected(NetError::unavailable);  // a string that is not UTF-8
  }

  std::lock_guard lk(impl_->mu);
  CURL* curl = impl_->curl;
  Headers headers;
  headers.add("Content-Type: application/json");
  headers.add("Expect:");  // no 100-continue wait for bodies above 1 KiB
  if (bearer) headers.add("Authorization: Bearer " + std::string(*bearer));

  Transfer t;
  t.curl = curl;
  t.read_body = read_body;
  std::string url = impl_->origin + std::string(path);
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.list);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload.size()));
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, payload.data());
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
  CURLcode rc = curl_easy_perform(curl);

  // Leave nothing that points at this call's locals on the handle.
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, nullptr);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, nullptr);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, nullptr);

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
