"""Page-call benchmark: round trips per second and the median and 99th-percentile latency of a
quick command called from a page in the main window, timed in the page (cross-origin isolated,
so performance.now() has fine ticks).

Run as root from the repository:
  unshare -m --propagation private python3 bench/ipc/run.py BUILD_DIR [CALLS]
"""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tests", "integration"))
import harness as h  # noqa: E402

PAGE = """<!doctype html><html><body><script>
async function time(cmd, n) {
  var lat = [];
  var t0 = performance.now();
  for (var i = 0; i < n; i++) {
    var s = performance.now();
    await __SHELL__.invoke(cmd, {});
    lat.push(performance.now() - s);
  }
  var total = performance.now() - t0;
  lat.sort(function (a, b) { return a - b; });
  return {cmd: cmd, perSecond: n / (total / 1000), median: lat[Math.floor(n / 2)],
          p99: lat[Math.floor(n * 0.99)], isolated: self.crossOriginIsolated};
}
(async function () {
  var n = %d, out = {key: "ipc", results: []};
  await time("app.name", 200);  // warm-up
  for (var cmd of ["app.name", "vetmo_app_ready"]) out.results.push(await time(cmd, n));
  fetch("/__report", {method: "POST", body: JSON.stringify(out)});
})();
</script></body></html>"""


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build"
    calls = int(sys.argv[2]) if len(sys.argv) > 2 else 5000
    headers = {"Cross-Origin-Opener-Policy": "same-origin",
               "Cross-Origin-Embedder-Policy": "require-corp"}
    with h.Platform() as p, h.Desktop() as d:
        p.page("/bench/ipc", PAGE % calls, headers=headers)
        with h.Shell(["https://app.vetmo.ir/bench/ipc"], env=h.make_env(p, desktop=d),
                     bin=os.path.join(build, "src", "vetmo-tesmira")):
            r = p.wait_report("ipc", timeout=300)
    print(f"page calls from the main window, {calls} sequential calls each:")
    for x in r["results"]:
        print(f"  {x['cmd']:<16} {x['perSecond']:8.0f} round trips/s   median {x['median']:.3f} ms"
              f"   p99 {x['p99']:.3f} ms   (cross-origin isolated: {x['isolated']})")


if __name__ == "__main__":
    main()
