"use strict";

const test = require("node:test");
const assert = require("node:assert");
const { PANEL_URL, FakePage, FakeStorage, joinedScripts } = require("./helpers/fake_window");

const ORIGIN = "https://app.vetmo.ir";
const KEY = "vetmo.scope.bounce";
const T0 = 1_700_000_000_000;

// One top-level document landing on `href`, with the guard evaluated in it.
function land(href, opts = {}) {
  const page = new FakePage(Object.assign({
    href,
    globals: { __VQ_PANEL_URL: opts.panelUrl === undefined ? PANEL_URL : opts.panelUrl },
  }, opts));
  if (opts.panelUrl === null) delete page.window.__VQ_PANEL_URL;
  page.load("scope_guard.js");
  assert.deepStrictEqual(page.logs, []);
  return page;
}

// The decision function as the page sees it, from a page where the guard has nothing to do.
function scopeTarget(start, here, ref = "") {
  const page = new FakePage();
  page.load("scope_guard.js");
  return page.window.__vqScopeTarget(start, here, ref);
}

test("scopeTarget decides by start, current and referrer address", async (t) => {
  const S = PANEL_URL;
  const cases = [
    // [name, start, here, referrer, expected]
    ["root", S, ORIGIN + "/", "", S],
    ["origin without path", S, ORIGIN, "", S],
    ["index.html", S, ORIGIN + "/index.html", "", S],
    ["index.htm", S, ORIGIN + "/index.htm", "", S],
    ["home", S, ORIGIN + "/home", "", S],
    ["root with a fragment", S, ORIGIN + "/#welcome", "", S],
    ["root with another parameter", S, ORIGIN + "/?lang=fa", "", S],
    ["home with a trailing slash", S, ORIGIN + "/home/", "", ""],
    ["Home in another case", S, ORIGIN + "/Home", "", ""],
    ["INDEX.HTML in another case", S, ORIGIN + "/INDEX.HTML", "", ""],
    ["index.php", S, ORIGIN + "/index.php", "", ""],
    ["explicit default port", S, "https://app.vetmo.ir:443/", "", S],
    ["host in upper case", S, "https://APP.VETMO.IR/", "", S],

    ["auth and next on root", S, ORIGIN + "/?auth=1&next=%2Fapp%2Fx", "", ""],
    ["hand-off address", S, ORIGIN + "/api/sso/session?ticket=abc&next=%2Fapp%2Ftesmira", "", ""],
    ...["auth", "next", "redirect", "share", "vetmo_sso", "signin", "login", "ticket"].flatMap(
      (k) => [
        [`${k} with a value`, S, `${ORIGIN}/?${k}=x`, "", ""],
        [`${k} empty`, S, `${ORIGIN}/index.html?a=1&${k}=`, "", ""],
        [`${k} without =`, S, `${ORIGIN}/home?${k}`, "", ""],
      ]),
    ["encoded parameter name", S, ORIGIN + "/?%74icket=1", "", ""],
    ["parameter name in another case", S, ORIGIN + "/?Ticket=1", "", S],
    ["parameter only in the fragment", S, ORIGIN + "/#ticket=1", "", S],

    ["own panel", S, ORIGIN + "/app/tesmira", "", ""],
    ["own panel with slash", S, ORIGIN + "/app/tesmira/", "", ""],
    ["below own panel", S, ORIGIN + "/app/tesmira/games/1?x=2", ORIGIN + "/", ""],
    ["longer name, no referrer", S, ORIGIN + "/app/tesmirax", "", ""],
    ["longer name from the launcher", S, ORIGIN + "/app/tesmirax", ORIGIN + "/", S],
    ["other panel from the launcher root", S, ORIGIN + "/app/other", ORIGIN + "/", S],
    ["other panel from home", S, ORIGIN + "/app/other", ORIGIN + "/home", S],
    ["other panel from index.html", S, ORIGIN + "/app/other", ORIGIN + "/index.html?x=1", S],
    ["referrer with sign-in parameters still counts", S, ORIGIN + "/app/other",
      ORIGIN + "/?auth=1", S],
    ["other panel from the own panel", S, ORIGIN + "/app/other", ORIGIN + "/app/tesmira", ""],
    ["other panel from home/", S, ORIGIN + "/app/other", ORIGIN + "/home/", ""],
    ["other panel from another host's root", S, ORIGIN + "/app/other",
      "https://www.vetmo.ir/", ""],
    ["other panel from the root over http", S, ORIGIN + "/app/other", "http://app.vetmo.ir/", ""],
    ["other panel, referrer no address", S, ORIGIN + "/app/other", "not an address", ""],
    ["other panel, relative referrer", S, ORIGIN + "/app/other", "/", ""],
    ["other panel with sign-in parameter", S, ORIGIN + "/app/other?login=1", ORIGIN + "/", ""],
    ["api without referrer", S, ORIGIN + "/api/auth/refresh", "", ""],
    ["auth path without referrer", S, ORIGIN + "/auth", "", ""],
    ["auth path from another panel", S, ORIGIN + "/auth", ORIGIN + "/app/other", ""],
    ["api from the launcher", S, ORIGIN + "/api/x", ORIGIN + "/", S],

    ["other scheme", S, "http://app.vetmo.ir/", "", ""],
    ["other port", S, "https://app.vetmo.ir:8443/", "", ""],
    ["other host", S, "https://www.vetmo.ir/", "", ""],
    ["other host, launcher referrer", S, "https://www.vetmo.ir/app/x", ORIGIN + "/", ""],

    ["browser panel", "https://app.vetmo.ir/app/browser", ORIGIN + "/", "", ""],
    ["browser panel with query", "https://app.vetmo.ir/app/browser?x=1", ORIGIN + "/home", "", ""],
    ["below the browser panel", "https://app.vetmo.ir/app/browser/tab", ORIGIN + "/", "", ""],
    ["browsers is another panel", "https://app.vetmo.ir/app/browsers",
      ORIGIN + "/", "", "https://app.vetmo.ir/app/browsers"],
    ["start below its panel", "https://app.vetmo.ir/app/tesmira/start",
      ORIGIN + "/app/tesmira/other", "", ""],
    ["start below its panel, root", "https://app.vetmo.ir/app/tesmira/start?a=b",
      ORIGIN + "/", "", "https://app.vetmo.ir/app/tesmira/start?a=b"],
    ["start written by the parser", "HTTPS://App.Vetmo.IR:443/app/tesmira?x=1",
      ORIGIN + "/", "", "https://app.vetmo.ir/app/tesmira?x=1"],
    ["start without panel name", "https://app.vetmo.ir/app/", ORIGIN + "/", "", ""],
    ["start with empty panel name", "https://app.vetmo.ir/app//x", ORIGIN + "/", "", ""],
    ["start at root", "https://app.vetmo.ir/", ORIGIN + "/", "", ""],
    ["start under apps", "https://app.vetmo.ir/apps/x", ORIGIN + "/", "", ""],
    ["start under APP", "https://app.vetmo.ir/APP/x", ORIGIN + "/", "", ""],
    ["start with path app alone", "https://app.vetmo.ir/app", ORIGIN + "/", "", ""],

    ["start not an address", "app.vetmo.ir/app/tesmira", ORIGIN + "/", "", ""],
    ["start empty", "", ORIGIN + "/", "", ""],
    ["here not an address", S, "/", "", ""],
    ["here empty", S, "", "", ""],
    ["start not text", undefined, ORIGIN + "/", "", ""],
    ["here not text", S, null, "", ""],
  ];
  for (const [name, start, here, ref, expected] of cases) {
    await t.test(name, () => assert.strictEqual(scopeTarget(start, here, ref), expected));
  }
  await t.test("arguments that cannot become text", () => {
    assert.strictEqual(scopeTarget(Symbol("x"), ORIGIN + "/"), "");
    assert.strictEqual(scopeTarget(S, ORIGIN + "/app/x", Symbol("x")), "");
    assert.strictEqual(scopeTarget({ toString() { throw new Error("no"); } }, ORIGIN), "");
  });
});

