"""Update benchmark from the page: a 64 MiB installer pushed by the panel page in the main
window in 1 MiB chunks (base64 text, as the page sends them), timed in the page. The same page
runs in the shell and in the bare transport (bench_bare_handler transport: one script message
with the chunk's base64 text, decoded with GLib and written, on the event loop). The sides
alternate over several rounds; the figures are medians over the rounds.

A probe loaded into each program (bench_loop_probe) notes every time its event loop is held
up by more than 2 ms; the longest hold while the chunks flow is printed per MiB of chunk.

Run as root from the repository:
  unshare -m --propagation private python3 bench/update/run.py BUILD_DIR [ROUNDS]
"""

import os
import statistics
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tests", "integration"))
import harness as h  # noqa: E402

CHUNK = 1 << 20
CHUNKS = 64
ENGINE_ENV = {"WEBKIT_DISABLE_DMABUF_RENDERER": "1", "WEBKIT_DISABLE_COMPOSITING_MODE": "1"}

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
  await new Promise(function (r) { setTimeout(r, 300); });  // let the start-up settle
  var wall0 = Date.now(), t0 = performance.now(), last = 0;
  for (var c = 0; c < %(chunks)d; c++) {
    last = await __SHELL__.invoke("vetmo_update_chunk", {data: data});
  }
  var ms = performance.now() - t0, wall1 = Date.now();
  fetch("/__report", {method: "POST", body: JSON.stringify({key: %(key)s, ms: ms, events: events,
      received: last, wall0: wall0, wall1: wall1})});
})();
</script></body></html>"""


def one_run(p, d, build, side, tag):
    path = "/bench/update/" + tag
    p.page(path, PAGE % {"chunk": CHUNK, "chunks": CHUNKS, "key": '"' + tag + '"'})
    url = "https://app.vetmo.ir" + path
    tmp = h._mkdtemp("bench-update-")
    probe_out = os.path.join(tmp, "loop-holds")
    if side == "shell":
        argv, binary = [url], os.path.join(build, "src", "vetmo-tesmira")
    else:
        argv = ["transport", url, os.path.join(tmp, "bare.bin")]
        binary = os.path.join(build, "bench", "ipc", "bench_bare_handler")
    probe = os.path.realpath(os.path.join(build, "bench", "update", "libbench_loop_probe.so"))
    env = h.make_env(p, desktop=d, TMPDIR=tmp, LOOP_PROBE_OUT=probe_out, LD_PRELOAD=probe,
                     LOOP_PROBE_EXE=os.path.realpath(binary), **ENGINE_ENV)
    try:
        with h.Shell(argv, env=env, bin=binary):
            r = p.wait_report(tag, timeout=600)
        holds = []
        with open(probe_out) as f:
            for line in f:
                wall_us, gap_us = (int(x) for x in line.split())
                if r["wall0"] * 1000 <= wall_us <= r["wall1"] * 1000 + 1000:
                    holds.append(gap_us / 1000.0)
    finally:
        h._rmtree(tmp)
        p.reset()
    assert r["received"] == CHUNK * CHUNKS, r
    return {"mbs": CHUNK * CHUNKS / 1e6 / (r["ms"] / 1000), "events": r["events"],
            "hold": max(holds, default=4.0)}


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build"
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    runs = {"shell": [], "bare": []}
    with h.Platform() as p, h.Desktop() as d:
        for i in range(rounds):
            order = ["shell", "bare"] if i % 2 == 0 else ["bare", "shell"]
            for side in order:
                runs[side].append(one_run(p, d, build, side, f"{side}{i}"))
    med = {s: {k: statistics.median(r[k] for r in v) for k in ("mbs", "hold")}
           for s, v in runs.items()}
    mib = CHUNK >> 20
    print(f"installer: {CHUNK * CHUNKS >> 20} MiB in {CHUNKS} chunks of {CHUNK >> 10} KiB, "
          f"medians of {rounds} alternating rounds")
    print(f"  shell, from the page        {med['shell']['mbs']:8.1f} MB/s   longest loop hold "
          f"{med['shell']['hold'] / mib:6.1f} ms per MiB   "
          f"(progress events seen: {[r['events'] for r in runs['shell']]})")
    print(f"  bare transport              {med['bare']['mbs']:8.1f} MB/s   longest loop hold "
          f"{med['bare']['hold'] / mib:6.1f} ms per MiB")
    per_round = sorted(a["mbs"] / b["mbs"] for a, b in zip(runs["shell"], runs["bare"]))
    print(f"  ratio shell / bare          {med['shell']['mbs'] / med['bare']['mbs']:8.2f}"
          f"   (per round {per_round[0]:.2f}..{per_round[-1]:.2f})")
    print("  (a loop hold below 4 ms is not noted; 4.0 means none was)")


if __name__ == "__main__":
    main()
