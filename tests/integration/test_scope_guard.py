"""The launcher scope guard in the engine: the main window, sent to the root of the panel's host,
is brought back to the start address three times within 15 s; the fourth landing stays."""

import contextlib
import json
import unittest

import harness

# Each page counts its own arrivals in the window's session storage, reports each one, and goes
# to the launcher's root once the report is out, after the load has finished (so that the move
# is an ordinary navigation that adds a history entry). The launcher page acts only when it is
# still there 3 s after its load: a document that the guard sends back is gone by then.
PAGE = """<!doctype html>
<meta charset="utf-8"><title>{name}</title>
<script>
(function () {{
  "use strict";
  function arrive() {{
    var key = "test.arrivals.{name}";
    var n = Number(sessionStorage.getItem(key) || 0) + 1;
    sessionStorage.setItem(key, String(n));
    var report = {{key: "{name}-" + n, href: location.href, history: history.length,
                  bounce: sessionStorage.getItem("vetmo.scope.bounce")}};
    fetch("/__report", {{method: "POST", headers: {{"Content-Type": "application/json"}},
                         body: JSON.stringify(report)}}).then(function () {{
      if (n <= {moves}) setTimeout(function () {{ location.href = "/"; }}, 50);
    }});
  }}
  window.addEventListener("load", function () {{ setTimeout(arrive, {delay}); }});
}})();
</script>
"""

# The panel goes to "/" on each of its first four arrivals; the launcher, once it stays, goes to
# "/" once more, to show that a further landing within 15 s stays as well.
PANEL_PAGE = PAGE.format(name="panel", moves=4, delay=0)
LAUNCHER_PAGE = PAGE.format(name="launcher", moves=1, delay=3000)


class ScopeGuardTest(unittest.TestCase):
    def test_launcher_returns_to_the_start_address_three_times(self):
        with contextlib.ExitStack() as stack:
            platform = stack.enter_context(harness.Platform())
            desktop = stack.enter_context(harness.Desktop())
            platform.page("/app/tesmira", PANEL_PAGE)
            platform.page("/", LAUNCHER_PAGE)
            env = harness.make_env(platform, desktop=desktop, VETMO_SHARED_SIGNIN="0")
            stack.enter_context(harness.Shell(env=env))

            panels = [platform.wait_report(f"panel-{i}", timeout=30) for i in range(1, 5)]
            # The second landing reports only once it has stayed for 3 s: a wrong fifth return
            # would have taken it away before that.
            launchers = [platform.wait_report(f"launcher-{i}", timeout=30) for i in (1, 2)]
            keys = [r["key"] for r in platform.reports()]
            root = [r for r in platform.requests("/") if r["method"] == "GET"]

        self.assertEqual(keys, ["panel-1", "panel-2", "panel-3", "panel-4",
                                "launcher-1", "launcher-2"])
        for report in panels:
            self.assertEqual(report["href"], harness.PANEL_URL)
        # Each return replaced the launcher's entry: one new history entry per trip, not two.
        first = panels[0]["history"]
        self.assertEqual([r["history"] for r in panels], [first, first + 1, first + 2, first + 3])
        # The stored counter: returns 1, 2 and 3 were counted; the stays changed nothing.
        self.assertIsNone(panels[0]["bounce"])
        counts = [json.loads(r["bounce"])["n"] for r in panels[1:] + launchers]
        self.assertEqual(counts, [1, 2, 3, 3, 3])
        for report in launchers:
            self.assertEqual(report["href"], "https://app.vetmo.ir/")
        # Every landing reached the server; the guard acted in the fetched document.
        self.assertEqual(len(root), 5)


if __name__ == "__main__":
    unittest.main()
