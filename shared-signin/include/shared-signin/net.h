// The blocking HTTPS client of the platform's sign-on and authentication endpoints, the reading
// of their JSON replies and the small error kind that every caller maps to its codes.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "shared-signin/expected.h"

namespace signin {

enum class NetError {
  refused,      // the server answered 401 or 403
  unavailable,  // not sent or not answered (connection, TLS, time-out, bad header), other status
  bad_reply,    // a 2xx reply whose body did not arrive in full, is not JSON or lacks members
};

// What came back: the status and, for a 2xx reply, the body.
struct HttpReply {
  long status = 0;
  std::string body;
  bool body_complete = false;  // the whole body arrived within the time-out and the size cap
};

// Owns one libcurl easy handle: connect time-out 4 s, 8 s for the whole exchange (so a body that
// never ends is cut off too), User-Agent "VetmoDesktop-Signin/0.1.0", TLS verified, HTTPS only,
// redirects not followed. A body above 1 MiB is not read. Calls are serialised; build one client
// per job rather than sharing it. Nothing it sends or receives is logged.
class HttpClient {
 public:
  HttpClient();  // the platform's web-app origin
  // Another https origin ("https://host[:port]", no trailing slash); for tests.
  explicit HttpClient(std::string origin);
  ~HttpClient();
  HttpClient(HttpClient&&) noexcept;
  HttpClient& operator=(HttpClient&&) noexcept;

  // POSTs `body` as compact JSON to origin + path. `bearer` adds "Authorization: Bearer ..."; a
  // value with control characters fails as unavailable before anything is sent. Without
  // `read_body` the reply's body is dropped unread. Unavailable when no reply status came.
  Expected<HttpReply, NetError> post_json(std::string_view path, const nlohmann::json& body,
                                          std::optional<std::string_view> bearer = std::nullopt,
                                          bool read_body = true);

  static constexpr size_t kMaxBody = 1 << 20;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

HttpClient signin_http_client();

// 401/403: refused; another status outside 2xx: unavailable; 2xx: the body as one JSON value,
// or bad reply when it did not arrive in full or does not parse.
Expected<nlohmann::json, NetError> read_json_reply(HttpReply reply);

struct ClientSession {
  std::string user_id;
  std::string token;
  std::string refresh_token;
};

struct RefreshedSession {
  std::string token;
  std::string refresh_token;
};

// POST /api/sso/ticket with the access token as Bearer: the ticket (a string of 16 bytes or
// more; anything else is bad reply).
Expected<std::string, NetError> mint_ticket(HttpClient& client, std::string_view access_token);

// POST /api/sso/client-session: needs user.id (non-empty), token and refreshToken as strings.
Expected<ClientSession, NetError> exchange_ticket(HttpClient& client, std::string_view ticket);

// POST /api/auth/refresh: needs token and refreshToken as strings; a reply without them (or a
// reply that is not an object) is bad reply.
Expected<RefreshedSession, NetError> refresh_session(HttpClient& client,
                                                     std::string_view refresh_token);

// POST /api/auth/logout ending the refresh token everywhere. Whatever happens is ignored and
// the reply is not read.
void logout_everywhere(HttpClient& client, std::string_view refresh_token);

}  // namespace signin
