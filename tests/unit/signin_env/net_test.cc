// The sign-on client against the harness's loopback https stand-in of the web-app origin. The
// stand-in is scripted through its control calls under /__test/.
#include "shared-signin/net.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netdb.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace signin {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Sixteen bytes is the shortest ticket accepted in the cases below: this one passes, while
// k16.substr(1), with 15, is a bad reply.
const std::string k16 = "0123456789abcdef";

// Takes the script by value, so the case table it came from stays unchanged.
json with_path(json script, const char* path) {
  script["path"] = path;
  return script;
}

// The stand-in's control calls, made with a plain libcurl handle of the test's own.
class StandIn {
 public:
  // An unset variable gives an empty string, which then fails the comparison in SetUp with its
  // hint about the harness.
  static std::string base() {
    const char* b = std::getenv("VETMO_STANDIN");
    return b ? b : "";
  }

  // Each round of a table calls this so that neither scripted replies nor logged requests carry
  // over; the checks for exactly one request depend on it.
  static void reset() { ASSERT_EQ(request("POST", "/__test/reset", "{}").first, 200); }

  // Scripts the reply to `path`; the fields are those of the control call.
  static void reply(json fields) {
    auto [status, body] = request("POST", "/__test/reply", fields.dump());
    ASSERT_EQ(status, 200) << body;
  }

  static json requests(const std::string& path) {
    auto [status, body] = request("GET", "/__test/requests?path=" + path, "");
    EXPECT_EQ(status, 200) << body;
    // Parsing with exceptions turned off yields a discarded value for a malformed body, so the
    // test fails on its own checks instead of by a throw.
    return json::parse(body, nullptr, false);
  }

 private:
  // libcurl takes any return value other than the number of bytes offered as a write error and
  // aborts the transfer. It calls through a plain function pointer, hence a static member.
  static size_t collect(char* p, size_t s, size_t n, void* out) {
    static_cast<std::string*>(out)->append(p, s * n);
    return s * n;
  }

  static std::pair<long, std::string> request(const char* method, const std::string& path,
                                              const std::string& body) {
    CURL* c = curl_easy_init();
    std::string out;
    std::string url = base() + path;
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 10000L);
    if (const char* ca = std::getenv("SSL_CERT_FILE")) curl_easy_setopt(c, CURLOPT_CAINFO, ca);
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    if (std::string(method) == "POST") {
      // Setting the fields also turns the request into a POST. libcurl keeps the pointer and does
      // not copy the text, so `body` must live until the transfer is done.
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
    }
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &out);
    long status = 0;
    // The status stays 0 when the transfer itself fails, so callers that compare with 200 catch
    // that as well.
    if (curl_easy_perform(c) == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(c);
    return {status, out};
  }
};

class SigninClientTest : public testing::Test {
 protected:
  void SetUp() override {
    // The control calls and the client under test must reach the same host; with any other base,
    // the scripted replies would not be the ones the client gets.
    ASSERT_EQ(StandIn::base(), "https://app.vetmo.ir")
        << "run inside the integration harness (tests/integration/run_with_platform.py)";
    StandIn::reset();
  }

  // Sticky reply for `path` with `status` and a JSON body.
  static void answer(const std::string& path, int status, const json& body) {
    StandIn::reply({{"path", path}, {"status", status}, {"body", body}});
  }

  // googletest builds a new fixture for every test, so no connection or other client state passes
  // from one test to the next.
  HttpClient client_ = signin_http_client();
};

struct Outcome {
  std::optional<NetError> error;
  std::string what;  // for printing
};

// Turns results into words so that a failed comparison prints "refused" and not a raw enum value.
// An empty optional stands for success.
std::string name(std::optional<NetError> e) {
  if (!e) return "ok";
  switch (*e) {
    case NetError::refused:
      return "refused";
    case NetError::unavailable:
      return "unavailable";
    case NetError::bad_reply:
      return "bad_reply";
  }
  return "?";
}

