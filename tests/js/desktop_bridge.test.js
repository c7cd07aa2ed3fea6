"use strict";

const test = require("node:test");
const assert = require("node:assert");
const {
  PANEL_URL, FakePage, fakeShell, fakeSource, plain, settle,
} = require("./helpers/fake_window");

const OWN = "https://app.vetmo.ir";

// A page with the bridge installed; the shell answers tts_available with `available`.
function bridgePage(opts = {}) {
  const page = new FakePage(opts);
  page.load("desktop_bridge.js");
  return page;
}

function shellAnswering(available) {
  return fakeShell((cmd) => Promise.resolve(cmd === "tts_available" ? available : null));
}

function speakArgs(page) {
  return page.shell.calls.filter((c) => c.cmd === "tts_speak").map((c) => c.args);
}

// Sends one speak message and gives the argument objects of the tts_speak calls it caused.
async function speakOnce(data) {
  const page = bridgePage();
  page.message(OWN, Object.assign({ type: "vetmo.tts.speak" }, data));
  await settle();
  assert.deepStrictEqual(page.logs, []);
  return { page, spoken: speakArgs(page) };
}

// Rejections that escape the page scripts would be logged by the engine.
const unhandled = [];
process.on("unhandledRejection", (reason) => unhandled.push(reason));
test.afterEach(() => assert.deepStrictEqual(unhandled.splice(0), []));

test("install sets the two globals and one message listener, once", async () => {
  const page = bridgePage();
  assert.strictEqual(page.window.__VETMO_DESKTOP_BRIDGE_INSTALLED__, true);
  assert.strictEqual(page.window.__VETMO_DESKTOP__, true);
  assert.deepStrictEqual(page.listeners.map((l) => l.type), ["message"]);

  page.message(OWN, { type: "vetmo.tts.ping" });
  await settle();
  page.load("desktop_bridge.js");
  assert.strictEqual(page.listeners.length, 1);
  // The first install's state stays: a stop now reaches the native side.
  page.message(OWN, { type: "vetmo.tts.stop" });
  assert.deepStrictEqual(page.shell.commands(), ["tts_available", "tts_stop"]);

  const marked = new FakePage({ globals: { __VETMO_DESKTOP_BRIDGE_INSTALLED__: 1 } });
  marked.load("desktop_bridge.js");
  assert.strictEqual(marked.listeners.length, 0);
  assert.strictEqual(marked.window.__VETMO_DESKTOP__, undefined);
});

test("the page sees nothing of the bridge but its two globals", () => {
  const page = new FakePage();
  const before = new Set(Object.keys(page.window));
  page.load("desktop_bridge.js");
  const added = Object.keys(page.window).filter((k) => !before.has(k)).sort();
  assert.deepStrictEqual(added, ["__VETMO_DESKTOP_BRIDGE_INSTALLED__", "__VETMO_DESKTOP__"]);
});

test("origins: which senders get an answer", async (t) => {
  const cases = [
    // [page href, page origin override, message origin, trusted]
    [PANEL_URL, null, OWN, true],
    [PANEL_URL, null, "https://vetmo.ir", true],
    [PANEL_URL, null, "https://www.vetmo.ir", true],
    [PANEL_URL, null, "http://games.vetmo.ir", true],
    [PANEL_URL, null, "https://a.b.c.vetmo.ir", true],
    [PANEL_URL, null, "https://app.vetmo.ir:8443", true],
    [PANEL_URL, null, "http://vetmo.ir:81", true],
    [PANEL_URL, null, "http://localhost:5173", true],
    [PANEL_URL, null, "http://localhost", true],
    [PANEL_URL, null, "http://127.0.0.1:8080", true],
    [PANEL_URL, null, "https://127.0.0.1", true],
    [PANEL_URL, null, "null", false],
    [PANEL_URL, null, "", false],
    [PANEL_URL, null, "https://example.com", false],
    [PANEL_URL, null, "https://evilvetmo.ir", false],
    [PANEL_URL, null, "https://vetmo.ir.evil.com", false],
    [PANEL_URL, null, "https://vetmo.irx", false],
    [PANEL_URL, null, "https://vetmo-ir.com", false],
    [PANEL_URL, null, "https://localhost.evil.com", false],
    [PANEL_URL, null, "https://127.0.0.2", false],
    [PANEL_URL, null, "https://127.0.0.1.evil.com", false],
    [PANEL_URL, null, "http://[::1]:8080", false],
    [PANEL_URL, null, "vetmo.ir", false],
    [PANEL_URL, null, undefined, false],
    [PANEL_URL, null, 42, false],
    [PANEL_URL, null, { toString: () => OWN }, false],
    // The page's own origin is trusted whatever it is, "null" included.
    ["https://example.com/page", null, "https://example.com", true],
    ["https://example.com/page", null, "https://other.example.com", false],
    ["about:blank", "null", "null", true],
  ];
  for (const [href, ownOrigin, origin, trusted] of cases) {
    await t.test(`${String(origin)} on ${href}`, async () => {
      const page = bridgePage({ href, origin: ownOrigin ?? undefined });
      const source = fakeSource();
      page.message(origin, { type: "vetmo.tts.ping" }, source);
      await settle();
      if (trusted) {
        const target = origin === "null" ? "*" : origin;
        assert.deepStrictEqual(page.shell.commands(), ["tts_available"]);
        assert.deepStrictEqual(plain(source.posted),
          [{ message: { type: "vetmo.tts.pong" }, targetOrigin: target }]);
      } else {
        assert.deepStrictEqual(page.shell.calls, []);
        assert.deepStrictEqual(source.posted, []);
      }
      assert.deepStrictEqual(page.posted, []);
    });
  }
});