test("a landing on the launcher returns and counts in session storage", () => {
  const storage = new FakeStorage();
  const page = land(ORIGIN + "/", { storage, now: { value: T0 } });
  assert.deepStrictEqual(page.replaced, [PANEL_URL]);
  assert.strictEqual(storage.items.get(KEY), `{"n":1,"t":${T0}}`);
  assert.strictEqual(page.window.__VQ_SCOPE_GUARD__, true);
  assert.strictEqual(typeof page.window.__vqScopeTarget, "function");
});

test("pages left alone touch no storage", () => {
  const storage = new FakeStorage();
  const alone = [PANEL_URL, ORIGIN + "/api/x", ORIGIN + "/?ticket=1", "https://www.vetmo.ir/"];
  for (const href of alone) {
    const page = land(href, { storage, referrer: ORIGIN + "/app/tesmira" });
    assert.deepStrictEqual(page.replaced, [], href);
  }
  assert.strictEqual(storage.writes, 0);
});

test("the referrer decides for another panel's page", () => {
  assert.deepStrictEqual(land(ORIGIN + "/app/other", { referrer: ORIGIN + "/" }).replaced,
    [PANEL_URL]);
  assert.deepStrictEqual(land(ORIGIN + "/app/other", { referrer: PANEL_URL }).replaced, []);
  const unreadable = new FakePage({ href: ORIGIN + "/", globals: { __VQ_PANEL_URL: PANEL_URL } });
  Object.defineProperty(unreadable.window.document, "referrer", {
    get() { throw new Error("no"); },
  });
  unreadable.load("scope_guard.js");
  assert.deepStrictEqual(unreadable.replaced, [PANEL_URL]);
});

