// The cost of one access check, as the framework makes it before every page call.
#include <chrono>
#include <cstdio>

#include <shell_context.h>

int main() {
  fw::AppContext ctx = vetmo::build_app_context(vetmo::build_asset_table());
  struct Case {
    const char* what;
    const char* command;
    const char* label;
    fw::CallOrigin origin;
  } cases[] = {
      {"admitted, panel origin", "vetmo_window_ctl", "main", {false, "https://app.vetmo.ir"}},
      {"admitted, deep sub-host", "window.inner_size", "vetmo-battle-7",
       {false, "https://a.b.vetmo.ir"}},
      {"refused, foreign origin", "tts_speak", "main", {false, "https://foreign.example"}},
      {"refused, no entry", "window.close", "main", {false, "https://app.vetmo.ir"}},
  };
  constexpr int kRounds = 200000;
  for (const auto& c : cases) {
    int admitted = 0;
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kRounds; ++i) admitted += ctx.acl.admits(c.command, c.label, c.label, c.origin);
    double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0)
                    .count() / kRounds;
    std::printf("access check, %-26s %8.1f ns  (%s)\n", c.what, ns,
                admitted ? "admitted" : "refused");
  }
}
