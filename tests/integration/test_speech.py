"""Speech in the engine: the panel page at the start address posts "vetmo.tts." messages to
itself, the injected bridge turns them into the speech commands, and stand-ins for `which` and
`spd-say` first on PATH log every run. The page takes its steps one at a time from the stand-in
platform (GET /step/N), so each step's runs can be checked before the next one starts."""

import contextlib
import os
import shutil
import stat
import tempfile
import unittest

import harness

PANEL_PATH = "/app/tesmira"

PANEL_PAGE = """<!doctype html>
<meta charset="utf-8"><title>panel</title>
<script>
(function () {
  "use strict";
  var pongs = 0;
  function report(value) {
    return fetch("/__report", {method: "POST", headers: {"Content-Type": "application/json"},
                               body: JSON.stringify(value)});
  }
  window.addEventListener("message", function (e) {
    if (e.data && e.data.type === "vetmo.tts.pong") {
      pongs += 1;
      report({key: "pong-" + pongs, origin: e.origin, data: e.data});
    } else if (e.data && e.data.type === "test.marker") {
      // Posted after the messages under test: a pong that they call for is posted while the
      // bridge handles them, so it arrives before this second marker does.
      window.postMessage({type: "test.marker-2", n: e.data.n}, window.location.origin);
    } else if (e.data && e.data.type === "test.marker-2") {
      report({key: "marker-" + e.data.n, pongs: pongs});
    }
  });
  function pause(ms) { return new Promise(function (r) { setTimeout(r, ms); }); }
  async function nextStep(n) {
    for (;;) {
      try {
        var r = await fetch("/step/" + n, {cache: "no-store"});
        if (r.ok) return await r.json();
      } catch (e) {}
      await pause(50);
    }
  }
  function errorText(e) {
    if (typeof e === "string") return e;
    return (e && e.message) || String(e);
  }
  async function run(step) {
    if (step.post) {
      window.postMessage(step.post, window.location.origin);
      return null;
    }
    if (step.race) {
      // The calls go out together, in the order given; the answers are listed as they come.
      var answered = [], begun = performance.now();
      await Promise.all(step.race.map(function (c) {
        return window.__SHELL__.invoke(c[1], c[2] || {}).then(function (v) {
          answered.push({name: c[0], ok: true, value: v === undefined ? null : v,
                         ms: performance.now() - begun});
        }, function (e) {
          answered.push({name: c[0], ok: false, error: errorText(e), ms: performance.now() - begun});
        });
      }));
      return answered;
    }
    var started = performance.now();
    try {
      var value = await window.__SHELL__.invoke(step.invoke, step.args || {});
      return {ok: true, value: value === undefined ? null : value, ms: performance.now() - started};
    } catch (e) {
      return {ok: false, error: errorText(e), ms: performance.now() - started};
    }
  }
  (async function () {
    for (var n = 1; ; n++) {
      var step = await nextStep(n);
      var result = await run(step);
      await report({key: "step-" + n, result: result});
    }
  })();
})();
</script>
"""

RECORD = """for a in "${0##*/}" "$@"; do printf '%s\\0' "$a"; done >> '{log}'
printf '\\036\\0' >> '{log}'
"""

WHICH = "#!/bin/sh\n" + RECORD + 'exec {which} "$@"\n'
SPEECH = "#!/bin/sh\n" + RECORD
# The cancel run hangs: it notes its pid and becomes a long sleep.
HANGING_SPEECH = SPEECH + """if [ "$1" = -C ]; then
  echo $$ > '{pid_file}'
  exec sleep 60
fi
"""

PROBE = ["which", "spd-say"]
CANCEL = ["spd-say", "-C"]


def write_script(path, text):
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, stat.S_IRWXU)