test("the counter: 3 returns within 15 s of the last one", async (t) => {
  const sequences = [
    // [name, landing times after T0, which of them return]
    ["fourth within 15 s is held", [0, 1000, 2000, 2000 + 14999], [true, true, true, false]],
    ["returns again 15 s after the last", [0, 1, 2, 3, 15002], [true, true, true, false, true]],
    ["time runs from the last return", [0, 10000, 20000, 30000], [true, true, true, false]],
    ["a gap resets the count", [0, 1, 15001, 15002, 15003, 15004],
      [true, true, true, true, true, false]],
    ["held landings do not extend the window", [0, 1, 2, 10000, 15002],
      [true, true, true, false, true]],
  ];
  for (const [name, times, returns] of sequences) {
    await t.test(name, () => {
      const storage = new FakeStorage();
      const got = times.map((dt) =>
        land(ORIGIN + "/", { storage, now: { value: T0 + dt } }).replaced.length === 1);
      assert.deepStrictEqual(got, returns);
    });
  }

  await t.test("restart after 15 s writes n=1", () => {
    const storage = new FakeStorage({ [KEY]: `{"n":3,"t":${T0}}` });
    assert.deepStrictEqual(land(ORIGIN + "/", { storage, now: { value: T0 + 14999 } }).replaced,
      []);
    assert.strictEqual(storage.items.get(KEY), `{"n":3,"t":${T0}}`);
    assert.strictEqual(storage.writes, 0);
    land(ORIGIN + "/", { storage, now: { value: T0 + 15000 } });
    assert.strictEqual(storage.items.get(KEY), `{"n":1,"t":${T0 + 15000}}`);
  });
});

