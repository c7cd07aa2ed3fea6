"""The harness itself: real TLS against the stand-in, real keyring, real X server, real
processes. Run as root under `unshare -m --propagation private`."""

import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.dont_write_bytecode = True  # keep the source tree clean when run by hand
sys.path.insert(0, HERE)
import harness as h  # noqa: E402

PY = "/usr/bin/python3"


def curl(*args, env=None, timeout=10):
    """curl with TLS verification on (never -k); returns CompletedProcess with bytes."""
    argv = ["curl", "-sS", "--max-time", str(timeout)] + list(args)
    return subprocess.run(argv, env=h.full_env(env), capture_output=True, timeout=timeout + 10)


def curl_status(url, *args, env=None, timeout=10):
    """(http status, body bytes) of one request."""
    res = curl("-o", "-", "-w", "\n%{http_code}", *args, url, env=env, timeout=timeout)
    body, _, status = res.stdout.rpartition(b"\n")
    return int(status or 0), body


def child_env():
    return h.full_env({"PYTHONDONTWRITEBYTECODE": "1", "PYTHONPATH": HERE})


class PlatformTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.platform = h.Platform().__enter__()
        cls.env = cls.platform.env

    @classmethod
    def tearDownClass(cls):
        cls.platform.__exit__(None, None, None)

    def setUp(self):
        self.platform.reset()

    def test_every_host_over_verified_https_and_http(self):
        p = self.platform
        for host in h.HOST_NAMES:
            p.page("/x", f"<p>{host}</p>", host=host)
        for host in h.HOST_NAMES:
            for scheme, env in (("https", self.env), ("https", {"SSL_CERT_FILE": None}),
                                ("http", None)):
                with self.subTest(host=host, scheme=scheme, env=env):
                    status, body = curl_status(f"{scheme}://{host}/x?ignored=1", env=env)
                    self.assertEqual((status, body), (200, f"<p>{host}</p>".encode()))

    def test_tls_is_really_verified(self):
        # A name the certificate does not carry, on the same address, must fail verification.
        res = curl("--resolve", f"other.example:443:{self.platform.ip}",
                   "https://other.example/x", env=self.env)
        self.assertEqual(res.returncode, 60, res.stderr)

    def test_names_and_trust_stay_inside_the_namespace(self):
        # IPv4 lookups only: `getent hosts` asks for IPv6 first, which the hosts file does not
        # answer, and then waits on the machine's own name server.
        out = subprocess.run(["getent", "ahostsv4", h.APP_HOST, h.DEEP_HOST, h.FOREIGN_HOST],
                             capture_output=True, text=True, timeout=10).stdout
        self.assertEqual({line.split()[0] for line in out.splitlines()}, {self.platform.ip})
        for name in (h.APP_HOST, h.DEEP_HOST, h.FOREIGN_HOST):
            self.assertEqual(socket.gethostbyname(name), self.platform.ip)
        with open(self.platform.ca_cert, "rb") as f:
            ca = f.read()
        with open(h.SYSTEM_BUNDLE, "rb") as f:
            self.assertIn(ca, f.read())
        outer = outer_pid()
        with open(f"/proc/{outer}/root{h.HOSTS_FILE}") as f:
            self.assertNotIn(h.DOMAIN, f.read())
        with open(f"/proc/{outer}/root{h.SYSTEM_BUNDLE}", "rb") as f:
            self.assertNotIn(ca, f.read())

    def test_pages(self):
        p = self.platform
        p.page("/p", "<b>page</b>", headers={"X-Extra": "1", "Cross-Origin-Opener-Policy":
                                              "same-origin"})
        p.page("/t", "plain", content_type="text/plain")
        p.page("/any", "wild", host="*")
        p.page("/any", "own", host=h.WWW_HOST)
        cases = [
            # url, curl args, status, body, header that must be there
            ("https://app.vetmo.ir/p?a=1&b=2", [], 200, b"<b>page</b>", "x-extra: 1"),
            ("https://app.vetmo.ir/p", [], 200, b"<b>page</b>",
             "content-type: text/html; charset=utf-8"),
            ("https://app.vetmo.ir/t", [], 200, b"plain", "content-type: text/plain"),
            ("https://app.vetmo.ir/p", ["-X", "POST", "-d", "x"], 404, b"not found\n", None),
            ("https://www.vetmo.ir/p", [], 404, b"not found\n", None),
            ("https://game.vetmo.ir/any", [], 200, b"wild", None),
            ("https://www.vetmo.ir/any", [], 200, b"own", None),
            ("https://app.vetmo.ir/nothing", [], 404, b"not found\n", None),
        ]
        for url, args, status, body, header in cases:
            with self.subTest(url=url, args=args):
                res = curl("-D", "-", "-o", "-", *args, url, env=self.env)
                head, _, got = res.stdout.partition(b"\r\n\r\n")
                self.assertIn(f" {status}".encode(), head.split(b"\r\n")[0])
                self.assertEqual(got, body)
                if header:
                    self.assertIn(header, head.decode().lower())
        head = curl("-I", "https://app.vetmo.ir/p", env=self.env).stdout.decode().lower()
        self.assertTrue(head.startswith("http/1.1 200"), head)
        self.assertIn("content-length: 11", head)
        self.assertTrue(head.endswith("\r\n\r\n"), head)

    def test_reply_times_queue_then_sticky(self):
        p = self.platform
        p.reply("/api/r", 200, {"n": "sticky"})
        p.reply("/api/r", 503, {"n": "first"}, times=1)
        p.reply("/api/r", 502, "second", times=2, content_type="text/plain")
        p.reply("/api/r", 201, b"\x00\x01", host=h.GAME_HOST)
        p.reply("/api/any", 418, ["list"], host="*")
        p.reply("/api/empty", 204)
        expected = [(503, b'{"n": "first"}'), (502, b"second"), (502, b"second"),
                    (200, b'{"n": "sticky"}'), (200, b'{"n": "sticky"}')]
        for i, want in enumerate(expected):
            with self.subTest(i=i):
                self.assertEqual(curl_status("https://app.vetmo.ir/api/r", "-d", "x",
                                             env=self.env), want)
        self.assertEqual(curl_status("https://game.vetmo.ir/api/r", env=self.env),
                         (201, b"\x00\x01"))
        self.assertEqual(curl_status("http://foreign.test/api/any", env=self.env),
                         (418, b'["list"]'))
        self.assertEqual(curl_status("https://app.vetmo.ir/api/empty", env=self.env), (204, b""))
        with self.assertRaises(ValueError):
            p.reply("/bad", times=0)

    def test_requests_are_recorded(self):
        p = self.platform
        p.reply("/api/in", 200, {})
        curl("-X", "POST", "-H", "Content-Type: application/json", "-H", "X-Mixed-Case: v",
             "--data-binary", '{"a":1}', "https://app.vetmo.ir/api/in?x=1&y=%20", env=self.env)
        curl("http://www.vetmo.ir/other", env=self.env)
        got = p.requests("/api/in")
        self.assertEqual(len(got), 1)
        r = got[0]
        self.assertEqual((r["method"], r["host"], r["path"], r["query"], r["body"], r["scheme"]),
                         ("POST", h.APP_HOST, "/api/in", "x=1&y=%20", b'{"a":1}', "https"))
        self.assertEqual(r["headers"]["x-mixed-case"], "v")
        self.assertEqual(r["headers"]["content-type"], "application/json")
        self.assertEqual([(x["host"], x["path"], x["scheme"]) for x in p.requests()],
                         [(h.APP_HOST, "/api/in", "https"), (h.WWW_HOST, "/other", "http")])
        self.assertEqual(len(p.requests(host=h.WWW_HOST)), 1)

    def test_chunked_request_body(self):
        self.platform.reply("/api/chunked", 200, {})
        curl("-H", "Transfer-Encoding: chunked", "--data-binary", "chunky body",
             "https://app.vetmo.ir/api/chunked", env=self.env)
        self.assertEqual(self.platform.requests("/api/chunked")[0]["body"], b"chunky body")

    def test_delay_hang_and_endless_bodies(self):
        p = self.platform
        p.reply("/slow", 200, "late", delay=0.5)
        p.reply("/hang", hang=True)
        p.reply("/zeros", body_size=200000, content_type="application/octet-stream")
        p.reply("/endless", body_size=1 << 40, body_rate=100000)

        started = time.monotonic()
        self.assertEqual(curl_status("https://app.vetmo.ir/slow", env=self.env), (200, b"late"))
        self.assertGreaterEqual(time.monotonic() - started, 0.5)

        res = curl("https://app.vetmo.ir/hang", env=self.env, timeout=1)
        self.assertEqual(res.returncode, 28, res.stderr)  # curl's time-out
        self.assertEqual(len(p.requests("/hang")), 1)

        status, body = curl_status("https://app.vetmo.ir/zeros", env=self.env)
        self.assertEqual((status, body), (200, b"\0" * 200000))

        res = curl("-D", "-", "https://app.vetmo.ir/endless", env=self.env, timeout=1)
        self.assertEqual(res.returncode, 28, res.stderr)
        head, _, body = res.stdout.partition(b"\r\n\r\n")
        self.assertIn(b"content-length: 1099511627776", head.lower())
        self.assertTrue(0 < len(body) < 1 << 20 and body.count(b"\0") == len(body), len(body))

    def test_control_api(self):
        p = self.platform
        base = "https://deep.sub.vetmo.ir/__test/"

        def control(call, value=None, method="POST"):
            args = ["-X", method] + (["--data-binary", json.dumps(value)] if value else [])
            return curl_status(base + call, *args, env=self.env)

        scripts = [
            {"path": "/c", "status": 500, "body_text": "oops", "content_type": "text/plain",
             "times": 1},
            {"path": "/c", "body": {"ok": True}, "delay_ms": 10, "headers": {"X-From": "c"}},
            {"path": "/c", "host": "*", "body": "json string"},
        ]
        for script in scripts:
            self.assertEqual(control("reply", script), (200, b'{"ok": true}'))
        self.assertEqual(curl_status("https://app.vetmo.ir/c", "-d", "first", env=self.env),
                         (500, b"oops"))
        self.assertEqual(curl_status("https://app.vetmo.ir/c", env=self.env),
                         (200, b'{"ok": true}'))
        self.assertEqual(curl_status("https://www.vetmo.ir/c", env=self.env),
                         (200, b'"json string"'))

        status, body = control("requests?path=/c", method="GET")
        self.assertEqual(status, 200)
        listed = json.loads(body)
        self.assertEqual([(r["method"], r["host"], r["body"]) for r in listed],
                         [("POST", h.APP_HOST, "first"), ("GET", h.APP_HOST, ""),
                          ("GET", h.WWW_HOST, "")])
        self.assertEqual(listed, [dict(r, body=r["body"].decode()) for r in p.requests("/c")])

        for bad in ({"status": 200}, {"path": "/x", "bogus": 1}, {"path": "/x", "times": 0}):
            with self.subTest(bad=bad):
                self.assertEqual(control("reply", bad)[0], 400)

        self.assertEqual(control("reset"), (200, b'{"ok": true}'))
        self.assertEqual(curl_status("https://app.vetmo.ir/c", env=self.env)[0], 404)
        self.assertEqual(json.loads(control("requests", method="GET")[1]),
                         [dict(r, body="") for r in p.requests()])
        # The control calls are not recorded, and they are not served over plain http.
        self.assertEqual([r["path"] for r in p.requests()], ["/c"])
        self.assertEqual(curl_status("http://app.vetmo.ir/__test/reset", "-X", "POST")[0], 404)

    def test_reports(self):
        p = self.platform
        res = curl("-i", "-X", "OPTIONS", "-H", "Origin: https://foreign.test",
                   "-H", "Access-Control-Request-Method: POST",
                   "-H", "Access-Control-Request-Headers: content-type",
                   "https://app.vetmo.ir/__report", env=self.env)
        head = res.stdout.decode().lower()
        self.assertIn(" 204", head.split("\r\n")[0])
        self.assertIn("access-control-allow-origin: *", head)
        self.assertIn("access-control-allow-headers: content-type", head)

        for url, report in (("https://www.vetmo.ir/__report", {"key": "a", "v": 1}),
                            ("http://foreign.test/__report", {"key": "b", "v": [2]}),
                            ("https://app.vetmo.ir/__report", {"key": "a", "v": 3})):
            res = curl("-i", "-H", "Content-Type: text/plain", "--data-binary",
                       json.dumps(report), url, env=self.env)
            self.assertIn("access-control-allow-origin: *", res.stdout.decode().lower())

        self.assertEqual(p.wait_report("b", timeout=5), {"key": "b", "v": [2]})
        self.assertEqual(p.wait_report("a", timeout=5), {"key": "a", "v": 1})
        self.assertEqual([r["v"] for r in p.reports()], [1, [2], 3])

        self.assertEqual(curl_status("https://app.vetmo.ir/__report", "--data-binary", "[1]",
                                     env=self.env)[0], 400)
        with self.assertRaises(AssertionError) as caught:
            p.wait_report("never", timeout=0.3)
        self.assertIn('"key": "b"', str(caught.exception))
        self.assertIn("[1]", str(caught.exception))

    def test_report_arriving_while_waiting(self):
        timer = threading.Timer(0.3, curl, args=("--data-binary", '{"key": "late"}',
                                                 "https://app.vetmo.ir/__report"),
                                kwargs={"env": self.env})
        timer.start()
        try:
            self.assertEqual(self.platform.wait_report("late", timeout=10)["key"], "late")
        finally:
            timer.join(15)


