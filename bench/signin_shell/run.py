"""Sign-in benchmark of the shell, against the platform stand-in and a real Secret Service:

  hand-off  time from exec to the start-up line of a shell that hands a shared session over
            (refresh, rotation in the keyring, ticket), next to a shell with sign-in off;
  watch     time from a sign-out in one shell (its stamp written) to the other shell's
            navigation back to its start address (its request at the stand-in).

Run as root from the source tree:
  unshare -m --propagation private python3 bench/signin_shell/run.py BUILD_DIR [RUNS]
"""

import json
import os
import random
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tests", "integration"))
import harness as h  # noqa: E402

LOG = "[vetmo-signin] start:"
PAGE = """<!doctype html><html><body><script>
fetch("/__report", {method: "POST", body: JSON.stringify({key: "load", href: location.href})});
</script></body></html>"""
RECORD = json.dumps({"v": 1, "user_id": "bench-user", "refresh_token": "bench-refresh-0000000",
                     "updated_at": 1}, separators=(",", ":"))


def p99(values):
    ordered = sorted(values)
    return ordered[max(0, -(-len(ordered) * 99 // 100) - 1)]  # nearest rank


def show(name, values):
    ms = [v * 1000 for v in values]
    print(f"{name:<38} median {statistics.median(ms):8.1f} ms   p99 {p99(ms):8.1f} ms   "
          f"({len(ms)} runs)")


def time_to_start_line(binary, env, wanted):
    t0 = time.monotonic()
    shell = h.Shell(env=env, bin=binary)
    try:
        h.wait_until(lambda: LOG in shell.stderr() or not shell.running(), timeout=60,
                     interval=0.002)
        took = time.monotonic() - t0
        if wanted not in shell.stderr():
            raise SystemExit(f"unexpected start-up: {shell.stderr()[-500:]}")
        return took
    finally:
        shell.terminate()


def bench_hand_off(binary, platform, keyring, desktop, runs):
    platform.page("/app/tesmira", PAGE)
    platform.page("/api/sso/session", PAGE)
    platform.reply("/api/auth/refresh", body={"token": "bench-access",
                                              "refreshToken": "bench-refresh-1111111"})
    platform.reply("/api/sso/ticket", body={"ticket": "bench-ticket-0123456789"})
    hand_off, off = [], []
    for _ in range(runs):
        keyring.store(RECORD)
        env = h.make_env(platform, keyring, desktop)
        hand_off.append(time_to_start_line(binary, env, "ticket hand-off"))
        env = h.make_env(platform, keyring, desktop, VETMO_SHARED_SIGNIN="0")
        off.append(time_to_start_line(binary, env, "start: off"))
    show("exec to hand-off start line", hand_off)
    show("exec to start line, sign-in off", off)
    show("difference (the hand-off itself)",
         [max(0.0, a - b) for a, b in zip(hand_off, off)])


def gets(platform, path, query):
    return sum(1 for r in platform.requests(path) if r["method"] == "GET" and r["query"] == query)


def bench_watch(binary, platform, keyring, desktop, runs):
    platform.page("/t/watch", PAGE)
    first = h.make_env(platform, keyring, desktop)
    signin_dir = first["VETMO_SIGNIN_DIR"]
    stamp = os.path.join(signin_dir, "signed-out-at")
    second = h.make_env(platform, keyring, desktop, VETMO_SIGNIN_DIR=signin_dir)
    one = h.Shell(args=("https://app.vetmo.ir/t/watch?who=one",), env=first, bin=binary)
    other = h.Shell(args=("https://app.vetmo.ir/t/watch?who=other",), env=second, bin=binary)
    times = []
    try:
        h.wait_until(lambda: gets(platform, "/t/watch", "who=other") >= 1, timeout=60)
        one.wait_stderr(LOG, timeout=60)
        for _ in range(runs):
            before = gets(platform, "/t/watch", "who=other")
            old = os.stat(stamp).st_mtime_ns if os.path.exists(stamp) else 0
            # The sign-out of the first shell's own command-line mode, as another shell would.
            out = h.Shell(args=("--vetmo-signout",), env=first, bin=binary)
            written = h.wait_until(lambda: os.path.exists(stamp) and
                                   os.stat(stamp).st_mtime_ns != old and time.monotonic(),
                                   timeout=30, interval=0.002)
            h.wait_until(lambda: gets(platform, "/t/watch", "who=other") > before, timeout=30,
                         interval=0.002)
            times.append(time.monotonic() - written)
            out.wait(30)
            # Let the cleared page settle, and meet the watch at another point of its period.
            time.sleep(0.3 + random.uniform(0, 1.5))
    finally:
        one.terminate()
        other.terminate()
    show("sign-out to other shell's navigation", times)


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build"
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 15
    binary = os.path.abspath(os.path.join(build, "src", "vetmo-tesmira"))
    os.environ.setdefault("VETMO_BUILD_DIR", os.path.abspath(build))
    with h.Platform() as platform, h.Keyring() as keyring, h.Desktop() as desktop:
        bench_hand_off(binary, platform, keyring, desktop, runs)
        platform.reset()
        bench_watch(binary, platform, keyring, desktop, runs)


if __name__ == "__main__":
    main()