class Session:
    """One shell with its stand-in programs and the page's step mailbox."""

    def __init__(self, test, speech):
        self.test = test
        self.platform = test.platform
        self.dir = tempfile.mkdtemp(prefix="vetmo-speech-")
        test.addCleanup(shutil.rmtree, self.dir, True)
        self.log = os.path.join(self.dir, "log")
        self.pid_file = os.path.join(self.dir, "cancel.pid")
        values = {"log": self.log, "pid_file": self.pid_file,
                  "which": shutil.which("which") or "/usr/bin/which"}
        bin_dir = os.path.join(self.dir, "bin")
        os.mkdir(bin_dir)
        write_script(os.path.join(bin_dir, "which"), WHICH.replace("{log}", values["log"])
                     .replace("{which}", values["which"]))
        if speech is not None:
            text = speech
            for key, value in values.items():
                text = text.replace("{" + key + "}", value)
            write_script(os.path.join(bin_dir, "spd-say"), text)
        if speech is None:
            # Only the stand-in `which`, so no speech program of the machine can be found; the
            # harness starts the shell through setpriv, which must be found too.
            path = bin_dir
            setpriv = shutil.which("setpriv")
            if setpriv:
                os.symlink(setpriv, os.path.join(bin_dir, "setpriv"))
        else:
            path = bin_dir + ":" + os.environ.get("PATH", "/usr/bin:/bin")
        self.platform.reset()
        self.platform.page(PANEL_PATH, PANEL_PAGE)
        env = harness.make_env(self.platform, desktop=test.desktop, PATH=path,
                               VETMO_SHARED_SIGNIN="0")
        self.shell = harness.Shell(env=env)
        test.addCleanup(self.shell.terminate)
        self.n = 0

    def step(self, step, timeout=30):
        self.n += 1
        self.platform.reply(f"/step/{self.n}", body=step)
        return self.platform.wait_report(f"step-{self.n}", timeout=timeout)["result"]

    def invoke(self, command, args=None, timeout=30):
        return self.step({"invoke": command, "args": args or {}}, timeout)

    def post(self, message):
        return self.step({"post": message})

    def runs(self):
        """Every logged run, as its program name and arguments."""
        try:
            with open(self.log, "rb") as f:
                items = f.read().split(b"\0")
        except FileNotFoundError:
            return []
        out, current = [], []
        for item in items[:-1]:
            if item == b"\x1e":
                out.append(current)
                current = []
            else:
                current.append(item.decode())
        return out

    def runs_when(self, count, timeout=20):
        """The runs once there are `count` of them (the speech run is not waited for)."""
        harness.wait_until(lambda: len(self.runs()) >= count, timeout=timeout,
                           message=lambda: f"{count} runs; logged: {self.runs()}")
        return self.runs()

    def pongs(self):
        return [r for r in self.platform.reports() if str(r.get("key", "")).startswith("pong-")]

    def zombies(self):
        """The shell's children that ended and were not reaped."""
        found = []
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open(f"/proc/{entry}/stat") as f:
                    fields = f.read().rsplit(")", 1)[1].split()
            except (OSError, IndexError):
                continue
            if fields[0] == "Z" and int(fields[1]) == self.shell.pid:
                found.append(int(entry))
        return found


class SpeechTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls._stack = contextlib.ExitStack()
        try:
            cls.platform = cls._stack.enter_context(harness.Platform())
            cls.desktop = cls._stack.enter_context(harness.Desktop())
        except BaseException:
            cls._stack.close()
            raise

    @classmethod
    def tearDownClass(cls):
        cls._stack.close()

    def test_page_messages_drive_the_speech_program(self):
        s = Session(self, SPEECH)
        self.assertIsNone(s.post({"type": "vetmo.tts.ping"}))
        pong = s.platform.wait_report("pong-1")
        self.assertEqual(pong["data"], {"type": "vetmo.tts.pong"})
        self.assertEqual(pong["origin"], "https://app.vetmo.ir")
        self.assertEqual(s.runs(), [PROBE])

        persian = "سلام دنیا"
        long_text = "ab" * 50000
        # Each message: the speech run it must give. Every speak probes, cancels, then speaks.
        cases = [
            ({"type": "vetmo.tts.speak", "text": persian, "lang": "fa-IR", "rate": 1.5},
             ["spd-say", "-r", "50", "-l", "fa", "--", persian]),
            # A text that looks like an option reaches the program only after "--".
            ({"type": "vetmo.tts.speak", "text": "-C", "lang": "en_US"},
             ["spd-say", "-r", "0", "-l", "en", "--", "-C"]),
            ({"type": "vetmo.tts.speak", "text": long_text, "rate": 0.5},
             ["spd-say", "-r", "-50", "-l", "fa", "--", long_text[:400]]),
            ({"type": "vetmo.tts.speak", "text": "empty lang", "lang": ""},
             ["spd-say", "-r", "0", "-l", "", "--", "empty lang"]),
        ]
        for message, speech in cases:
            with self.subTest(text=message["text"][:20]):
                before = len(s.runs())
                s.post(message)
                runs = s.runs_when(before + 3)
                self.assertEqual(runs[before:], [PROBE, CANCEL, speech])

        # Called from the page itself: the native cut counts characters, not UTF-16 units, and
        # no language gives no "-l".
        emoji = "\U0001F600" * 100000
        before = len(s.runs())
        self.assertEqual(s.invoke("tts_speak", {"text": emoji})["value"], None)
        self.assertEqual(s.runs_when(before + 3)[before:],
                         [PROBE, CANCEL, ["spd-say", "-r", "0", "--", emoji[:400]]])

        before = len(s.runs())
        blank = s.invoke("tts_speak", {"text": "   "})
        self.assertEqual((blank["ok"], blank["value"]), (True, None))
        bad = s.invoke("tts_speak", {"text": "x", "rate": "1.5"})
        self.assertFalse(bad["ok"])
        self.assertIn("rate", bad["error"])
        # The cached probe: no further `which` for tts_available.
        self.assertEqual(s.invoke("tts_available")["value"], True)
        self.assertEqual(s.runs()[before:], [PROBE])

        before = len(s.runs())
        s.post({"type": "vetmo.tts.stop"})
        self.assertEqual(s.runs_when(before + 2)[before:], [PROBE, CANCEL])

        harness.wait_until(lambda: not s.zombies(), timeout=10,
                           message=lambda: f"no zombie children; found {s.zombies()}")
        self.assertEqual(len(s.pongs()), 1)

    def test_without_speech_program_there_is_no_pong(self):
        s = Session(self, None)
        s.post({"type": "vetmo.tts.ping"})
        available = s.invoke("tts_available")
        self.assertEqual((available["ok"], available["value"]), (True, False))
        speak = s.invoke("tts_speak", {"text": "x"})
        self.assertEqual((speak["ok"], speak["error"]), (False, "no tts backend"))
        stop = s.invoke("tts_stop")
        self.assertEqual((stop["ok"], stop["value"]), (True, None))
        # A second ping and a speak message, answered by the cached "no": still nothing.
        s.post({"type": "vetmo.tts.ping"})
        s.post({"type": "vetmo.tts.speak", "text": "unheard"})
        s.post({"type": "test.marker", "n": 1})
        self.assertEqual(s.platform.wait_report("marker-1")["pongs"], 0)
        s.invoke("tts_stop")
        self.assertEqual(s.pongs(), [])
        # The bridge's probe ran `which` once; then one each for speak and the two stops.
        self.assertEqual(s.runs(), [PROBE] * 4)

    def test_hung_cancel_does_not_freeze_the_page(self):
        s = Session(self, HANGING_SPEECH)
        s.post({"type": "vetmo.tts.ping"})
        s.platform.wait_report("pong-1")

        speak = s.invoke("tts_speak", {"text": "after the hang", "lang": "fa-IR"})
        self.assertEqual((speak["ok"], speak["value"]), (True, None))
        # The cancel run was cut off at its bound, far before its own 60 s.
        self.assertGreaterEqual(speak["ms"], 1800)
        self.assertLess(speak["ms"], 20000)
        self.assertEqual(s.runs_when(4)[1:],
                         [PROBE, CANCEL, ["spd-say", "-r", "0", "-l", "fa", "--", "after the hang"]])
        with open(s.pid_file) as f:
            hung = int(f.read())
        self.assertFalse(os.path.exists(f"/proc/{hung}"), "the hung cancel run is still there")

        stop = s.invoke("tts_stop")
        self.assertEqual((stop["ok"], stop["value"]), (True, None))
        self.assertGreaterEqual(stop["ms"], 1800)

        # The loop answers again at once.
        s.post({"type": "vetmo.tts.ping"})
        s.platform.wait_report("pong-2", timeout=10)
        quick = s.invoke("tts_available")
        self.assertEqual(quick["value"], True)
        harness.wait_until(lambda: not s.zombies(), timeout=10,
                           message=lambda: f"no zombie children; found {s.zombies()}")

    def test_hung_cancel_leaves_the_loop_free(self):
        # Speech work runs off the event loop: while a speak waits on a cancel run that hangs,
        # a window-control call made after it is answered first.
        s = Session(self, HANGING_SPEECH)
        answered = s.step({"race": [["speak", "tts_speak", {"text": "held up"}],
                                    ["window", "vetmo_window_ctl", {"op": "framed"}]]})
        self.assertEqual([a["name"] for a in answered], ["window", "speak"], answered)
        self.assertEqual([(a["ok"], a["value"]) for a in answered], [(True, None), (True, None)])
        print(f"window control answered after {answered[0]['ms']:.1f} ms, "
              f"the held-up speak after {answered[1]['ms']:.1f} ms")
        self.assertEqual(s.runs_when(3), [PROBE, CANCEL, ["spd-say", "-r", "0", "--", "held up"]])
        harness.wait_until(lambda: not s.zombies(), timeout=10,
                           message=lambda: f"no zombie children; found {s.zombies()}")


if __name__ == "__main__":
    unittest.main()