def outer_pid():
    """The outermost ancestor in another mount namespace (the machine's)."""
    own = h._mnt_ns("self")
    pid, found = os.getppid(), None
    while pid > 1:
        ns = h._mnt_ns(pid)
        if ns and ns != own:
            found = pid
        pid = h._parent_pid(pid)
    assert found, "no ancestor outside this mount namespace"
    return found


CHILD_PLATFORM = r"""
import json, subprocess, harness as h
with h.Platform() as p:
    p.page("/who", "child")
    p.reply("/hang", hang=True)
    # A request still hanging when the stand-in stops must not hold up its exit.
    hung = subprocess.Popen(["curl", "-s", "--max-time", "60", "https://app.vetmo.ir/hang"])
    h.wait_until(lambda: p.requests("/hang"), timeout=10)
    body = subprocess.run(["curl", "-sS", "https://app.vetmo.ir/who"], capture_output=True,
                          timeout=20).stdout.decode()
print(json.dumps({"ip": p.ip, "body": body}), flush=True)
hung.wait(timeout=20)
"""


class IsolationTest(unittest.TestCase):
    def test_two_platforms_side_by_side(self):
        with h.Platform() as p:
            p.page("/who", "parent")
            res = subprocess.run(["unshare", "-m", "--propagation", "private", PY, "-c",
                                  CHILD_PLATFORM], env=child_env(), capture_output=True,
                                 timeout=60)
            self.assertEqual(res.returncode, 0, res.stderr)
            child = json.loads(res.stdout.decode().splitlines()[-1])
            self.assertEqual(child["body"], "child")
            self.assertNotEqual(child["ip"], p.ip)
            self.assertEqual(curl_status("https://app.vetmo.ir/who", env=p.env),
                             (200, b"parent"))

    def test_certificate_cache_survives_a_race(self):
        with tempfile.TemporaryDirectory() as cache:
            code = f"import json, harness; print(json.dumps(harness.ensure_certs({cache!r})))"
            procs = [subprocess.Popen([PY, "-c", code], env=child_env(), stdout=subprocess.PIPE,
                                      stderr=subprocess.PIPE) for _ in range(4)]
            outs = []
            for proc in procs:
                out, err = proc.communicate(timeout=120)
                self.assertEqual(proc.returncode, 0, err)
                outs.append(json.loads(out))
            self.assertTrue(all(o == outs[0] for o in outs), outs)
            self.assertEqual([n for n in os.listdir(cache)],
                             [os.path.basename(os.path.dirname(outs[0]["ca_cert"]))])
            verify = subprocess.run(["openssl", "verify", "-CAfile", outs[0]["ca_cert"],
                                     outs[0]["server_cert"]], capture_output=True, timeout=20)
            self.assertEqual(verify.returncode, 0, verify.stderr)
            self.assertEqual(h.ensure_certs(cache), outs[0])  # reused, not remade

    def test_refuses_namespaces_where_mounts_would_leak(self):
        code = "import harness; print(harness.mount_namespace_problem())"
        outside = ["nsenter", f"--mount=/proc/{outer_pid()}/ns/mnt", "--"]
        cases = [
            (outside, "not in a private mount namespace"),
            (outside + ["unshare", "-m", "--propagation", "shared"], "shared mount propagation"),
            (["unshare", "-m", "--propagation", "private"], "None"),
            (["unshare", "-m", "--propagation", "slave"], "None"),
            (["unshare", "-m", "--propagation", "private", "setpriv", "--reuid=65534",
              "--regid=65534", "--clear-groups"], "must run as root"),
        ]
        # The unprivileged case must import the harness even from a checkout that only its
        # owner can read (a 0700 home folder), so every case reads a copy in an open folder.
        shared = tempfile.mkdtemp(prefix="vetmo-harness-")
        self.addCleanup(shutil.rmtree, shared, True)
        os.chmod(shared, 0o755)
        copy = shutil.copytree(os.path.join(HERE, "harness"), os.path.join(shared, "harness"),
                               ignore=shutil.ignore_patterns("__pycache__"))
        os.chmod(copy, 0o755)
        for name in os.listdir(copy):
            os.chmod(os.path.join(copy, name), 0o644)
        env = h.full_env({"PYTHONDONTWRITEBYTECODE": "1", "PYTHONPATH": shared})
        for prefix, expected in cases:
            with self.subTest(prefix=prefix):
                res = subprocess.run(prefix + [PY, "-c", code], env=env, cwd=shared,
                                     capture_output=True, text=True, timeout=30)
                self.assertEqual(res.returncode, 0, res.stderr)
                self.assertIn(expected, res.stdout)


