"""The page bridge from real pages: the access check by window label and frame origin, a
cross-origin frame inside an admitted page, the gate, ready and app-window commands."""

import contextlib
import json
import unittest
import urllib.parse

import harness as h

# Calls one page command and one core command, reports, then moves on to the next address
# of its `next` list (so one window walks through several origins).
MATRIX = """<!doctype html><html><body><script>
var q = new URLSearchParams(location.search);
var out = {key: "m:" + q.get("label") + ":" + location.protocol + "//" + location.host};
function settle(p) {
  return p.then(function (v) { return {ok: v}; }, function (e) { return {err: String(e)}; });
}
Promise.all([settle(__SHELL__.invoke("vetmo_app_ready", {})),
             settle(__SHELL__.invoke("app.name", {}))]).then(function (r) {
  out.page = r[0]; out.core = r[1];
  return fetch("/__report", {method: "POST", body: JSON.stringify(out)});
}).then(function () {
  var rest = JSON.parse(q.get("next") || "[]");
  if (rest.length) {
    var u = new URL(rest[0]);
    u.searchParams.set("label", q.get("label"));
    u.searchParams.set("next", JSON.stringify(rest.slice(1)));
    location.href = u.href;
  }
});
</script></body></html>"""

ORIGINS = [("https", h.APP_HOST), ("https", h.WWW_HOST), ("https", h.DEEP_HOST),
           ("http", h.APP_HOST), ("https", h.FOREIGN_HOST)]
ADMITTED_ORIGINS = {"https://" + h.APP_HOST, "https://" + h.WWW_HOST, "https://" + h.DEEP_HOST}
ADMITTED_LABELS = {"main", "vetmo-battle-", "vetmo-battle-x", "private-1"}
LABELS = ["main", "vetmo-battle-", "vetmo-battle-x", "private-1", "vetmo-battle", "Main",
          "vetmo-game"]

OPENER = """<!doctype html><html><body><script>
var labels = %(labels)s, first = %(first)s, rest = %(rest)s;
labels.reduce(function (p, label) {
  return p.then(function () {
    var u = new URL(first);
    u.searchParams.set("label", label);
    u.searchParams.set("next", JSON.stringify(rest));
    return __SHELL__.invoke("vetmo_open_window", {url: u.href, label: label, title: "w " + label});
  });
}, Promise.resolve()).then(function () {
  fetch("/__report", {method: "POST", body: JSON.stringify({key: "opened"})});
}, function (e) {
  fetch("/__report", {method: "POST", body: JSON.stringify({key: "opened", err: String(e)})});
});
</script></body></html>"""

CALLS = """<!doctype html><html><body><script>
var calls = %(calls)s, out = {key: %(key)s};
calls.reduce(function (p, c) {
  return p.then(function () {
    var args = c[2] === "RAW" ? new Uint8Array([1, 2, 3]) : c[2];
    return __SHELL__.invoke(c[1], args).then(function (v) { out[c[0]] = {ok: v}; },
                                             function (e) { out[c[0]] = {err: String(e)}; });
  });
}, Promise.resolve()).then(function () {
  fetch("/__report", {method: "POST", body: JSON.stringify(out)});
});
</script>%(extra)s</body></html>"""

FRAME = """<!doctype html><html><body><script>
__SHELL__.invoke("app.name", {}).then(function (v) { return {ok: v}; },
                                        function (e) { return {err: String(e)}; })
  .then(function (r) {
    r.key = "frame:" + location.host;
    fetch("/__report", {method: "POST", body: JSON.stringify(r)});
  });
</script></body></html>"""


def calls_page(key, calls, extra=""):
    return CALLS % {"key": json.dumps(key), "calls": json.dumps(calls), "extra": extra}


