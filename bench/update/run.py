"""Update benchmark from the page: a 64 MiB installer pushed by the panel page in the main
window in 1 MiB chunks (base64 text, as the page sends them), timed in the page, side by side
with plain base64-decode-and-write of the same amount (bench_update), and the ratio.

Run as root from the repository:
  unshare -m --propagation private python3 bench/update/run.py BUILD_DIR
"""

import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tests", "integration"))
import harness as h  # noqa: E402

CHUNK = 1 << 20
CHUNKS = 64

PAGE = """<!doctype html><html><body><script>
(async function () {
  var raw = new Uint8Array(%(chunk)d), x = 0x12345678;
  for (var i = 0; i < raw.length; i++) { x = (x * 1664525 + 1013904223) >>> 0; raw[i] = x >>> 24; }
  var bin = "";
  for (var i = 0; i < raw.length; i += 0x8000) {
    bin += String.fromCharCode.apply(null, raw.subarray(i, i + 0x8000));
  }
  var data = btoa(bin), events = 0;
  await __SHELL__.listen("vetmo://update-progress", function () { events++; });
  await __SHELL__.invoke("vetmo_update_begin", {filename: "bench.appimage",
                                                total: %(chunk)d * %(chunks)d});
  var t0 = performance.now();
  for (var c = 0; c < %(chunks)d; c++) await __SHELL__.invoke("vetmo_update_chunk", {data: data});
  var ms = performance.now() - t0;
  fetch("/__report", {method: "POST", body: JSON.stringify({key: "update", ms: ms,
                                                             events: events})});
})();
</script></body></html>"""


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build"
    with h.Platform() as p, h.Desktop() as d:
        p.page("/bench/update", PAGE % {"chunk": CHUNK, "chunks": CHUNKS})
        tmp = h._mkdtemp("bench-update-")
        try:
            with h.Shell(["https://app.vetmo.ir/bench/update"],
                         env=h.make_env(p, desktop=d, TMPDIR=tmp),
                         bin=os.path.join(build, "src", "vetmo-tesmira")):
                r = p.wait_report("update", timeout=600)
        finally:
            h._rmtree(tmp)
    page = CHUNK * CHUNKS / 1e6 / (r["ms"] / 1000)
    plain_run = subprocess.run([os.path.join(build, "bench", "update", "bench_update"), "1"],
                               capture_output=True, text=True, timeout=600, check=True)
    m = re.search(r"g_base64_decode \+ write\s+([\d.]+) MB/s", plain_run.stdout)
    print(f"installer: {CHUNK * CHUNKS >> 20} MiB in {CHUNKS} chunks of {CHUNK >> 10} KiB")
    print(f"pushed from the page       {page:8.1f} MB/s   ({r['events']} progress events seen)")
    if m:
        plain = float(m.group(1))
        print(f"g_base64_decode + write    {plain:8.1f} MB/s")
        print(f"ratio page/plain           {page / plain:8.2f}")


if __name__ == "__main__":
    main()