test("stored counter texts", async (t) => {
  const now = T0 + 100;
  const cases = [
    // [stored text, written n, or null when the return is held]
    ["", 1],
    [`{"n":1,"t":${T0}}`, 2],
    [`{"n":2,"t":${T0}}`, 3],
    [`{"n":3,"t":${T0}}`, null],
    [`{"n":99,"t":${T0}}`, null],
    [`{"t":${T0},"n":2}`, 3],
    [`{"n":2.9,"t":${T0}}`, 3],
    [`{"n":-1,"t":${T0}}`, 0],
    [`{"n":4294967297,"t":${T0}}`, 2],
    [`{"n":1e10,"t":${T0}}`, null],
    [`{"n":"2","t":${T0}}`, 1],
    [`{"n":2,"t":"${T0}"}`, 1],
    [`{"n":2}`, 1],
    [`{"t":${T0}}`, 1],
    [`{"n":2,"t":${now - 15000}}`, 1],
    [`{"n":2,"t":${now - 14999}}`, 3],
    ["null", 1],
    ["5", 1],
    ['"text"', 1],
    ["[]", 1],
    ["true", 1],
  ];
  for (const [stored, n] of cases) {
    await t.test(stored || "(empty)", () => {
      const storage = new FakeStorage({ [KEY]: stored });
      const page = land(ORIGIN + "/", { storage, now: { value: now } });
      if (n === null) {
        assert.deepStrictEqual(page.replaced, []);
        assert.strictEqual(storage.items.get(KEY), stored);
      } else {
        assert.deepStrictEqual(page.replaced, [PANEL_URL]);
        assert.strictEqual(storage.items.get(KEY), `{"n":${n},"t":${now}}`);
      }
    });
  }
});

test("unusable storage counts with vqb in the address", async (t) => {
  const failing = {
    "missing storage": () => ({ storage: null }),
    "storage getter throws": () => ({ storage: "throws" }),
    "read throws": () => { const s = new FakeStorage(); s.failGet = true; return { storage: s }; },
    "write throws": () => { const s = new FakeStorage(); s.failSet = true; return { storage: s }; },
    "stored text not JSON": () => ({ storage: new FakeStorage({ [KEY]: "{oops" }) }),
  };
  for (const [name, make] of Object.entries(failing)) {
    await t.test(name, () => {
      const opts = make();
      const page = land(ORIGIN + "/", opts);
      assert.deepStrictEqual(page.replaced, [PANEL_URL + "&vqb=1"]);
      if (opts.storage instanceof FakeStorage) assert.strictEqual(opts.storage.writes, 0);
    });
  }

  const cases = [
    // [start, here, target or null when held]
    [PANEL_URL, ORIGIN + "/?vqb=1", PANEL_URL + "&vqb=2"],
    [PANEL_URL, ORIGIN + "/?vqb=2", null],
    [PANEL_URL, ORIGIN + "/?a=1&vqb=7", null],
    [PANEL_URL, ORIGIN + "/?vqb=01", PANEL_URL + "&vqb=2"],
    [PANEL_URL, ORIGIN + "/?vqb=", PANEL_URL + "&vqb=1"],
    [PANEL_URL, ORIGIN + "/?vqb=x&vqb=5", null],
    [PANEL_URL, ORIGIN + "/?xvqb=5", PANEL_URL + "&vqb=1"],
    [PANEL_URL, ORIGIN + "/?vqbx=5", PANEL_URL + "&vqb=1"],
    [PANEL_URL, ORIGIN + "/#?vqb=3", null],
    [PANEL_URL, ORIGIN + "/?vqb=99999999999999999999999", null],
    ["https://app.vetmo.ir/app/tesmira", ORIGIN + "/", "https://app.vetmo.ir/app/tesmira?vqb=1"],
    ["https://app.vetmo.ir/app/tesmira?", ORIGIN + "/", "https://app.vetmo.ir/app/tesmira?vqb=1"],
    ["https://app.vetmo.ir/app/tesmira?a=1#top", ORIGIN + "/",
      "https://app.vetmo.ir/app/tesmira?a=1&vqb=1#top"],
    ["https://app.vetmo.ir/app/tesmira?q=a%20b&flag", ORIGIN + "/",
      "https://app.vetmo.ir/app/tesmira?q=a%20b&flag&vqb=1"],
    ["https://app.vetmo.ir/app/tesmira?vqb=7&a=1", ORIGIN + "/?vqb=1",
      "https://app.vetmo.ir/app/tesmira?vqb=2&a=1"],
  ];
  for (const [start, here, target] of cases) {
    await t.test(`${here} to ${start}`, () => {
      const page = land(here, { storage: null, panelUrl: start });
      assert.deepStrictEqual(page.replaced, target === null ? [] : [target]);
    });
  }
});

