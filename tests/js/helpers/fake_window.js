// A small stand-in for a browser window: just enough of location, messaging, session storage,
// the document and the framework's global object to run the page scripts in a node vm context.
"use strict";

const fs = require("node:fs");
const path = require("node:path");
const vm = require("node:vm");

const SCRIPTS_DIR = path.join(__dirname, "..", "..", "..", "scripts");
const PANEL_URL = "https://app.vetmo.ir/app/tesmira?standalone=1&sv=1.1.0.13";

function scriptText(name) {
  return fs.readFileSync(path.join(SCRIPTS_DIR, name), "utf8");
}

// The text the build injects: bridge, two line feeds, guard, each without trailing line breaks.
function joinedScripts() {
  const strip = (t) => t.replace(/\n+$/, "");
  return strip(scriptText("desktop_bridge.js")) + "\n\n" + strip(scriptText("scope_guard.js"));
}

// Session storage backed by a Map; each operation can be made to throw.
class FakeStorage {
  constructor(items = {}) {
    this.items = new Map(Object.entries(items));
    this.failGet = false;
    this.failSet = false;
    this.writes = 0;
  }
  getItem(key) {
    if (this.failGet) throw new Error("SecurityError");
    return this.items.has(key) ? this.items.get(key) : null;
  }
  setItem(key, value) {
    if (this.failSet) throw new Error("QuotaExceededError");
    this.writes++;
    this.items.set(key, String(value));
  }
}

// The framework's global object. `answer(cmd, args)` gives what invoke returns (or throws).
function fakeShell(answer = defaultAnswer) {
  const shell = {
    calls: [],
    invoke(cmd, args) {
      shell.calls.push({ cmd, args });
      return answer(cmd, args);
    },
    commands() {
      return shell.calls.map((c) => c.cmd);
    },
  };
  return shell;
}

function defaultAnswer(cmd) {
  return Promise.resolve(cmd === "tts_available" ? true : null);
}

// Another window that can be a message's source.
function fakeSource() {
  const source = {
    posted: [],
    postMessage(message, targetOrigin) {
      source.posted.push({ message, targetOrigin });
    },
  };
  return source;
}

// Options: href, origin (overrides the one derived from href), shell (null for none),
// storage (a FakeStorage, null for none, or "throws" for a throwing getter), referrer,
// subFrame, now (a clock: { value }), loopback (deliver posts to the own window back to it).
class FakePage {
  constructor(opts = {}) {
    const href = opts.href ?? PANEL_URL;
    const win = {};
    this.window = win;
    this.listeners = [];
    this.posted = [];
    this.replaced = [];
    this.logs = [];
    this.clock = opts.now ?? { value: 1_700_000_000_000 };
    const page = this;
    const clock = this.clock;

    win.window = win;
    win.self = win;
    win.top = opts.subFrame ? { parentWindow: true } : win;
    win.URL = URL;
    win.URLSearchParams = URLSearchParams;
    win.Date = class extends Date {
      static now() {
        return clock.value;
      }
    };
    win.console = Object.fromEntries(
      ["log", "info", "warn", "error", "debug", "trace"].map((k) => [
        k,
        (...args) => page.logs.push([k, ...args]),
      ]));
    win.location = {
      href,
      origin: opts.origin ?? new URL(href).origin,
      replace(url) {
        page.replaced.push(url);
        if (opts.replaceThrows) throw new Error("replace refused");
      },
    };
    win.document = { referrer: opts.referrer ?? "" };
    if (opts.shell !== null) win.__SHELL__ = opts.shell ?? fakeShell();
    if (opts.storage === "throws") {
      Object.defineProperty(win, "sessionStorage", {
        get() {
          throw new Error("SecurityError");
        },
      });
    } else {
      win.sessionStorage = opts.storage === undefined ? new FakeStorage() : opts.storage;
    }
    win.addEventListener = (type, fn) => page.listeners.push({ type, fn });
    win.postMessage = (message, targetOrigin) => {
      page.posted.push({ message, targetOrigin });
      if (opts.loopback) {
        setImmediate(() =>
          page.dispatch({ origin: win.location.origin, source: win, data: message }));
      }
    };
    if (opts.globals) Object.assign(win, opts.globals);
    vm.createContext(win);
  }

  get shell() {
    return this.window.__SHELL__;
  }

  run(code, filename = "page.js") {
    return vm.runInContext(code, this.window, { filename });
  }

  load(name) {
    return this.run(scriptText(name), name);
  }

  // Delivers a message event to every listener, as the engine would; a listener that throws
  // makes the call throw, so tests see it.
  dispatch(event) {
    for (const l of this.listeners) {
      if (l.type === "message") l.fn(event);
    }
  }

  message(origin, data, source = null) {
    this.dispatch({ origin, source, data });
  }
}

// Lets every pending promise callback and immediate run.
function settle() {
  return new Promise((resolve) => setImmediate(() => setImmediate(resolve)));
}

// Objects made inside the page have the page's prototypes; compare their JSON form.
function plain(value) {
  return JSON.parse(JSON.stringify(value));
}

module.exports = {
  PANEL_URL,
  FakePage,
  FakeStorage,
  fakeShell,
  fakeSource,
  joinedScripts,
  plain,
  scriptText,
  settle,
};