test("text is cut to 400 code units, then trimmed", async (t) => {
  const long = "x".repeat(100000);
  const cases = [
    // [name, text, spoken text or null for ignored]
    ["plain", "salam", "salam"],
    ["trimmed both ends", " \t\n salam \r\n", "salam"],
    ["unicode spaces trimmed", "\u00a0\u3000سلام\u2003\ufeff", "سلام"],
    ["inner spaces kept", "a  b", "a  b"],
    ["exactly 400", "y".repeat(400), "y".repeat(400)],
    ["401 cut", "y".repeat(401), "y".repeat(400)],
    ["100,000 cut", long, "x".repeat(400)],
    ["cut before trim", "z".repeat(399) + " tail", "z".repeat(399)],
    ["spaces at the cut trimmed", "w" + " ".repeat(450) + "end", "w"],
    ["first 400 all space", " ".repeat(400) + "spoken later?", null],
    ["first 400 all line breaks", "\n".repeat(400) + "x", null],
    ["empty", "", null],
    ["only spaces", "   ", null],
    ["leading dash passed as text", "-C --rate 100", "-C --rate 100"],
    ["control characters passed", "\u0000a\u0007b\u001b[0m", "\u0000a\u0007b\u001b[0m"],
    ["no half surrogate at the cut", "q".repeat(399) + "\u{1F600}", "q".repeat(399)],
    ["whole pair before the cut", "q".repeat(398) + "\u{1F600}x", "q".repeat(398) + "\u{1F600}"],
    ["number", 12, null],
    ["array", ["a"], null],
    ["string object", new String("salam"), null],
    ["missing", undefined, null],
  ];
  for (const [name, text, expected] of cases) {
    await t.test(name, async () => {
      const { page, spoken } = await speakOnce({ text });
      if (expected === null) {
        // An ignored speak does not even start the probe.
        assert.deepStrictEqual(page.shell.calls, []);
      } else {
        assert.strictEqual(spoken.length, 1);
        assert.strictEqual(spoken[0].text, expected);
        assert.ok(spoken[0].text.length <= 400);
      }
    });
  }
});