class KeyringTest(unittest.TestCase):
    def test_store_lookup_clear(self):
        with h.Keyring() as k:
            self.assertTrue(k.has_service())
            self.assertIsNone(k.lookup())
            k.clear()  # nothing there is fine
            for secret in ('{"v":1,"user_id":"u","refresh_token":"r"}', "a\nb \u2713\n", ""):
                with self.subTest(secret=secret):
                    k.store(secret)
                    self.assertEqual(k.lookup(), secret)
                    items = k.items()
                    self.assertEqual(len(items), 1)  # a store replaces, never adds
                    self.assertEqual(items[0]["attributes"],
                                     {"service": h.SIGNIN_SERVICE, "username": h.SIGNIN_USERNAME})
            k.store("typed", attributes={"xdg:schema": "ir.vetmo.Test"})
            self.assertEqual([i["schema"] for i in k.items()], ["ir.vetmo.Test"])
            k.clear()
            self.assertIsNone(k.lookup())
            self.assertEqual(k.items(), [])

    def test_keyrings_are_private_to_each_other(self):
        with h.Keyring() as one, h.Keyring() as two:
            self.assertNotEqual(one.env["DBUS_SESSION_BUS_ADDRESS"],
                                two.env["DBUS_SESSION_BUS_ADDRESS"])
            one.store("only in one")
            self.assertIsNone(two.lookup())
            self.assertEqual(one.lookup(), "only in one")

    def test_bus_without_secret_service(self):
        with h.Keyring(run_service=False) as k:
            self.assertFalse(k.has_service())
            with self.assertRaises(h.KeyringError):
                k.lookup()
            self.assertFalse(k.has_service())  # the call activated nothing
            k.start_service()
            self.assertTrue(k.has_service())
            self.assertIsNone(k.lookup())