TEST_F(SigninClientTest, MintTicketReadsTheTicketOrMapsTheFailure) {
  // A case sets either `ticket` or `error`; the loop chooses its branch by whether a ticket is
  // expected.
  struct Case {
    const char* what;
    json script;  // the control fields, path added
    std::optional<std::string> ticket;
    std::optional<NetError> error;
  };
  // Several failing statuses carry a valid ticket in the body, such as 401 and 500, so a client
  // that read the body before the status would be caught. 401 and 403 mean refused, while 404, 500
  // and an unfollowed 302 mean unavailable. A 2xx status with an unusable body is a bad reply.
  const std::vector<Case> cases = {
      {"16-byte ticket", {{"status", 200}, {"body", {{"ticket", k16}}}}, k16, {}},
      {"extra members", {{"status", 200}, {"body", {{"ticket", k16}, {"x", 1}}}}, k16, {}},
      {"201", {{"status", 201}, {"body", {{"ticket", k16 + "+"}}}}, k16 + "+", {}},
      {"15-byte ticket",
       {{"status", 200}, {"body", {{"ticket", k16.substr(1)}}}},
       {},
       NetError::bad_reply},
      {"ticket not a string",
       {{"status", 200}, {"body", {{"ticket", 1234567890123456789}}}},
       {},
       NetError::bad_reply},
      {"no ticket", {{"status", 200}, {"body", json::object()}}, {}, NetError::bad_reply},
      {"array", {{"status", 200}, {"body", json::array({k16})}}, {}, NetError::bad_reply},
      {"HTML body",
       {{"status", 200}, {"body_text", "<!doctype html><p>hi</p>"}, {"content_type", "text/html"}},
       {},
       NetError::bad_reply},
      {"empty body", {{"status", 200}, {"body_text", ""}}, {}, NetError::bad_reply},
      {"401", {{"status", 401}, {"body", {{"ticket", k16}}}}, {}, NetError::refused},
      {"403", {{"status", 403}, {"body", {{"error", "no"}}}}, {}, NetError::refused},
      {"500", {{"status", 500}, {"body", {{"ticket", k16}}}}, {}, NetError::unavailable},
      {"404", {{"status", 404}, {"body_text", "nope"}}, {}, NetError::unavailable},
      {"302",
       {{"status", 302},
        {"headers", {{"Location", "https://app.vetmo.ir/elsewhere"}}},
        {"body_text", ""}},
       {},
       NetError::unavailable},
      {"slow but in time",
       {{"status", 200}, {"delay_ms", 1500}, {"body", {{"ticket", k16}}}},
       k16,
       {}},
  };
  for (const auto& c : cases) {
    StandIn::reset();
    StandIn::reply(with_path(c.script, "/api/sso/ticket"));
    // The redirect target offers a valid ticket, so a client that followed the 302 would return
    // k16 instead of failing, and the request would show in the log.
    StandIn::reply({{"path", "/elsewhere"}, {"status", 200}, {"body", {{"ticket", k16}}}});
    auto got = mint_ticket(client_, "access-token-1");
    if (c.ticket) {
      ASSERT_TRUE(got) << c.what << ": " << name(got.error());
      EXPECT_EQ(*got, *c.ticket) << c.what;
    } else {
      ASSERT_FALSE(got) << c.what;
      EXPECT_EQ(name(got.error()), name(c.error)) << c.what;
    }
    EXPECT_TRUE(StandIn::requests("/elsewhere").empty()) << c.what << ": a redirect was followed";
  }
}

TEST_F(SigninClientTest, MintTicketSendsTheBearerTokenAndItsBody) {
  answer("/api/sso/ticket", 200, {{"ticket", k16}});
  // The token mixes the punctuation that bearer tokens may contain, to show that it reaches the
  // header without escaping.
  ASSERT_TRUE(mint_ticket(client_, "tok.en-_~+/="));
  json seen = StandIn::requests("/api/sso/ticket");
  ASSERT_EQ(seen.size(), 1u);
  const json& r = seen[0];
  EXPECT_EQ(r["method"], "POST");
  EXPECT_EQ(r["host"], "app.vetmo.ir");
  // The body is compared as text, not as parsed JSON, so added whitespace or another member fails
  // the test.
  EXPECT_EQ(r["body"], R"({"panel":"ulvo-desktop"})");
  EXPECT_EQ(r["headers"]["authorization"], "Bearer tok.en-_~+/=");
  EXPECT_EQ(r["headers"]["content-type"], "application/json");
  EXPECT_EQ(r["headers"]["user-agent"], "VetmoDesktop-Signin/0.1.0");
}

TEST_F(SigninClientTest, TokenWithControlCharactersIsNeverSent) {
  // With a good reply scripted, a token that was sent after all would yield a ticket and fail the
  // loop's first check.
  answer("/api/sso/ticket", 200, {{"ticket", k16}});
  // Covers line breaks, which could start a new header, and also tab, DEL and 0x01.
  for (const char* token : {"abc\r\nX-Injected: 1", "abc\n", "abc\r", "a\tb", "a\x7f", "a\x01"}) {
    auto got = mint_ticket(client_, token);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), NetError::unavailable);
  }
  // The empty log shows that the tokens were turned down before a request was made, not by the
  // server.
  EXPECT_TRUE(StandIn::requests("/api/sso/ticket").empty());
}

