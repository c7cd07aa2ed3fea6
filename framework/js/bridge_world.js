// The framework's side of the page bridge. It runs in an isolated script world that page
// scripts cannot reach, so the origin it reports is the one the engine gives this frame.
(function () {
  "use strict";
  if (window.__shellBridgeReady) return;
  window.__shellBridgeReady = true;
  var handler = window.webkit && window.webkit.messageHandlers &&
      window.webkit.messageHandlers.shellBridge;
  var isTop = window.top === window;

  function reply(id, ok, payload) {
    var detail = JSON.stringify({ id: id, ok: ok, payload: payload });
    document.dispatchEvent(new CustomEvent("__shell_reply", { detail: detail }));
  }

  document.addEventListener("__shell_call", function (ev) {
    var msg;
    try {
      msg = JSON.parse(String(ev.detail));
    } catch (e) {
      return;
    }
    if (!msg || typeof msg.id !== "number" || typeof msg.cmd !== "string") return;
    if (!handler) {
      reply(msg.id, false, "the native bridge is not available");
      return;
    }
    var out = JSON.stringify({
      cmd: msg.cmd,
      args: msg.args === undefined ? {} : msg.args,
      raw: typeof msg.raw === "string" ? msg.raw : null,
      origin: self.origin,
      top: isTop
    });
    handler.postMessage(out).then(function (answer) {
      var a = JSON.parse(String(answer));
      reply(msg.id, a.ok === true, a.payload);
    }, function (err) {
      reply(msg.id, false, String(err && err.message || err));
    });
  });

  // Native events: the native side calls this in this world; it hands them to the page.
  window.__shellDeliver = function (text) {
    document.dispatchEvent(new CustomEvent("__shell_event", { detail: String(text) }));
  };
})();
