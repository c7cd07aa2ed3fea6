// The framework's global script object, window.__SHELL__, in the page's own world.
(function () {
  "use strict";
  if (window.__SHELL__) return;
  var pending = new Map();
  var handlers = new Map();
  var nextId = 1;

  function toBase64(bytes) {
    var s = "";
    for (var i = 0; i < bytes.length; i += 0x8000) {
      s += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    }
    return btoa(s);
  }

  document.addEventListener("__shell_reply", function (ev) {
    var r;
    try {
      r = JSON.parse(String(ev.detail));
    } catch (e) {
      return;
    }
    var p = pending.get(r.id);
    if (!p) return;
    pending.delete(r.id);
    if (r.ok) p.resolve(r.payload === undefined ? null : r.payload);
    else p.reject(typeof r.payload === "string" ? r.payload : String(r.payload));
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

  function invoke(cmd, args) {
    return new Promise(function (resolve, reject) {
      var id = nextId++;
      var msg = { id: id, cmd: String(cmd) };
      if (args instanceof ArrayBuffer) msg.raw = toBase64(new Uint8Array(args));
      else if (args instanceof Uint8Array) msg.raw = toBase64(args);
      else msg.args = args === undefined ? {} : args;
      var text;
      try {
        text = JSON.stringify(msg);
      } catch (e) {
        reject(String(e && e.message || e));
        return;
      }
      pending.set(id, { resolve: resolve, reject: reject });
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