class DesktopTest(unittest.TestCase):
    def test_display_and_window_manager(self):
        with h.Desktop() as d:
            env = d.env
            res = subprocess.run(["xdpyinfo"], env=h.full_env(env), capture_output=True,
                                 timeout=10)
            self.assertEqual(res.returncode, 0, res.stderr)
            self.assertIn(b"dimensions:    1920x1080 pixels", res.stdout)
            # Only holders of the cookie get in.
            res = subprocess.run(["xdpyinfo"], env=h.full_env(dict(env, XAUTHORITY="/dev/null")),
                                 capture_output=True, timeout=10)
            self.assertNotEqual(res.returncode, 0)

            self.assertTrue(d.wm_running())
            check = subprocess.run(["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"],
                                   env=h.full_env(env), capture_output=True, text=True,
                                   timeout=10).stdout.split()[-1]
            name = subprocess.run(["xprop", "-id", check, "_NET_WM_NAME"], env=h.full_env(env),
                                  capture_output=True, text=True, timeout=10).stdout
            self.assertIn('"Openbox"', name)
            self.assertEqual(d.windows(), [])

    def test_window_helpers(self):
        with h.Desktop() as d, h.Shell(["-title", "harness probe", "-geometry", "300x200+40+60",
                                        "hello"], bin="xmessage", env=d.env) as probe:
            wid = d.wait_window("harness probe", timeout=15)
            self.assertEqual(d.windows("harness"), [wid])
            self.assertEqual(d.windows("no such window"), [])
            self.assertEqual(d.title(wid), "harness probe")
            x, y, w, h_ = d.geometry(wid)
            self.assertEqual((w, h_), (300, 200))
            self.assertTrue(0 <= x < 1920 and 0 <= y < 1080, (x, y))
            self.assertEqual(d.state(wid), set())

            xdo = lambda *a: subprocess.run(["xdotool"] + list(a), env=h.full_env(d.env),  # noqa
                                            capture_output=True, timeout=10)
            xdo("windowsize", str(wid), "420", "310")
            h.wait_until(lambda: d.geometry(wid)[2:] == (420, 310), timeout=10,
                         message=lambda: f"resize, now {d.geometry(wid)}")
            xdo("windowminimize", str(wid))
            h.wait_until(lambda: "_NET_WM_STATE_HIDDEN" in d.state(wid), timeout=10,
                         message=lambda: f"minimised state, now {d.state(wid)}")
            self.assertEqual(d.windows("harness probe"), [])
            self.assertIn(wid, d.clients())

            with tempfile.TemporaryDirectory() as tmp:
                shot = d.screenshot(os.path.join(tmp, "root.png"))
                with open(shot, "rb") as f:
                    self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")
            self.assertTrue(probe.running())

    def test_desktops_side_by_side(self):
        with h.Desktop() as one, h.Desktop() as two:
            self.assertNotEqual(one.display, two.display)
            self.assertTrue(one.wm_running() and two.wm_running())


