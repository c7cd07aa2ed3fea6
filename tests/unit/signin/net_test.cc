// Reading replies, and the client against a port where nothing listens. The exchanges with a
// real https server are in the harness tests (signin_env).
#include "shared-signin/net.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace signin {
namespace {

using nlohmann::json;

TEST(ReadJsonReply, MapsStatusAndBody) {
  struct Case {
    long status;
    std::string body;
    bool complete;
    std::optional<NetError> error;  // none: the body parses
  };
  // The status is judged first: 401 and 403 are refused whatever the body holds, and every other
  // status outside 200 to 299 is unavailable. Only within that range does the body count, and it
  // must be both complete and a single JSON text. The cut-off case has a body that would parse, so
  // the complete flag alone makes it a bad reply. 199, 299 and 300 test the edges of the range.
  const std::vector<Case> cases = {
      {200, R"({"ticket":"x"})", true, std::nullopt},
      {201, "[1,2]", true, std::nullopt},
      {299, " null ", true, std::nullopt},
      {200, "", true, NetError::bad_reply},
      {204, "", true, NetError::bad_reply},
      {200, "<html><body>hi</body></html>", true, NetError::bad_reply},
      {200, R"({"a":1} {"b":2})", true, NetError::bad_reply},
      {200, R"({"a":1)", true, NetError::bad_reply},
      {200, R"({"a":1})", false, NetError::bad_reply},  // cut off: time-out or size cap
      {401, R"({"a":1})", true, NetError::refused},
      {403, "", false, NetError::refused},
      {500, R"({"a":1})", true, NetError::unavailable},
      {302, "", false, NetError::unavailable},
      {304, "", false, NetError::unavailable},
      {404, "", false, NetError::unavailable},
      {400, "", false, NetError::unavailable},
      {199, "", false, NetError::unavailable},
      {300, "", false, NetError::unavailable},
      {0, "", false, NetError::unavailable},
  };
  for (const auto& c : cases) {
    auto got = read_json_reply({c.status, c.body, c.complete});
    if (c.error) {
      // The ASSERT ends the test at once, so error() below is read only from a failed result.
      ASSERT_FALSE(got) << c.status << " " << c.body;
      EXPECT_EQ(got.error(), *c.error) << c.status << " " << c.body;
    } else {
      ASSERT_TRUE(got) << c.status << " " << c.body;
      EXPECT_EQ(*got, json::parse(c.body));
    }
  }
}

TEST(SigninHttpClient, NobodyListeningIsUnavailable) {
  HttpClient client("https://127.0.0.1:1");
  // The lambdas bring the calls to one return type, so a single loop can check the three session
  // calls and the bare post_json.
  const std::vector<std::function<std::optional<NetError>()>> calls = {
      [&] { return mint_ticket(client, "access").error(); },
      [&] { return exchange_ticket(client, "ticket-ticket-ticket").error(); },
      [&] { return refresh_session(client, "abcdefghijklmnop").error(); },
      [&] {
        auto r = client.post_json("/api/auth/refresh", json::object());
        return r ? std::nullopt : std::optional<NetError>(r.error());
      },
  };
  for (const auto& call : calls) EXPECT_EQ(call(), NetError::unavailable);
  logout_everywhere(client, "abcdefghijklmnop");  // ignores the failure, returns
}

TEST(SigninHttpClient, OnlyHttpsIsSpoken) {
  // Plain http is reported with the same error as a server that cannot be reached, so callers have
  // no extra case to handle.
  HttpClient client("http://127.0.0.1:1");
  auto r = client.post_json("/api/auth/refresh", json::object());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), NetError::unavailable);
}

TEST(SigninHttpClient, BodyThatIsNotUtf8IsNotSent) {
  HttpClient client("https://127.0.0.1:1");
  // The json value stores the byte without checking it, but nlohmann's dump throws by default on
  // text that is not UTF-8. An exception that got out would fail the test, so post_json has to
  // answer with an error value.
  auto r = client.post_json("/x", json{{"ticket", "\xFF"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), NetError::unavailable);
}

}  // namespace
}  // namespace signin
