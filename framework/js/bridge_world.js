// The framework's side of the page bridge. It runs in an isolated script world that page
// scripts cannot reach, so the origin it reports is the one the engine gives this frame.
//
// The page's call text and the native answer pass through here untouched: this world only
// puts its own frame flag and origin in front of the call, where page text cannot reach them,
// and posts a call's long strings beside its text.
// The native side echoes the call's number at the front of its answer, so a large call is
// never read here.
(function () {
  "use strict";
  if (window.__shellBridgeReady) return;
  window.__shellBridgeReady = true;
  var handler = window.webkit && window.webkit.messageHandlers &&
      window.webkit.messageHandlers.shellBridge;
  var isTop = window.top === window;
  var NO_ANSWER = "the native side gave no answer";
  // The long strings of the calls being made. A call takes as many as its text names from the
  // top, so a call made from inside a page's own listener of these events takes its own.
  var parts = [];

  function reply(text) {
    document.dispatchEvent(new CustomEvent("__shell_reply", { detail: text }));
  }

  // Only on a failure: the call's number is read from the front of its text.
  function fail(call, why) {
    var id = parseInt(call.slice(0, 20), 10);
    if (id > 0) reply(id + " 0" + why);
  }

  document.addEventListener("__shell_part", function (ev) {
    if (typeof ev.detail === "string") parts.push(ev.detail);
  });

  // "ID UNITS NAME" and then, for a call with long strings, "l" and their count.
  function partCount(call) {
    var a = call.indexOf(" "), b = a < 0 ? -1 : call.indexOf(" ", a + 1);
    var units = b < 0 ? NaN : +call.slice(a + 1, b);
    if (!(units >= 0)) return 0;
    var at = b + 1 + units;
    if (call.charAt(at) !== "l") return 0;
    var n = parseInt(call.slice(at + 1, at + 12), 10);
    return n > 0 && n <= parts.length ? n : 0;
  }

  document.addEventListener("__shell_call", function (ev) {
    var call = ev.detail;
    if (typeof call !== "string") return;
    if (!handler) {
      fail(call, "the native bridge is not available");
      return;
    }
    var origin = String(self.origin);
    if (origin.indexOf("\n") >= 0) origin = "null";
    var text = (isTop ? "1" : "0") + origin + "\n" + call;
    var n = partCount(call);
    var message = n > 0 ? [text].concat(parts.splice(parts.length - n, n)) : text;
    handler.postMessage(message).then(function (answer) {
      if (typeof answer === "string") reply(answer);
      else fail(call, NO_ANSWER);
    }, function () {
      fail(call, NO_ANSWER);
    });
  });

  // Native events: the native side calls this in this world; it hands them to the page.
  window.__shellDeliver = function (text) {
    document.dispatchEvent(new CustomEvent("__shell_event", { detail: String(text) }));
  };
})();
