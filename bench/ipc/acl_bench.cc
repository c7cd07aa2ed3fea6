// The cost of one access check, as the framework makes it before every page call: the full
// check, and the check through the cache of admissions that the application keeps.
#include <chrono>
#include <cstdio>

#include "context/shell_context.h"

int main() {
  fw::AppContext ctx = vetmo::build_app_context(vetmo::build_asset_table());
  struct Case {
    const char* what;
    const char* command;
    const char* label;
    fw::CallOrigin origin;
  } cases[] = {
      {"admitted, panel origin", "vetmo_window_ctl", "main", {false, "https://app.vetmo.ir"}},
      {"admitted, deep sub-host",
       "window.inner_size",
       "vetmo-battle-7",
       {false, "https://a.b.vetmo.ir"}},
      {"refused, foreign origin", "tts_speak", "main", {false, "https://foreign.example"}},
      {"refused, no entry", "window.close", "main", {false, "https://app.vetmo.ir"}},
  };
  constexpr int kRounds = 200000;
  fw::AdmissionCache cache;
  for (const auto& c : cases) {
    int admitted = 0;
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kRounds; ++i)
      admitted += ctx.acl.admits(c.command, c.label, c.label, c.origin);
    auto t1 = std::chrono::steady_clock::now();
    for (int i = 0; i < kRounds; ++i) {
      admitted += cache.admits(ctx.acl, c.command, c.label, c.label, c.origin);
    }
    auto t2 = std::chrono::steady_clock::now();
    auto per_call = [](auto d) {
      return std::chrono::duration<double, std::nano>(d).count() / kRounds;
    };
    std::printf("access check, %-26s %8.1f ns, cached %6.1f ns  (%s)\n", c.what, per_call(t1 - t0),
                per_call(t2 - t1), admitted ? "admitted" : "refused");
  }
}
