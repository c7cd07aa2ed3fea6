"""Start-up benchmark: time from exec to the end of the first load of the panel stand-in page,
and the peak memory of the process tree (proportional set size, the shell with its web and
network processes), for the shell and for a bare WebKitGTK window loading the same page with
the same engine variables. The sides alternate; the figures are medians over the runs.

Run as root from the build tree:
  unshare -m --propagation private python3 bench/startup/run.py BUILD_DIR [RUNS]
"""

import os
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tests", "integration"))
import harness as h  # noqa: E402

# The engine variables the shell sets for itself where they are unset; the bare program gets
# them too, so both run the same engine set-up.
ENGINE_ENV = {"WEBKIT_DISABLE_DMABUF_RENDERER": "1", "WEBKIT_DISABLE_COMPOSITING_MODE": "1"}

PAGE = """<!doctype html><html><head><title>panel</title></head><body>
<h1>panel stand-in</h1><script>
addEventListener("load", function () {
  fetch("/__report", {method: "POST", body: JSON.stringify({key: "loaded:" + %s})});
});
</script></body></html>"""


def pss_kib(pids):
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/smaps_rollup") as f:
                for line in f:
                    if line.startswith("Pss:"):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total


def cpu_ms(pid):
    """User and system time of one process so far."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rpartition(")")[2].split()
        return (int(fields[11]) + int(fields[12])) * 1000 / os.sysconf("SC_CLK_TCK")
    except OSError:
        return float("nan")


def spread(values):
    """The quartiles around the median, as the rounds moved."""
    if len(values) < 2:
        return values[0], values[0]
    q = statistics.quantiles(values, n=4)
    return q[0], q[2]


def one_run(platform, desktop, binary, args, tag):
    platform.page("/bench/" + tag, PAGE % ('"' + tag + '"'))
    env = h.make_env(platform, desktop=desktop, **ENGINE_ENV)
    t0 = time.monotonic()
    shell = h.Shell(args, env=env, bin=binary)
    try:
        platform.wait_report("loaded:" + tag, timeout=60)
        elapsed = time.monotonic() - t0
        cpu = cpu_ms(shell.pid)
        peak = 0
        for _ in range(20):  # the tree settles within a second or two after the load
            peak = max(peak, pss_kib(shell.group_pids()))
            time.sleep(0.1)
        return elapsed, peak, cpu
    finally:
        shell.terminate()
        platform.reset()


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build"
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 7
    shell_bin = os.path.join(build, "src", "vetmo-tesmira")
    bare_bin = os.path.join(build, "bench", "startup", "bench_bare_webview")
    url = "https://app.vetmo.ir/bench/{}"
    results = {"shell": [], "bare": []}
    with h.Platform() as platform, h.Desktop() as desktop:
        for i in range(runs):
            sides = (("shell", shell_bin), ("bare", bare_bin))
            for name, binary in sides if i % 2 == 0 else sides[::-1]:
                tag = f"{name}{i}"
                results[name].append(one_run(platform, desktop, binary, [url.format(tag)], tag))
    def figure(title, index, scale, unit):
        med = {k: statistics.median(r[index] for r in v) for k, v in results.items()}
        print(f"{title}, median of {runs} runs (quartiles):")
        for k, name in (("shell", "shell"), ("bare", "bare WebKitGTK")):
            lo, hi = spread([r[index] for r in results[k]])
            print(f"  {name:<15} {med[k] * scale:8.1f} {unit}  ({lo * scale:.1f} .. {hi * scale:.1f})")
        print(f"  ratio {med['shell'] / med['bare']:.3f}")

    figure("start-up to first load end", 0, 1000, "ms")
    figure("CPU time of the main process up to then", 2, 1, "ms")
    figure("peak memory (PSS of the process tree)", 1, 1 / 1024, "MiB")


if __name__ == "__main__":
    main()
