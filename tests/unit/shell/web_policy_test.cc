// The permission rule of the main window: location and camera/microphone, and only for pages on
// the panel's host as the URL parser reports it.
#include <gtest/gtest.h>

#include "main/web_policy.h"

namespace vetmo {
namespace {

TEST(PermissionPolicy, AsATable) {
  const std::optional<std::string> panel = "app.vetmo.ir";
  using K = PermissionKind;
  struct Case {
    const char* page;
    std::optional<std::string> host;
    K kind;
    bool allowed;
  } cases[] = {
      {"https://app.vetmo.ir/x", panel, K::media, true},
      {"https://app.vetmo.ir/x", panel, K::location, true},
      {"https://app.vetmo.ir/x", panel, K::other, false},     // notifications, clipboard, ...
      {"http://app.vetmo.ir:8080/x", panel, K::media, true},  // scheme and port are not compared
      {"https://APP.Vetmo.IR/x", panel, K::media, true},      // hosts as the parser reports them
      {"https://www.vetmo.ir/x", panel, K::media, false},
      {"https://app.vetmo.ir.foreign.test/x", panel, K::media, false},
      // Read by the engine as foreign.test: never the panel's host.
      {"https://foreign.test\\@app.vetmo.ir/x", panel, K::media, false},
      {"https://user:pw@app.vetmo.ir/x", panel, K::location, false},
      {"https://app.vetmo.ir;.evil.com/x", panel, K::location, false},
      {"https://app.vetmo.ir%2Fevil.com/x", panel, K::location, false},
      // The panel's page with "\\", a lone "%" and quotes in its address.
      {"https://app.vetmo.ir/x?q=C:\\dir&p=100%#s={\"a\":\"b\\c\"}", panel, K::location, true},
      {"shell://localhost/index.html", panel, K::media, false},
      {"not a url", panel, K::media, false},
      {nullptr, panel, K::media, false},
      {"https://app.vetmo.ir/x", std::nullopt, K::media, false},  // a start address without host
  };
  for (const auto& c : cases) {
    EXPECT_EQ(permission_allowed(c.page, c.host, c.kind), c.allowed)
        << (c.page ? c.page : "(no page)") << " kind " << int(c.kind);
  }
}

}  // namespace
}  // namespace vetmo
