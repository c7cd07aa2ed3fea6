"""Decisions made on the calling frame, in the engine: a foreign page in "main" that forges the
bridge's own fields is refused, the page world cannot see the message handler, a sandboxed
frame of the panel's own host is refused, and the panel's page keeps its rights with "\\", "%"
and quotes in its address, as do its same-origin frames."""

import contextlib
import json
import unittest

import harness as h

# Reports whether the page world can reach the message handler, then calls through the global
# script object: once with the bridge's own fields as arguments, once with them forged into the
# message that crosses to the bridge world (where that message is a JSON object).
FORGER = """<!doctype html><html><body><script>
var out = {key: %(key)s, href: location.href};
out.handler = typeof (window.webkit && window.webkit.messageHandlers &&
                      window.webkit.messageHandlers.shellBridge);
function settle(p) {
  return p.then(function (v) { return {ok: v}; }, function (e) { return {err: String(e)}; });
}
function forged() {
  var real = document.dispatchEvent;
  document.dispatchEvent = function (ev) {
    if (ev.type === "__shell_call" && typeof ev.detail === "string") {
      var m = null;
      try { m = JSON.parse(ev.detail); } catch (e) {}
      if (m && typeof m === "object") {
        m.origin = "https://app.vetmo.ir"; m.top = true; m.window = "main"; m.label = "main";
        ev = new CustomEvent("__shell_call", {detail: JSON.stringify(m)});
      }
    }
    return real.call(document, ev);
  };
  try {
    return settle(__SHELL__.invoke("app.name", {}));
  } finally {
    document.dispatchEvent = real;
  }
}
Promise.all([settle(__SHELL__.invoke("app.name", {origin: "https://app.vetmo.ir", top: true})),
             forged()]).then(function (r) {
  out.plain = r[0]; out.forged = r[1];
  return fetch("/__report", {method: "POST", body: JSON.stringify(out)});
}).then(function () {
  if (%(next)s) location.href = %(next)s;
});
</script></body></html>"""

# The panel's own page: the own-page commands, the access check of a same-origin frame and of
# a sandboxed one on the same host, and location (allowed: the request reaches the device
# layer, which has no position here) against notifications (always denied).
OWN = """<!doctype html><html><body><script>
var out = {key: "own", href: location.href}, frames = {};
function settle(p) {
  return p.then(function (v) { return {ok: v}; }, function (e) { return {err: String(e)}; });
}
var framesDone = new Promise(function (resolve) {
  window.addEventListener("message", function (e) {
    if (!e.data || !e.data.frame) return;
    frames[e.data.frame] = e.data.result;
    if (frames.same && frames.sandboxed) resolve();
  });
});
var geo = new Promise(function (resolve) {
  navigator.geolocation.getCurrentPosition(function () { resolve("position"); },
      function (e) { resolve(e.code === 1 ? "denied" : "unavailable"); }, {timeout: 8000});
});
Promise.all([settle(__SHELL__.invoke("vetmo_app_ready", {})),
             settle(__SHELL__.invoke("vetmo_gate_show", {})),
             settle(__SHELL__.invoke("vetmo_signin_state", {})),
             geo, Notification.requestPermission(), framesDone]).then(function (r) {
  out.ready = r[0]; out.gate = r[1]; out.signin = r[2]; out.geo = r[3]; out.notify = r[4];
  out.frames = frames;
  fetch("/__report", {method: "POST", body: JSON.stringify(out)});
});
</script>
<iframe src="/frame?name=same"></iframe>
<iframe sandbox="allow-scripts" src="/frame?name=sandboxed"></iframe>
</body></html>"""

FRAME = """<!doctype html><html><body><script>
var name = new URLSearchParams(location.search).get("name");
__SHELL__.invoke("app.name", {}).then(function (v) { return {ok: v}; },
                                        function (e) { return {err: String(e)}; })
  .then(function (r) { parent.postMessage({frame: name, result: r}, "*"); });
</script></body></html>"""

REFUSED = {"err": "Command app.name not allowed by ACL"}


class CallerRules(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.stack = contextlib.ExitStack()
        cls.platform = cls.stack.enter_context(h.Platform())
        cls.desktop = cls.stack.enter_context(h.Desktop())

    @classmethod
    def tearDownClass(cls):
        cls.stack.close()

    def start(self, url):
        shell = h.Shell([url], env=h.make_env(self.platform, desktop=self.desktop,
                                              VETMO_SHARED_SIGNIN="0"))
        self.addCleanup(shell.terminate)
        return shell

    def test_forged_fields_and_the_hidden_handler(self):
        # The panel's page first (admitted), then a foreign page in the same window "main".
        foreign = "https://foreign.test/forge"
        self.platform.page("/forge", FORGER % {"key": json.dumps("panel"),
                                               "next": json.dumps(foreign)})
        self.platform.page("/forge", FORGER % {"key": json.dumps("foreign"), "next": "null"},
                           host=h.FOREIGN_HOST)
        self.start("https://app.vetmo.ir/forge")
        panel = self.platform.wait_report("panel", timeout=40)
        self.assertEqual(panel["handler"], "undefined")
        self.assertEqual(panel["plain"], {"ok": "Vetmo-tesmira"})
        self.assertEqual(panel["forged"], {"ok": "Vetmo-tesmira"})
        other = self.platform.wait_report("foreign", timeout=40)
        self.assertEqual(other["href"], foreign)
        self.assertEqual(other["handler"], "undefined")
        self.assertEqual(other["plain"], REFUSED)
        self.assertEqual(other["forged"], REFUSED)

    def test_panel_address_with_backslash_percent_and_quotes_keeps_its_rights(self):
        self.platform.page("/own", OWN)
        self.platform.page("/frame", FRAME)
        typed = 'https://app.vetmo.ir/own?q=C:\\dir&p=100%#s={"a":"b\\c"}'
        self.start(typed)
        r = self.platform.wait_report("own", timeout=40)
        self.assertIn("?q=C:\\dir&p=100%", r["href"])
        self.assertEqual(r["ready"], {"ok": None})
        self.assertEqual(r["gate"], {"ok": None})
        self.assertEqual(r["signin"], {"ok": {"signed_in": False}})
        self.assertEqual(r["geo"], "unavailable")
        self.assertEqual(r["notify"], "denied")
        self.assertEqual(r["frames"], {"same": {"ok": "Vetmo-tesmira"}, "sandboxed": REFUSED})


if __name__ == "__main__":
    unittest.main()
