// The application's local origin in a real window: the packaged stub page is served (Brotli
// decoded), it is empty, its pages get the global script object, and a call from it passes the
// access check as the local origin.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "context/shell_context.h"
#include "framework/app.h"
#include "framework/glib_owned.h"

namespace {

// Reports to the window title, which the test polls: the page has no network of its own.
constexpr const char* kProbe = R"(
document.addEventListener("DOMContentLoaded", function () {
  var empty = document.body.children.length === 0 && document.body.textContent.trim() === "";
  window.__SHELL__.invoke("vetmo_app_ready", {}).then(function (v) {
    document.title = "ok|" + location.origin + "|" + empty + "|" + JSON.stringify(v);
  }, function (e) {
    document.title = "err|" + e;
  });
});
)";

TEST(LocalOrigin, ServesTheStubPageAndAdmitsItsCalls) {
  std::string origin_seen;
  std::string title;
  fw::App app(
      vetmo::build_app_context(vetmo::build_asset_table()),
      [&](fw::App&, fw::PageCall& call) {
        if (call.command != "vetmo_app_ready") return false;
        origin_seen = call.origin.local ? "local" : call.origin.url;
        call.resolver.resolve(nullptr);
        return true;
      },
      [&](fw::App& a) -> fw::Status {
        fw::WindowSpec desc;
        desc.label = "main";
        desc.app_page = "index.html";
        desc.title = "local origin";
        desc.init_script = kProbe;
        auto w = a.build_window(desc);
        if (!w) return fw::Error{w.error()};
        struct Poll {
          fw::App* app;
          std::string* title;
          int left;
        };
        g_timeout_add_full(
            G_PRIORITY_DEFAULT, 100,
            [](gpointer data) -> gboolean {
              auto* p = static_cast<Poll*>(data);
              fw::Window* win = p->app->find_window("main");
              const char* t = win ? webkit_web_view_get_title(win->web_view()) : nullptr;
              if ((t && (g_str_has_prefix(t, "ok|") || g_str_has_prefix(t, "err|"))) ||
                  --p->left == 0) {
                if (t) *p->title = t;
                p->app->request_exit(0);
                return G_SOURCE_REMOVE;
              }
              return G_SOURCE_CONTINUE;
            },
            fw::give_to_glib(std::make_unique<Poll>(Poll{&a, &title, 300})),
            fw::glib_destroy<Poll>);
        return {};
      });
  char arg0[] = "framework_window_tests";
  char* argv[] = {arg0, nullptr};
  auto code = app.run(1, argv);
  ASSERT_TRUE(code.ok()) << code.error();
  EXPECT_EQ(title, "ok|shell://localhost|true|null");
  EXPECT_EQ(origin_seen, "local");
}

}  // namespace