test("language and rate rules", async (t) => {
  const cases = [
    // [name, members, lang, rate]
    ["defaults", {}, "fa-IR", 1.0],
    ["given language", { lang: "en-US" }, "en-US", 1.0],
    ["empty language kept", { lang: "" }, "", 1.0],
    ["language not text", { lang: 7 }, "fa-IR", 1.0],
    ["language null", { lang: null }, "fa-IR", 1.0],
    ["rate 2", { rate: 2 }, "fa-IR", 2],
    ["rate 0.5", { rate: 0.5 }, "fa-IR", 0.5],
    ["rate tiny", { rate: Number.MIN_VALUE }, "fa-IR", Number.MIN_VALUE],
    ["rate 2.01", { rate: 2.01 }, "fa-IR", 1.0],
    ["rate 0", { rate: 0 }, "fa-IR", 1.0],
    ["rate -1", { rate: -1 }, "fa-IR", 1.0],
    ["rate NaN", { rate: NaN }, "fa-IR", 1.0],
    ["rate Infinity", { rate: Infinity }, "fa-IR", 1.0],
    ["rate -Infinity", { rate: -Infinity }, "fa-IR", 1.0],
    ["rate text", { rate: "1.5" }, "fa-IR", 1.0],
    ["rate object", { rate: { valueOf: () => 1.5 } }, "fa-IR", 1.0],
  ];
  for (const [name, members, lang, rate] of cases) {
    await t.test(name, async () => {
      const { spoken } = await speakOnce(Object.assign({ text: "salam" }, members));
      assert.strictEqual(spoken.length, 1);
      assert.deepStrictEqual(Object.keys(spoken[0]), ["text", "lang", "rate"]);
      assert.strictEqual(spoken[0].lang, lang);
      assert.strictEqual(spoken[0].rate, rate);
    });
  }
});

test("the probe runs once per document and a no is never retried", async (t) => {
  const refusals = [
    ["answer false", () => fakeShell(() => Promise.resolve(false))],
    ["answer null", () => fakeShell(() => Promise.resolve(null))],
    ["refused call",
      () => fakeShell(() => Promise.reject("Command tts_available not allowed by ACL"))],
    ["invoke throws", () => fakeShell(() => { throw new Error("boom"); })],
    ["invoke gives no promise", () => fakeShell(() => true)],
    ["then getter throws", () => fakeShell(() => ({ get then() { throw new Error("boom"); } }))],
    ["then throws", () => fakeShell(() => ({ then() { throw new Error("boom"); } }))],
    ["no invoke function", () => ({ invoke: "nope", calls: [] })],
  ];
  for (const [name, shell] of refusals) {
    await t.test(name, async () => {
      const page = bridgePage({ shell: shell() });
      const source = fakeSource();
      page.message(OWN, { type: "vetmo.tts.ping" }, source);
      page.message(OWN, { type: "vetmo.tts.speak", text: "salam" });
      await settle();
      page.message(OWN, { type: "vetmo.tts.ping" }, source);
      page.message(OWN, { type: "vetmo.tts.speak", text: "salam" });
      page.message(OWN, { type: "vetmo.tts.stop" });
      await settle();
      const calls = page.shell.calls.map((c) => c.cmd);
      assert.ok(calls.length <= 1 && calls.every((c) => c === "tts_available"), String(calls));
      assert.deepStrictEqual(source.posted, []);
      assert.deepStrictEqual(page.logs, []);
    });
  }

  await t.test("missing global object", async () => {
    const page = bridgePage({ shell: null });
    const source = fakeSource();
    page.message(OWN, { type: "vetmo.tts.ping" }, source);
    await settle();
    // A global that turns up later is not asked: the no stands for the document.
    page.window.__SHELL__ = fakeShell();
    page.message(OWN, { type: "vetmo.tts.ping" }, source);
    page.message(OWN, { type: "vetmo.tts.speak", text: "salam" });
    await settle();
    assert.deepStrictEqual(page.shell.calls, []);
    assert.deepStrictEqual(source.posted, []);
  });

  await t.test("a yes is asked once and serves every later message", async () => {
    const page = bridgePage();
    const source = fakeSource();
    page.message(OWN, { type: "vetmo.tts.ping" }, source);
    await settle();
    page.message(OWN, { type: "vetmo.tts.speak", text: "one" });
    page.message(OWN, { type: "vetmo.tts.ping" }, source);
    page.message(OWN, { type: "vetmo.tts.speak", text: "two" });
    await settle();
    assert.deepStrictEqual(page.shell.commands(), ["tts_available", "tts_speak", "tts_speak"]);
    assert.deepStrictEqual(speakArgs(page).map((a) => a.text), ["one", "two"]);
    assert.strictEqual(source.posted.length, 2);
    assert.deepStrictEqual(plain(page.shell.calls[0].args), {});
  });

  await t.test("a thenable that answers twice keeps its first answer", async () => {
    const twice = { then(ok, fail) { ok(true); fail(new Error("late")); ok(false); } };
    const shell = fakeShell((cmd) => (cmd === "tts_available" ? twice : null));
    const page = bridgePage({ shell });
    page.message(OWN, { type: "vetmo.tts.speak", text: "salam" });
    await settle();
    page.message(OWN, { type: "vetmo.tts.stop" });
    assert.deepStrictEqual(page.shell.commands(), ["tts_available", "tts_speak", "tts_stop"]);
  });

  await t.test("the global object is looked up at each call", async () => {
    const page = bridgePage({ shell: null });
    const shell = fakeShell();
    page.window.__SHELL__ = shell;
    page.message(OWN, { type: "vetmo.tts.speak", text: "salam" });
    await settle();
    assert.deepStrictEqual(shell.commands(), ["tts_available", "tts_speak"]);
  });

  await t.test("a new document asks again", async () => {
    const shell = shellAnswering(false);
    for (let i = 0; i < 2; i++) {
      const page = bridgePage({ shell });
      page.message(OWN, { type: "vetmo.tts.ping" }, fakeSource());
      await settle();
    }
    assert.deepStrictEqual(shell.commands(), ["tts_available", "tts_available"]);
  });
});