TEST_F(SigninClientTest, ExchangeTicketNeedsUserIdAndBothTokens) {
  struct Case {
    const char* what;
    json body;
    std::optional<NetError> error;
  };
  const json good = {{"user", {{"id", "u-42"}, {"name", "x"}}},
                     {"token", "acc"},
                     {"refreshToken", "ref"},
                     {"extra", true}};
  // Both helpers work on a copy, so every case differs from the complete reply in one member.
  auto without = [&](const char* key) {
    json b = good;
    b.erase(key);
    return b;
  };
  auto with = [&](const char* key, const json& value) {
    json b = good;
    b[key] = value;
    return b;
  };
  // Empty tokens pass but an empty user id does not: the tokens need only be present as strings,
  // while the id must have content.
  const std::vector<Case> cases = {
      {"complete", good, {}},
      {"empty token", with("token", ""), {}},
      {"empty refresh token", with("refreshToken", ""), {}},
      {"empty user id", with("user", {{"id", ""}}), NetError::bad_reply},
      {"numeric user id", with("user", {{"id", 42}}), NetError::bad_reply},
      {"no user", without("user"), NetError::bad_reply},
      {"user not an object", with("user", "u-42"), NetError::bad_reply},
      {"no token", without("token"), NetError::bad_reply},
      {"null refresh token", with("refreshToken", nullptr), NetError::bad_reply},
  };
  for (const auto& c : cases) {
    StandIn::reset();
    answer("/api/sso/client-session", 200, c.body);
    auto got = exchange_ticket(client_, "ticket/with+odd=chars");
    if (!c.error) {
      ASSERT_TRUE(got) << c.what << ": " << name(got.error());
      EXPECT_EQ(got->user_id, "u-42");
      // Compared with the case's own body, so the cases with an empty token check that the empty
      // string arrives unchanged.
      EXPECT_EQ(got->token, c.body["token"]);
      EXPECT_EQ(got->refresh_token, c.body["refreshToken"]);
    } else {
      ASSERT_FALSE(got) << c.what;
      EXPECT_EQ(name(got.error()), name(c.error)) << c.what;
    }
    json seen = StandIn::requests("/api/sso/client-session");
    ASSERT_EQ(seen.size(), 1u);
    // The ticket contains "/", "+" and "=" to show that it is sent as JSON text, without URL
    // escaping.
    EXPECT_EQ(seen[0]["body"], R"({"ticket":"ticket/with+odd=chars"})");
    // The ticket is the only credential in this exchange; the bearer header belongs to
    // mint_ticket().
    EXPECT_FALSE(seen[0]["headers"].contains("authorization"));
  }
  StandIn::reset();
  answer("/api/sso/client-session", 403, json::object());
  auto refused = exchange_ticket(client_, k16);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), NetError::refused);
}

TEST_F(SigninClientTest, RefreshNeedsBothTokensAsStrings) {
  struct Case {
    int status;
    json body;
    std::optional<NetError> error;
  };
  // The 401 case carries two good tokens, so the status has to decide before the body is looked
  // at.
  const std::vector<Case> cases = {
      {200, {{"token", "a"}, {"refreshToken", "b"}}, {}},
      {200, {{"token", "a"}}, NetError::bad_reply},
      {200, {{"refreshToken", "b"}}, NetError::bad_reply},
      {200, {{"token", 1}, {"refreshToken", "b"}}, NetError::bad_reply},
      {200, json::array(), NetError::bad_reply},
      {401, {{"token", "a"}, {"refreshToken", "b"}}, NetError::refused},
      {403, json::object(), NetError::refused},
      {503, json::object(), NetError::unavailable},
  };
  // A long token makes a body above 1 KiB, where libcurl would otherwise wait for a
  // "100 Continue" first.
  const std::string long_token(4096, 'r');
  for (const auto& c : cases) {
    StandIn::reset();
    answer("/api/auth/refresh", c.status, c.body);
    auto got = refresh_session(client_, long_token);
    if (!c.error) {
      ASSERT_TRUE(got) << c.body << ": " << name(got.error());
      EXPECT_EQ(got->token, "a");
      EXPECT_EQ(got->refresh_token, "b");
    } else {
      ASSERT_FALSE(got) << c.body;
      EXPECT_EQ(name(got.error()), name(c.error)) << c.status << " " << c.body;
    }
    json seen = StandIn::requests("/api/auth/refresh");
    // Exactly one request, in the failing cases too: the client does not retry a refused or
    // unavailable refresh by itself.
    ASSERT_EQ(seen.size(), 1u);
    // The fixed text adds 17 bytes before the token and 2 after it, so the body is 17 + 4096 + 2 =
    // 4115 bytes.
    EXPECT_EQ(seen[0]["body"], R"({"refreshToken":")" + long_token + R"("})");
    EXPECT_FALSE(seen[0]["headers"].contains("expect"));
  }
}