class ShellTest(unittest.TestCase):
    def sh(self, script, env=None):
        return h.Shell(["-c", script], env=env, bin="/bin/sh")

    def test_exit_code_output_and_env(self):
        with self.sh('echo "out $FOO ${HOME-unset}"; echo err >&2; exit 3',
                     env={"FOO": "bar", "HOME": None}) as s:
            self.assertEqual(s.wait(10), 3)
            self.assertEqual(s.stdout(), "out bar unset\n")
            self.assertEqual(s.stderr(), "err\n")
            self.assertEqual(s.terminate(), 3)

    def test_terminate_ends_the_whole_group(self):
        s = self.sh("sleep 300 & echo child $! >&2; wait")
        with s:
            child = int(s.wait_stderr("child", 10).split()[1])
            self.assertIn(child, s.group_pids())
        self.assertEqual(s.returncode, -15)
        self.assertFalse(alive(child))
        self.assertEqual(s.group_pids(), [])

    def test_terminate_kills_what_ignores_sigterm(self):
        with self.sh('trap "" TERM; echo ready >&2; while :; do sleep 0.1; done') as s:
            s.wait_stderr("ready", 10)
        self.assertEqual(s.returncode, -9)
        self.assertEqual(s.group_pids(), [])

    def test_leftovers_of_an_exited_shell_are_ended(self):
        s = self.sh("sleep 300 & echo $! >&2")
        self.assertEqual(s.wait(10), 0)
        child = int(s.stderr())
        self.assertEqual(s.group_pids(), [child])
        s.terminate()
        self.assertFalse(alive(child))

    def test_waits_are_bounded(self):
        with self.sh("sleep 300") as s:
            with self.assertRaises(h.HarnessTimeout):
                s.wait(0.2)
            with self.assertRaises(h.HarnessTimeout):
                s.wait_stderr("never", 0.3)
        with self.sh("echo something >&2") as s:
            with self.assertRaises(h.HarnessTimeout) as caught:
                s.wait_stderr("never", 60)
            self.assertIn("exited (0)", str(caught.exception))
        with self.assertRaises(h.HarnessError):
            h.Shell(bin="/nonexistent/shell")


