// Launcher scope guard: when another application on the panel's host sends the window to the
// platform's launcher, go back to the panel's start address. Decides once per top-level document.
(function () {
  "use strict";

  var KEEP_PARAMS = ["auth", "next", "redirect", "share", "vetmo_sso", "signin", "login", "ticket"];
  var ENTRY_PATHS = ["", "/", "/index.html", "/index.htm", "/home"];
  var BOUNCE_KEY = "vetmo.scope.bounce";
  var BOUNCE_WINDOW_MS = 15000;
  var MAX_RETURNS = 3;
  var MAX_FALLBACK_RETURNS = 2;

  function parse(text) {
    try {
      return new URL(text);
    } catch (e) {
      return null;
    }
  }

  function sameOrigin(a, b) {
    return a.protocol === b.protocol && a.host === b.host;
  }

  function isLauncherEntry(p) {
    return ENTRY_PATHS.indexOf(p) !== -1;
  }

  // The address to go back to, or "" to leave the window alone.
  function scopeTarget(startStr, hereStr, refStr) {
    try {
      var start = parse(startStr);
      var here = parse(hereStr);
      if (!start || !here || !sameOrigin(here, start)) return "";
      var name = /^\/app\/([^\/]+)/.exec(start.pathname);
      if (!name) return "";
      var prefix = "/app/" + name[1];
      if (prefix === "/app/browser") return "";  // the browser panel may open anything
      if (here.pathname === prefix || here.pathname.indexOf(prefix + "/") === 0) return "";
      // Sign-in and hand-off addresses pass, whatever their path.
      for (var i = 0; i < KEEP_PARAMS.length; i++) {
        if (here.searchParams.has(KEEP_PARAMS[i])) return "";
      }
      if (isLauncherEntry(here.pathname)) return start.href;
      // A page that the launcher's entry led to is the launcher's doing, whatever panel it names.
      var ref = refStr ? parse(refStr) : null;
      if (ref && sameOrigin(ref, start) && isLauncherEntry(ref.pathname)) return start.href;
      return "";
    } catch (e) {
      return "";
    }
  }

  // The stored counter; throws when session storage cannot be used, which selects the fallback.
  function countInStorage(now) {
    var storage = window.sessionStorage;
    var count = 0;
    var raw = storage.getItem(BOUNCE_KEY);
    if (raw) {
      var last = JSON.parse(raw);
      if (last && typeof last === "object" && typeof last.t === "number" &&
          now - last.t < BOUNCE_WINDOW_MS && typeof last.n === "number") {
        count = last.n | 0;
      }
    }
    if (count >= MAX_RETURNS) return false;
    storage.setItem(BOUNCE_KEY, JSON.stringify({ n: count + 1, t: now }));
    return true;
  }

  // Without session storage the count travels in the address as "vqb".
  function returnCountingInAddress(target, here) {
    var found = /[?&]vqb=(\d+)/.exec(here);
    var count = found ? parseInt(found[1], 10) : 0;
    if (count >= MAX_FALLBACK_RETURNS) return;
    var url = new URL(target);
    var value = String(count + 1);
    if (url.searchParams.has("vqb")) {
      url.searchParams.set("vqb", value);
    } else {
      // Appended as text so that the start address keeps its own parameters exactly as written.
      url.search = (url.search ? url.search + "&" : "?") + "vqb=" + value;
    }
    window.location.replace(url.href);
  }

  function run() {
    if (window.top !== window.self) return;
    var start = window.__VQ_PANEL_URL;
    if (typeof start !== "string" || start === "") return;
    var here = String(window.location.href);
    var referrer = "";
    try {
      referrer = String(window.document.referrer || "");
    } catch (e) {
      referrer = "";
    }
    var target = scopeTarget(start, here, referrer);
    if (!target) return;
    var counted;
    try {
      counted = countInStorage(Date.now());
    } catch (e) {
      returnCountingInAddress(target, here);
      return;
    }
    if (counted) window.location.replace(target);
  }

  try {
    if (window.__VQ_SCOPE_GUARD__) return;
    window.__VQ_SCOPE_GUARD__ = true;
    window.__vqScopeTarget = scopeTarget;
    run();
  } catch (e) {
    // The guard must never break a page: any failure leaves it where it is.
  }
})();