class PageBridge(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.stack = contextlib.ExitStack()
        cls.platform = cls.stack.enter_context(h.Platform())
        cls.desktop = cls.stack.enter_context(h.Desktop())

    @classmethod
    def tearDownClass(cls):
        cls.stack.close()

    def start(self, url):
        shell = h.Shell([url], env=h.make_env(self.platform, desktop=self.desktop))
        self.addCleanup(shell.terminate)
        return shell

    def serve_matrix(self):
        for scheme, host in ORIGINS:
            self.platform.page("/m", MATRIX, host=host)

    def expect_matrix(self, label):
        for scheme, host in ORIGINS:
            origin = f"{scheme}://{host}"
            with self.subTest(label=label, origin=origin):
                r = self.platform.wait_report(f"m:{label}:{origin}", timeout=40)
                admitted = label in ADMITTED_LABELS and origin in ADMITTED_ORIGINS
                if admitted:
                    self.assertEqual(r["core"], {"ok": "Vetmo-tesmira"})
                    own = label == "main" and host == h.APP_HOST
                    self.assertEqual(r["page"], {"ok": None} if own else
                                     {"err": "ready: not the application's own page"})
                else:
                    self.assertEqual(r["core"], {"err": "Command app.name not allowed by ACL"})
                    self.assertEqual(r["page"],
                                     {"err": "Command vetmo_app_ready not allowed by ACL"})

    def walk_url(self, label):
        urls = [f"{s}://{host}/m" for s, host in ORIGINS]
        q = urllib.parse.urlencode({"label": label, "next": json.dumps(urls[1:])})
        return urls[0] + "?" + q

    def test_access_matrix_in_the_main_window(self):
        self.serve_matrix()
        self.start(self.walk_url("main"))
        self.expect_matrix("main")

    def test_access_matrix_in_extra_windows(self):
        self.serve_matrix()
        urls = [f"{s}://{host}/m" for s, host in ORIGINS]
        opener = OPENER % {"labels": json.dumps(LABELS[1:]), "first": json.dumps(urls[0]),
                           "rest": json.dumps(urls[1:])}
        self.platform.page("/opener", opener)
        self.start("https://app.vetmo.ir/opener")
        opened = self.platform.wait_report("opened", timeout=40)
        self.assertNotIn("err", opened)
        for label in LABELS[1:]:
            self.expect_matrix(label)

    def test_cross_origin_frame_is_refused(self):
        iframes = ('<iframe src="https://foreign.test/frame"></iframe>'
                   '<iframe src="https://www.vetmo.ir/frame"></iframe>'
                   '<iframe src="https://app.vetmo.ir/frame"></iframe>')
        for host in (h.FOREIGN_HOST, h.WWW_HOST, h.APP_HOST):
            self.platform.page("/frame", FRAME, host=host)
        self.platform.page("/framed", calls_page("framed", [["name", "app.name", {}]], iframes))
        self.start("https://app.vetmo.ir/framed")
        self.assertEqual(self.platform.wait_report("framed", timeout=30)["name"],
                         {"ok": "Vetmo-tesmira"})
        for host in (h.FOREIGN_HOST, h.WWW_HOST):
            self.assertEqual(self.platform.wait_report("frame:" + host, timeout=30),
                             {"key": "frame:" + host,
                              "err": "Command app.name not allowed by ACL"})
        self.assertEqual(self.platform.wait_report("frame:" + h.APP_HOST, timeout=30)["ok"],
                         "Vetmo-tesmira")

    def test_gate_and_bad_calls(self):
        big = {"blob": "x" * (4 << 20)}
        calls = [
            ["gate", "vetmo_gate_show", {}],
            ["gate_open", "vetmo_gate_open", {}],
            ["unknown", "ulvo_set_options", {}],
            ["case", "VETMO_GATE_SHOW", {}],
            ["type", "vetmo_open_app_window", {"url": 5}],
            ["missing", "vetmo_open_app_window", {}],
            ["huge", "vetmo_app_ready", big],
            ["array_args", "vetmo_open_app_window", [1, 2]],
            ["raw", "vetmo_open_app_window", "RAW"],
        ]
        self.platform.page("/gate", calls_page("gate", calls))
        self.start("https://app.vetmo.ir/gate")
        r = self.platform.wait_report("gate", timeout=40)
        self.assertEqual(r["gate"], {"ok": None})
        self.assertEqual(r["gate_open"], {"ok": None})
        self.assertEqual(r["unknown"], {"err": "command ulvo_set_options not found"})
        self.assertEqual(r["case"], {"err": "Command VETMO_GATE_SHOW not allowed by ACL"})
        self.assertEqual(r["type"], {"err": "invalid args `url` for command "
                                            "`vetmo_open_app_window`: expected a string, got number"})
        self.assertEqual(r["missing"], {"err": "invalid args `url` for command "
                                               "`vetmo_open_app_window`: missing required key"})
        self.assertEqual(r["huge"], {"ok": None})
        self.assertIn("invalid args `url`", r["array_args"]["err"])
        self.assertEqual(r["raw"], {"err": "invalid args `url` for command `vetmo_open_app_window`: "
                                           "the call carries a raw body, not a JSON object"})

    def test_remote_pages_cannot_reach_the_local_origin(self):
        # The engine refuses a remote page's load of the local origin when it is asked for it,
        # so the page is still the live document in the next task and can go on to a page of
        # its own; the report of that page, with this one as its referrer, shows both.
        page = """<!doctype html><html><body><iframe id="f"></iframe><script>
        var out = {key: "local-reach"};
        var f = document.getElementById("f");
        f.onload = function () {
          try { out.framed = f.contentWindow.location.href; } catch (e) { out.framed = "blocked"; }
        };
        f.src = "shell://localhost/index.html";
        setTimeout(function () {
          location.href = "shell://localhost/index.html";
          setTimeout(function () {
            out.href = location.href;
            fetch("/__report", {method: "POST", body: JSON.stringify(out)}).then(function () {
              location.href = "/reach-after";
            });
          }, 0);
        }, 500);
        </script></body></html>"""
        after = """<!doctype html><html><body><script>
        fetch("/__report", {method: "POST", body: JSON.stringify(
          {key: "reach-after", referrer: document.referrer, framed: window.top === window})});
        </script></body></html>"""
        self.platform.page("/reach", page)
        self.platform.page("/reach-after", after)
        self.start("https://app.vetmo.ir/reach")
        r = self.platform.wait_report("local-reach", timeout=30)
        self.assertEqual(r["href"], "https://app.vetmo.ir/reach")  # the navigation was refused
        self.assertNotEqual(r.get("framed"), "shell://localhost/index.html")
        self.assertEqual(self.platform.wait_report("reach-after", timeout=30)["referrer"],
                         "https://app.vetmo.ir/reach")

    def test_gate_from_a_battle_window(self):
        self.platform.page("/battle", calls_page("battle", [["gate", "vetmo_gate_show", {}]]))
        self.platform.page("/open", calls_page("open", [["w", "vetmo_open_window", {
            "url": "https://app.vetmo.ir/battle", "label": "vetmo-battle-1"}]]))
        self.start("https://app.vetmo.ir/open")
        self.assertEqual(self.platform.wait_report("open", timeout=30)["w"], {"ok": None})
        self.assertEqual(self.platform.wait_report("battle", timeout=30)["gate"],
                         {"err": "gate: not the application's own page"})

    def test_open_app_window(self):
        calls = [
            ["http", "vetmo_open_app_window", {"url": "http://app.vetmo.ir/second"}],
            ["other", "vetmo_open_app_window", {"url": "https://www.vetmo.ir/second"}],
            ["hostless", "vetmo_open_app_window", {"url": "mailto:someone@app.vetmo.ir"}],
            ["bad", "vetmo_open_app_window", {"url": "not an address"}],
            ["backslash", "vetmo_open_app_window",
             {"url": "https://foreign.test\\@app.vetmo.ir/second"}],
            ["ok", "vetmo_open_app_window", {"url": "HTTPS://APP.VETMO.IR/second?a=b c"}],
        ]
        self.platform.page("/first", calls_page("first", calls))
        self.platform.page("/second", FRAME.replace('"frame:"', '"second:"'))
        shell = self.start("https://app.vetmo.ir/first")
        r = self.platform.wait_report("first", timeout=30)
        self.assertEqual(r["http"], {"err": "foreign host refused"})
        self.assertEqual(r["other"], {"err": "foreign host refused"})
        self.assertEqual(r["hostless"], {"err": "foreign host refused"})
        self.assertEqual(r["bad"], {"err": "bad address"})
        # Read as a browser reads it: the host is foreign.test.
        self.assertEqual(r["backslash"], {"err": "foreign host refused"})
        self.assertEqual(r["ok"], {"ok": None})
        # The second shell is a new process whose only argument is the normalised address.
        self.platform.wait_report("second:" + h.APP_HOST, timeout=40)
        second = [p for p in shell.group_pids() if p != shell.pid and _is_shell(p)]
        self.assertTrue(second, "a second shell runs")
        with open(f"/proc/{second[0]}/cmdline", "rb") as f:
            argv = f.read().split(b"\0")[:-1]
        self.assertEqual(argv[1:], [b"https://app.vetmo.ir/second?a=b%20c"])


def _is_shell(pid):
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip() == "vetmo-tesmira"
    except OSError:
        return False


if __name__ == "__main__":
    unittest.main()