TEST_F(SigninClientTest, LogoutSendsItsBodyAndIgnoresTheReply) {
  // The third script offers 1 << 30 bytes, 1 GiB. The call reports no result, so what counts is
  // that the request arrived once with the right body.
  for (const json& script : {json{{"status", 200}, {"body", json::object()}},
                             json{{"status", 500}, {"body_text", "down"}},
                             json{{"status", 200}, {"body_size", 1 << 30}}}) {
    StandIn::reset();
    StandIn::reply(with_path(script, "/api/auth/logout"));
    logout_everywhere(client_, "abcdefghijklmnop");
    json seen = StandIn::requests("/api/auth/logout");
    ASSERT_EQ(seen.size(), 1u) << script;
    EXPECT_EQ(seen[0]["body"], R"({"everywhere":true,"refreshToken":"abcdefghijklmnop"})");
  }
}

TEST_F(SigninClientTest, ServerThatNeverAnswersIsUnavailableWithinTheTimeOut) {
  StandIn::reply({{"path", "/api/sso/ticket"}, {"hang", true}});
  auto start = Clock::now();
  auto got = mint_ticket(client_, "access");
  auto took = Clock::now() - start;
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), NetError::unavailable);
  // The lower bound rules out a client that fails at once, and the upper one a client whose
  // time-out is missing or much longer.
  EXPECT_GE(took, 7s);  // it did wait for the answer
  EXPECT_LT(took, 11s);
}

TEST_F(SigninClientTest, BodyTooLargeOrNeverEndingIsBadReply) {
  struct Case {
    const char* what;
    json script;
  };
  const std::vector<Case> cases = {
      {"announces 1 GiB", {{"status", 200}, {"body_size", 1 << 30}}},
      {"just above the cap", {{"status", 200}, {"body_size", (1 << 20) + 1}}},
      // 400 kB at 10 kB/s would take 40 s: cut off by the request time-out.
      {"never ends in time", {{"status", 200}, {"body_size", 400000}, {"body_rate", 10000}}},
  };
  for (const auto& c : cases) {
    StandIn::reset();
    StandIn::reply(with_path(c.script, "/api/sso/ticket"));
    auto start = Clock::now();
    auto got = mint_ticket(client_, "access");
    ASSERT_FALSE(got) << c.what;
    // Once a reply has begun, running out of time is a bad reply; a server that sends nothing at
    // all is unavailable, as the test before this one shows.
    EXPECT_EQ(got.error(), NetError::bad_reply) << c.what;
    EXPECT_LT(Clock::now() - start, 11s) << c.what;
  }
}

TEST_F(SigninClientTest, OnlyVerifiedHttpsIsSpoken) {
  // The stand-in's address by number: its certificate does not name it.
  addrinfo hints{}, *res = nullptr;
  hints.ai_family = AF_INET;
  ASSERT_EQ(getaddrinfo("app.vetmo.ir", nullptr, &hints, &res), 0);
  char ip[INET_ADDRSTRLEN] = {};
  // The address is turned into text before freeaddrinfo, because `res` owns the memory it is read
  // from. INET_ADDRSTRLEN has room for the longest dotted form and its terminating zero.
  inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr, ip, sizeof ip);
  freeaddrinfo(res);

  answer("/api/sso/ticket", 200, {{"ticket", k16}});
  // Three origins that must fail: a certificate that does not match the host, plain http, and a
  // loopback port where no server is expected.
  for (const std::string& origin :
       {"https://" + std::string(ip), std::string("http://app.vetmo.ir"),
        std::string("https://127.0.0.1:1")}) {
    HttpClient other(origin);
    auto got = mint_ticket(other, "access");
    ASSERT_FALSE(got) << origin;
    EXPECT_EQ(got.error(), NetError::unavailable) << origin;
  }
  // The log is fetched over the verified origin, so it shows whether a request got through by any
  // of the three.
  EXPECT_TRUE(StandIn::requests("/api/sso/ticket").empty());
}

TEST_F(SigninClientTest, OneClientServesManyCalls) {
  answer("/api/sso/ticket", 200, {{"ticket", k16}});
  answer("/api/sso/client-session", 200,
         {{"user", {{"id", "u"}}}, {"token", "t"}, {"refreshToken", "r"}});
  // The two calls alternate on one client, so anything left over from the previous request, such
  // as its body or its authorization header, would have a chance to upset the next.
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(mint_ticket(client_, "access"));
    ASSERT_TRUE(exchange_ticket(client_, k16));
  }
  EXPECT_EQ(StandIn::requests("/api/sso/ticket").size(), 5u);
}

}  // namespace
}  // namespace signin