test("messages while the first probe is unanswered see false", async () => {
  let answer;
  const shell = fakeShell((cmd) =>
    cmd === "tts_available"
      ? new Promise((resolve) => { answer = resolve; })
      : Promise.resolve(null));
  const page = bridgePage({ shell });
  const first = fakeSource();
  const waiting = fakeSource();
  page.message(OWN, { type: "vetmo.tts.ping" }, first);
  await settle();
  page.message(OWN, { type: "vetmo.tts.ping" }, waiting);
  page.message(OWN, { type: "vetmo.tts.speak", text: "lost" });
  page.message(OWN, { type: "vetmo.tts.stop" });
  await settle();
  answer(true);
  await settle();
  assert.strictEqual(first.posted.length, 1);
  assert.deepStrictEqual(waiting.posted, []);
  assert.deepStrictEqual(shell.commands(), ["tts_available"]);

  page.message(OWN, { type: "vetmo.tts.ping" }, waiting);
  page.message(OWN, { type: "vetmo.tts.speak", text: "heard" });
  await settle();
  assert.strictEqual(waiting.posted.length, 1);
  assert.deepStrictEqual(speakArgs(page).map((a) => a.text), ["heard"]);
});

test("stop reaches the native side only after a true probe", async (t) => {
  await t.test("stop before any probe does nothing", async () => {
    const page = bridgePage();
    page.message(OWN, { type: "vetmo.tts.stop" });
    page.message(OWN, { type: "vetmo.tts.stop" });
    await settle();
    assert.deepStrictEqual(page.shell.calls, []);
  });
  await t.test("stop after a true probe", async () => {
    const page = bridgePage();
    page.message(OWN, { type: "vetmo.tts.speak", text: "salam" });
    await settle();
    page.message(OWN, { type: "vetmo.tts.stop" });
    await settle();
    assert.deepStrictEqual(page.shell.commands(), ["tts_available", "tts_speak", "tts_stop"]);
    assert.deepStrictEqual(plain(page.shell.calls[2].args), {});
  });
  await t.test("stop after a false probe", async () => {
    const page = bridgePage({ shell: shellAnswering(false) });
    page.message(OWN, { type: "vetmo.tts.ping" }, fakeSource());
    await settle();
    page.message(OWN, { type: "vetmo.tts.stop" });
    await settle();
    assert.deepStrictEqual(page.shell.commands(), ["tts_available"]);
  });
  await t.test("stop from an untrusted origin", async () => {
    const page = bridgePage();
    page.message(OWN, { type: "vetmo.tts.ping" }, fakeSource());
    await settle();
    page.message("https://evilvetmo.ir", { type: "vetmo.tts.stop" });
    assert.deepStrictEqual(page.shell.commands(), ["tts_available"]);
  });
});

test("speech command failures go nowhere", async () => {
  const shell = fakeShell((cmd) => {
    if (cmd === "tts_available") return Promise.resolve(true);
    if (cmd === "tts_speak") return Promise.reject("tts_speak: spd-say not installed");
    throw new Error("stop failed");
  });
  const page = bridgePage({ shell });
  page.message(OWN, { type: "vetmo.tts.speak", text: "salam" });
  await settle();
  page.message(OWN, { type: "vetmo.tts.stop" });
  await settle();
  assert.deepStrictEqual(shell.commands(), ["tts_available", "tts_speak", "tts_stop"]);
  assert.deepStrictEqual(page.logs, []);
});

