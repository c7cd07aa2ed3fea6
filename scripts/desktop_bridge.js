// Desktop bridge: answers the panel's "vetmo.tts." messages with the shell's native speech
// commands. Runs at document start in the top frame; page code sees only the two globals.
(function () {
  "use strict";

  var PLATFORM_DOMAIN = "vetmo.ir";
  var MAX_TEXT = 400;
  var PREFIX = "vetmo.tts.";

  var nativeTtsProbed = false;
  var nativeTtsAvailable = false;

  function noop() {}

  function isTrustedOrigin(origin) {
    if (typeof origin !== "string") return false;
    if (origin === window.location.origin) return true;
    var host;
    try {
      host = new URL(origin).hostname;
    } catch (e) {
      return false;  // "null" and other texts that are no address
    }
    // Scheme and port do not matter: a sub-host over http or on a test port counts alike.
    return host === PLATFORM_DOMAIN || host.endsWith("." + PLATFORM_DOMAIN) ||
        host === "localhost" || host === "127.0.0.1";
  }

  // The framework object is looked up on every call: the page may gain or lose it at any time.
  function invoke(cmd, args) {
    try {
      var shell = window.__SHELL__;
      var call = shell && shell.invoke;
      if (typeof call !== "function") return null;
      return call.call(shell, cmd, args);
    } catch (e) {
      return null;
    }
  }

  // Answers of tts_speak and tts_stop go nowhere; a rejection must not reach the console either.
  function fireAndForget(cmd, args) {
    var result = invoke(cmd, args);
    try {
      if (result && typeof result.then === "function") result.then(noop, noop);
    } catch (e) {
      // nothing to report
    }
  }

  function probeNativeTts() {
    if (nativeTtsProbed) return Promise.resolve(nativeTtsAvailable);
    nativeTtsProbed = true;
    return new Promise(function (resolve) {
      var settled = false;
      function settle(value) {
        if (settled) return;
        settled = true;
        nativeTtsAvailable = value;
        resolve(value);
      }
      var result = invoke("tts_available", {});
      try {
        if (!result || typeof result.then !== "function") {
          settle(false);
          return;
        }
        result.then(function (answer) { settle(!!answer); }, function () { settle(false); });
      } catch (e) {
        settle(false);
      }
    });
  }

  function speechText(value) {
    if (typeof value !== "string") return "";
    var text = value.slice(0, MAX_TEXT);
    // Do not leave half of a surrogate pair at the cut: it is no character and no valid JSON.
    var last = text.charCodeAt(text.length - 1);
    if (text.length === MAX_TEXT && last >= 0xd800 && last <= 0xdbff) text = text.slice(0, -1);
    return text.trim();
  }

  function speak(data) {
    var text = speechText(data.text);
    if (!text) return;
    var lang = data.lang;
    if (typeof lang !== "string") lang = "fa-IR";
    var rate = data.rate;
    if (!(typeof rate === "number" && rate > 0 && rate <= 2)) rate = 1.0;
    probeNativeTts().then(function (available) {
      if (available) fireAndForget("tts_speak", { text: text, lang: lang, rate: rate });
    });
  }

  function ping(source, origin) {
    probeNativeTts().then(function (available) {
      if (!available) return;  // no pong: the page keeps its own speech output
      try {
        var target = origin === "null" ? "*" : origin;
        (source || window).postMessage({ type: "vetmo.tts.pong" }, target);
      } catch (e) {
        // the sender may be gone
      }
    });
  }

  function onMessage(event) {
    try {
      var data = event.data;
      if (!data) return;
      var type = data.type;
      if (typeof type !== "string" || type.slice(0, PREFIX.length) !== PREFIX) return;
      var origin = event.origin;
      if (!isTrustedOrigin(origin)) return;
      if (type === "vetmo.tts.speak") {
        speak(data);
      } else if (type === "vetmo.tts.stop") {
        if (nativeTtsAvailable) fireAndForget("tts_stop", {});
      } else if (type === "vetmo.tts.ping") {
        ping(event.source, origin);
      }
      // Other types, our own pong among them, are dropped.
    } catch (e) {
      // Messages come from anywhere: a hostile one must not break the page.
    }
  }

  try {
    if (window.__VETMO_DESKTOP_BRIDGE_INSTALLED__) return;
    window.__VETMO_DESKTOP_BRIDGE_INSTALLED__ = true;
    window.__VETMO_DESKTOP__ = true;
    window.addEventListener("message", onMessage);
  } catch (e) {
    // a page without the usual window members gets no bridge
  }
})();