def alive(pid):
    stat = h._proc_stat(pid)
    return stat is not None and stat[0] != "Z"


class MakeEnvTest(unittest.TestCase):
    def test_private_folders_and_cleared_locale(self):
        one, two = h.make_env(), h.make_env(LANG="fa_IR.UTF-8", LC_ALL=None)
        for key in ("HOME", "XDG_RUNTIME_DIR"):
            self.assertNotEqual(one[key], two[key])
            self.assertEqual(os.stat(one[key]).st_mode & 0o777, 0o700)
        self.assertFalse(os.path.exists(one["VETMO_SIGNIN_DIR"]))
        self.assertTrue(os.path.isdir(os.path.dirname(one["VETMO_SIGNIN_DIR"])))
        self.assertEqual([one[v] for v in h.LOCALE_VARS], ["", "", "", ""])
        merged = h.full_env(two)
        self.assertEqual(merged["LANG"], "fa_IR.UTF-8")
        self.assertNotIn("LC_ALL", merged)
        self.assertEqual(one["DISPLAY"], "")

    def test_without_keyring_no_bus_is_reachable(self):
        res = subprocess.run(["gdbus", "call", "--session", "--dest", "org.freedesktop.DBus",
                              "--object-path", "/org/freedesktop/DBus",
                              "--method", "org.freedesktop.DBus.ListNames"],
                             env=h.full_env(h.make_env()), capture_output=True, timeout=10)
        self.assertNotEqual(res.returncode, 0)

    def test_parts_are_merged(self):
        with h.Keyring(run_service=False) as k:
            env = h.make_env(keyring=k, EXTRA="1")
            self.assertEqual(env["DBUS_SESSION_BUS_ADDRESS"], k.env["DBUS_SESSION_BUS_ADDRESS"])
            self.assertEqual((env["NO_AT_BRIDGE"], env["EXTRA"]), ("1", "1"))


