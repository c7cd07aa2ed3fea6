"""Page-call benchmark: the median and 99th-percentile round trip of a quick command called
from a page in the main window, timed in the page (cross-origin isolated, so performance.now()
has fine ticks). The same page runs in the shell and in two bare programs with a
script-message handler with reply: one in the page's own world (direct) and one behind an
isolated world, as the shell's bridge is. The sides alternate over several rounds; the figures
are medians over the rounds.

Run as root from the repository:
  unshare -m --propagation private python3 bench/ipc/run.py BUILD_DIR [CALLS] [ROUNDS]
"""

import os
import statistics
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tests", "integration"))
import harness as h  # noqa: E402

PAGE = """<!doctype html><html><body><script>
async function time(cmd, n) {
  // One call is only a few ticks of the page's clock: runs of ten calls give a finer median.
  var lat = [], runs = [];
  var t0 = performance.now(), r0 = t0;
  for (var i = 0; i < n; i++) {
    var s = performance.now();
    await __SHELL__.invoke(cmd, {});
    var e = performance.now();
    lat.push(e - s);
    if (i %% 10 === 9) {
      runs.push((e - r0) / 10);
      r0 = e;
    }
  }
  var total = performance.now() - t0;
  function order(a, b) { return a - b; }
  lat.sort(order);
  runs.sort(order);
  return {cmd: cmd, perSecond: n / (total / 1000), median: lat[Math.floor(n / 2)],
          median10: runs[Math.floor(runs.length / 2)], p99: lat[Math.floor(n * 0.99)],
          isolated: self.crossOriginIsolated};
}
(async function () {
  var n = %(calls)d, out = {key: %(key)s, results: []};
  await time("app.name", 500);  // warm-up
  for (var cmd of %(cmds)s) out.results.push(await time(cmd, n));
  fetch("/__report", {method: "POST", body: JSON.stringify(out)});
})();
</script></body></html>"""

HEADERS = {"Cross-Origin-Opener-Policy": "same-origin",
           "Cross-Origin-Embedder-Policy": "require-corp"}
# The shell's engine variables, given to the bare programs too.
ENGINE_ENV = {"WEBKIT_DISABLE_DMABUF_RENDERER": "1", "WEBKIT_DISABLE_COMPOSITING_MODE": "1"}


def one_run(p, d, build, side, calls, tag):
    cmds = ["app.name", "vetmo_app_ready"] if side == "shell" else ["app.name"]
    path = f"/bench/ipc/{tag}"
    p.page(path, PAGE % {"calls": calls, "key": '"' + tag + '"', "cmds": cmds}, headers=HEADERS)
    url = "https://app.vetmo.ir" + path
    if side == "shell":
        argv, binary = [url], os.path.join(build, "src", "vetmo-tesmira")
    else:
        argv, binary = [side, url], os.path.join(build, "bench", "ipc", "bench_bare_handler")
    env = h.make_env(p, desktop=d, **ENGINE_ENV)
    with h.Shell(argv, env=env, bin=binary):
        r = p.wait_report(tag, timeout=300)
    p.reset()
    assert all(x["isolated"] for x in r["results"]), "the page is not cross-origin isolated"
    return {x["cmd"]: x for x in r["results"]}


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build"
    calls = int(sys.argv[2]) if len(sys.argv) > 2 else 5000
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 5
    sides = ["shell", "direct", "isolated"]
    runs = {s: [] for s in sides}
    with h.Platform() as p, h.Desktop() as d:
        for i in range(rounds):
            order = sides[i % 3:] + sides[:i % 3]  # each side takes each place in turn
            for side in order:
                runs[side].append(one_run(p, d, build, side, calls, f"{side}{i}"))

    def med(side, cmd, key):
        return statistics.median(r[cmd][key] for r in runs[side])

    print(f"page calls, {calls} sequential calls per run, medians of {rounds} alternating rounds:")
    rows = [("shell", "app.name"), ("shell", "vetmo_app_ready"), ("direct", "app.name"),
            ("isolated", "app.name")]
    names = {"shell": "shell", "direct": "bare, direct", "isolated": "bare, isolated world"}
    for side, cmd in rows:
        print(f"  {names[side]:<22} {cmd:<16} {med(side, cmd, 'perSecond'):6.0f} calls/s"
              f"   median {med(side, cmd, 'median'):.3f} ms (runs of ten {med(side, cmd, 'median10'):.4f})"
              f"   p99 {med(side, cmd, 'p99'):.3f} ms")
    print("  the page's clock ticks in 0.02 ms steps; a single call's median moves in those")

    def ratio(base, key):
        if key == "perSecond":
            return med(base, "app.name", key) / med("shell", "app.name", key)
        return med("shell", "app.name", key) / med(base, "app.name", key)

    def round_spread(base, key):
        # The same ratio within each round, where the sides ran next to each other.
        r = sorted(a["app.name"][key] / b["app.name"][key] for a, b in zip(runs["shell"], runs[base]))
        return f"{r[0]:.2f}..{r[-1]:.2f}"

    for base in ("isolated", "direct"):
        print(f"  app.name, shell / bare {base:<9} median {ratio(base, 'median'):.2f}"
              f"   median of runs of ten {ratio(base, 'median10'):.3f}"
              f"   mean {ratio(base, 'perSecond'):.3f}   p99 {ratio(base, 'p99'):.2f}")
        print(f"    per round: runs of ten {round_spread(base, 'median10')}"
              f"   p99 {round_spread(base, 'p99')}")


if __name__ == "__main__":
    main()
