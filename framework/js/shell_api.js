// The framework's global script object, window.__SHELL__, in the page's own world.
(function () {
  "use strict";
  if (window.__SHELL__) return;
  var pending = new Map();
  var handlers = new Map();
  var nextId = 1;
  var LONG = 4096;  // strings at least this long skip the JSON passes
  var UNREADABLE = "the native side gave an unreadable answer";
  var MALFORMED = "malformed bridge message";

  function toBase64(bytes) {
    var s = "";
    for (var i = 0; i < bytes.length; i += 0x8000) {
      s += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    }
    return btoa(s);
  }

  // An answer is "ID 1JSON" for a value or "ID 0TEXT" for an error; the JSON is read once,
  // here. An answer that cannot be read still settles its call.
  document.addEventListener("__shell_reply", function (ev) {
    var a = ev.detail;
    if (typeof a !== "string") return;
    var sp = a.indexOf(" ");
    var id = sp > 0 ? +a.slice(0, sp) : 0;
    var p = pending.get(id);
    if (!p) return;
    pending.delete(id);
    var flag = a.charAt(sp + 1), rest = a.slice(sp + 2);
    if (flag === "0") {
      p.reject(rest);
      return;
    }
    var value;
    try {
      if (flag !== "1") throw new Error();
      value = JSON.parse(rest);
    } catch (e) {
      p.reject(UNREADABLE);
      return;
    }
    p.resolve(value);
  });

  document.addEventListener("__shell_event", function (ev) {
    var e;
    try {
      e = JSON.parse(String(ev.detail));
    } catch (err) {
      return;
    }
    handlers.forEach(function (h) {
      if (h.event !== e.event) return;
      try {
        h.fn({ event: e.event, payload: e.payload });
      } catch (err) {
        setTimeout(function () { throw err; });
      }
    });
  });

  // The text of one call: "ID UNITS NAME" and then the arguments, where UNITS is the name's
  // length. Arguments are "j" and their JSON, "r" and the base64 of a raw body, or, when
  // some top-level strings are long, "l" and their count, the JSON of the rest and their keys
  // ("UNITS KEY"); each long string goes to the bridge world as its own event just before the
  // call, so that it is never joined to other text nor run through a JSON pass. Lengths count
  // UTF-16 code units. `parts` receives the long strings.
  function argsText(args, parts) {
    if (args === undefined) return "j{}";
    if (args instanceof ArrayBuffer) return "r" + toBase64(new Uint8Array(args));
    if (args instanceof Uint8Array) return "r" + toBase64(args);
    var keys = null;
    if (args !== null && typeof args === "object" && !Array.isArray(args) &&
        typeof args.toJSON !== "function") {
      var names = Object.keys(args);
      for (var i = 0; i < names.length; i++) {
        var v = args[names[i]];
        if (typeof v === "string" && v.length >= LONG && v.isWellFormed()) {
          if (keys === null) keys = [];
          keys.push(names[i]);
          parts.push(v);
        }
      }
    }
    if (keys === null) {
      var text = JSON.stringify(args);
      return "j" + (text === undefined ? "{}" : text);
    }
    var rest = {};
    for (var j = 0; j < names.length; j++) {
      if (keys.indexOf(names[j]) < 0) rest[names[j]] = args[names[j]];
    }
    var head = JSON.stringify(rest);
    var out = "l" + keys.length + " " + head.length + " " + head;
    for (var k = 0; k < keys.length; k++) out += keys[k].length + " " + keys[k];
    return out;
  }

  function invoke(cmd, args) {
    return new Promise(function (resolve, reject) {
      var id = nextId++;
      var name = String(cmd);
      var text, parts = [];
      try {
        // A lone surrogate cannot cross as text: such a name was never a command.
        if (!name.isWellFormed()) throw new Error(MALFORMED);
        text = id + " " + name.length + " " + name + argsText(args, parts);
      } catch (e) {
        reject(String(e && e.message || e));
        return;
      }
      pending.set(id, { resolve: resolve, reject: reject });
      for (var i = 0; i < parts.length; i++) {
        document.dispatchEvent(new CustomEvent("__shell_part", { detail: parts[i] }));
      }
      document.dispatchEvent(new CustomEvent("__shell_call", { detail: text }));
    });
  }

  function listen(event, fn) {
    var id = nextId++;
    return invoke("event.listen", { event: String(event), handler: id }).then(function () {
      handlers.set(id, { event: String(event), fn: fn });
      return function () {
        handlers.delete(id);
        return invoke("event.unlisten", { event: String(event), eventId: id });
      };
    });
  }

  function emit(event, payload) {
    return invoke("event.emit", { event: String(event), payload: payload === undefined ? null : payload });
  }

  var api = { invoke: invoke, listen: listen, emit: emit };
  Object.freeze(api);
  Object.defineProperty(window, "__SHELL__", { value: api, writable: false, configurable: false });
})();

// Drag regions: an element marked `data-shell-drag-region` stands for the window's title area.
// A single primary press on it asks for a window drag, a double press for the maximise toggle;
// presses on links, buttons and form fields inside it stay theirs. What the application's grants
// refuse is refused quietly: the region is a convenience, never an error in the page.
(function () {
  "use strict";
  var shell = window.__SHELL__;
  if (!shell || window.__shellDragRegions) return;
  Object.defineProperty(window, "__shellDragRegions", { value: true });
  var OWN_PRESS = "a[href], button, input, select, textarea, label, summary, option, " +
      "[contenteditable]:not([contenteditable='false']), [role='button'], [role='link']";
  function quiet() {}
  document.addEventListener("mousedown", function (ev) {
    if (ev.button !== 0 || !(ev.target instanceof Element)) return;
    var region = ev.target.closest("[data-shell-drag-region]");
    if (!region) return;
    var own = ev.target.closest(OWN_PRESS);
    if (own && region.contains(own)) return;
    if (ev.detail === 2) {
      shell.invoke("window.internal_toggle_maximize", {}).catch(quiet);
    } else if (ev.detail === 1) {
      shell.invoke("window.start_dragging", {}).catch(quiet);
    }
  }, true);
})();