test("a refused replace ends the run without a second try", () => {
  const storage = new FakeStorage();
  const page = land(ORIGIN + "/", { storage, replaceThrows: true });
  assert.deepStrictEqual(page.replaced, [PANEL_URL]);
  assert.strictEqual(storage.writes, 1);
  const fallback = land(ORIGIN + "/", { storage: null, replaceThrows: true });
  assert.deepStrictEqual(fallback.replaced, [PANEL_URL + "&vqb=1"]);
});

test("the guard leaves the page alone when it must", async (t) => {
  const cases = {
    "sub-frame on the root": { subFrame: true },
    "no panel address": { panelUrl: null },
    "empty panel address": { panelUrl: "" },
    "panel address not text": { panelUrl: 42 },
    "panel address an object": { panelUrl: { toString: () => PANEL_URL } },
    "panel address not an address": { panelUrl: "tesmira" },
  };
  for (const [name, opts] of Object.entries(cases)) {
    await t.test(name, () => {
      const storage = new FakeStorage();
      const page = land(ORIGIN + "/", Object.assign({ storage }, opts));
      assert.deepStrictEqual(page.replaced, []);
      assert.strictEqual(storage.writes, 0);
      assert.strictEqual(typeof page.window.__vqScopeTarget, "function");
    });
  }
  await t.test("an unreadable address", () => {
    const page = new FakePage({ href: ORIGIN + "/", globals: { __VQ_PANEL_URL: PANEL_URL } });
    Object.defineProperty(page.window.location, "href", { get() { throw new Error("no"); } });
    page.load("scope_guard.js");
    assert.deepStrictEqual(page.replaced, []);
  });
  await t.test("a window without location, document or top", () => {
    const page = new FakePage({ href: ORIGIN + "/", globals: { __VQ_PANEL_URL: PANEL_URL } });
    for (const k of ["location", "document", "top"]) delete page.window[k];
    page.load("scope_guard.js");
    assert.strictEqual(page.window.__VQ_SCOPE_GUARD__, true);
  });
});

test("a second evaluation in the same document does nothing", () => {
  const storage = new FakeStorage();
  const page = land(ORIGIN + "/", { storage });
  const first = page.window.__vqScopeTarget;
  page.load("scope_guard.js");
  assert.deepStrictEqual(page.replaced, [PANEL_URL]);
  assert.strictEqual(storage.writes, 1);
  assert.strictEqual(page.window.__vqScopeTarget, first);

  const marked = new FakePage({ href: ORIGIN + "/", globals: { __VQ_SCOPE_GUARD__: true,
    __VQ_PANEL_URL: PANEL_URL } });
  marked.load("scope_guard.js");
  assert.deepStrictEqual(marked.replaced, []);
  assert.strictEqual(marked.window.__vqScopeTarget, undefined);
});

test("the injected text runs both scripts after the globals line", () => {
  const page = new FakePage({ href: ORIGIN + "/" });
  page.run(`window.__VQ_PANEL_URL=${JSON.stringify(PANEL_URL)};\n` +
    'window.__VQ_BOOT_LANG="fa";\n' + joinedScripts(), "injected.js");
  assert.strictEqual(page.window.__VETMO_DESKTOP__, true);
  assert.strictEqual(page.listeners.length, 1);
  assert.deepStrictEqual(page.replaced, [PANEL_URL]);
  const globals = Object.keys(page.window).filter((k) => k.startsWith("__V")).sort();
  assert.deepStrictEqual(globals, ["__VETMO_DESKTOP_BRIDGE_INSTALLED__", "__VETMO_DESKTOP__",
    "__VQ_BOOT_LANG", "__VQ_PANEL_URL", "__VQ_SCOPE_GUARD__"]);
  assert.strictEqual(typeof page.window.__vqScopeTarget, "function");
});