RUNNER = os.path.join(HERE, "run_with_platform.py")

CONTROL_SCRIPT = r"""
set -e
curl -sS -X POST --data-binary '{"path": "/api/x", "body": {"from": "cpp"}, "times": 1}' \
  "$VETMO_STANDIN/__test/reply" >/dev/null
curl -sS "$VETMO_STANDIN/api/x"; echo
curl -sS -o /dev/null -w '%{http_code}\n' "$VETMO_STANDIN/api/x"
curl -sS "$VETMO_STANDIN/__test/requests?path=/api/x" |
  python3 -c 'import json, sys; print(len(json.load(sys.stdin)))'
echo "ip=$VETMO_STANDIN_IP"
getent hosts app.vetmo.ir
gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
  --method org.freedesktop.DBus.NameHasOwner org.freedesktop.secrets
echo "display=$DISPLAY"
[ -z "$DISPLAY" ] || xdpyinfo >/dev/null && echo display-ok
exit 7
"""


class RunWithPlatformTest(unittest.TestCase):
    def run_runner(self, opts, script, prefix=("unshare", "-m", "--propagation", "private")):
        return subprocess.run(list(prefix) + [PY, RUNNER] + opts + ["--", "sh", "-c", script],
                              env=child_env(), capture_output=True, text=True, timeout=120)

    def test_control_api_env_and_exit_code(self):
        for opts, secrets, display in (([], "(true,)", False), (["--no-keyring"], "(false,)",
                                                                  False),
                                       (["--x11"], "(true,)", True)):
            with self.subTest(opts=opts):
                res = self.run_runner(opts, CONTROL_SCRIPT)
                self.assertEqual(res.returncode, 7, res.stderr)
                lines = res.stdout.splitlines()
                self.assertEqual(lines[0:3], ['{"from": "cpp"}', "404", "2"])
                ip = lines[3].split("=", 1)[1]
                self.assertTrue(ip.startswith("127.0.0."), lines)
                self.assertEqual(lines[4].split()[0], ip)
                self.assertEqual(lines[5], secrets)
                self.assertEqual(lines[6] != "display=", display)
                self.assertEqual(lines[-1], "display-ok")

    def test_signal_exit_and_private_namespace_from_outside(self):
        # Started in the machine's namespace, the runner moves into its own.
        outside = ("nsenter", f"--mount=/proc/{outer_pid()}/ns/mnt", "--")
        res = self.run_runner([], "getent hosts foreign.test; kill -TERM $$", prefix=outside)
        self.assertEqual(res.returncode, 128 + 15, res.stderr)
        self.assertTrue(res.stdout.startswith("127.0.0."), res.stdout)
        with open(f"/proc/{outer_pid()}/root{h.HOSTS_FILE}") as f:
            self.assertNotIn(h.FOREIGN_HOST, f.read())

    def test_usage_errors(self):
        for argv in ([], ["--x11"], ["--", ]):
            with self.subTest(argv=argv):
                res = subprocess.run([PY, RUNNER] + argv, env=child_env(), capture_output=True,
                                     timeout=30)
                self.assertEqual(res.returncode, 2)


if __name__ == "__main__":
    unittest.main()