test("pong goes to the sender, or to the own window, and never loops", async (t) => {
  await t.test("no source: posted to the own window, and the echo is dropped", async () => {
    const page = bridgePage({ loopback: true });
    page.message(OWN, { type: "vetmo.tts.ping" });
    await settle();
    await settle();
    assert.deepStrictEqual(plain(page.posted),
      [{ message: { type: "vetmo.tts.pong" }, targetOrigin: OWN }]);
    assert.deepStrictEqual(page.shell.commands(), ["tts_available"]);
  });
  await t.test("the sender's window gets it with the sender's origin", async () => {
    const page = bridgePage();
    const source = fakeSource();
    page.message("https://games.vetmo.ir:4443", { type: "vetmo.tts.ping" }, source);
    await settle();
    assert.deepStrictEqual(plain(source.posted),
      [{ message: { type: "vetmo.tts.pong" }, targetOrigin: "https://games.vetmo.ir:4443" }]);
    assert.deepStrictEqual(page.posted, []);
  });
  await t.test("a post that throws is ignored", async () => {
    const page = bridgePage();
    const source = { postMessage() { throw new Error("window closed"); } };
    page.message(OWN, { type: "vetmo.tts.ping" }, source);
    await settle();
    assert.deepStrictEqual(page.logs, []);
  });
  await t.test("a source without postMessage", async () => {
    const page = bridgePage();
    page.message(OWN, { type: "vetmo.tts.ping" }, {});
    await settle();
    assert.deepStrictEqual(page.posted, []);
  });
});

test("junk messages are ignored without a throw", async (t) => {
  const trap = () => { throw new Error("trap"); };
  const hostile = new Proxy({}, { get: trap, has: trap, getPrototypeOf: trap });
  const throwingType = Object.defineProperty({}, "type", { get() { throw new Error("getter"); } });
  const throwingText = Object.defineProperty({ type: "vetmo.tts.speak" }, "text", {
    get() { throw new Error("getter"); },
  });
  const datas = [
    ["undefined", undefined], ["null", null], ["zero", 0], ["false", false], ["empty text", ""],
    ["type as bare text", "vetmo.tts.ping"], ["number", 5], ["array", ["vetmo.tts.ping"]],
    ["function", () => "vetmo.tts.ping"], ["symbol", Symbol("vetmo.tts.ping")],
    ["no type", { text: "salam" }], ["type number", { type: 5 }],
    ["type string object", { type: new String("vetmo.tts.ping") }],
    ["type array", { type: ["vetmo.tts.ping"] }],
    ["other prefix", { type: "vetmo.tt.ping" }], ["prefix alone no dot", { type: "vetmo.tts" }],
    ["upper case", { type: "VETMO.TTS.PING" }], ["leading space", { type: " vetmo.tts.ping" }],
    ["unknown kind", { type: "vetmo.tts.unknown" }], ["pong", { type: "vetmo.tts.pong" }],
    ["bare prefix", { type: "vetmo.tts." }], ["proxy", hostile],
    ["throwing type getter", throwingType], ["throwing text getter", throwingText],
  ];
  for (const [name, data] of datas) {
    await t.test(name, async () => {
      const page = bridgePage();
      const source = fakeSource();
      page.message(OWN, data, source);
      await settle();
      assert.deepStrictEqual(page.shell.calls, []);
      assert.deepStrictEqual(source.posted, []);
      assert.deepStrictEqual(page.logs, []);
    });
  }

  await t.test("an event whose members throw", async () => {
    const page = bridgePage();
    const event = {};
    for (const key of ["data", "origin", "source"]) {
      Object.defineProperty(event, key, { get() { throw new Error(key); } });
    }
    page.dispatch(event);
    page.dispatch(Object.defineProperty({ data: { type: "vetmo.tts.ping" } }, "origin", {
      get() { throw new Error("origin"); },
    }));
    page.dispatch(null);
    await settle();
    assert.deepStrictEqual(page.shell.calls, []);
  });

  await t.test("a throwing own origin", async () => {
    const page = bridgePage();
    Object.defineProperty(page.window.location, "origin", { get() { throw new Error("gone"); } });
    page.message(OWN, { type: "vetmo.tts.ping" }, fakeSource());
    await settle();
    assert.deepStrictEqual(page.shell.calls, []);
  });
});
