// A deterministic corpus of addresses that try to pass for the panel's host: known tricks,
// then seeded random variations of host, scheme prefix, port, separators and tail.
// `node url_corpus.js` prints it, one JSON string per line.
"use strict";

const PANEL = "app.vetmo.ir";

// Cases that misled earlier readers, and ordinary addresses around them.
const SEEDS = [
  "https://app.vetmo.ir/app/tesmira?standalone=1&sv=1.1.0.13",
  "https://app.vetmo.ir;.evil.com/",
  "https://app.vetmo.ir%2Fevil.com/",
  "https://app.vetmo.ir%2fevil.com/",
  "https://foreign.test\\@app.vetmo.ir/",
  "https://foreign.test\\.app.vetmo.ir/x",
  "https://app.vetmo.ir/app?q=C:\\dir",
  "https://app.vetmo.ir/#s={\"a\":\"b\\c\"}",
  "https://app.vetmo.ir/top?x=100%",
  "https://user:pw@app.vetmo.ir/",
  "https://app.vetmo.ir@foreign.test/",
  "https://foreign.test#@app.vetmo.ir/",
  "https://foreign.test?@app.vetmo.ir/",
  "https://foreign.test/app.vetmo.ir",
  "https://app.vetmo.ir.foreign.test/",
  "https://app.vetmo.ir%00.foreign.test/",
  "https://app.vetmo.ir%252Fevil.com/",
  "https://app%2evetmo.ir/",
  "https:app.vetmo.ir",
  "https:\\\\app.vetmo.ir",
  "HTTPS://APP.VETMO.IR:443/",
  "http://app.vetmo.ir/",
  "wss://app.vetmo.ir/",
  "shell://app.vetmo.ir/",
  "https://[::1]/",
  "https://0x7f.1/",
  "https://app.vetmo.ir./",
  "https://app.vetmo.ir:8443/",
  "https://app.vetmo.ir:/",
  "https://:443/",
  "javascript:alert(1)//app.vetmo.ir",
  "data:text/html,https://app.vetmo.ir/",
  "https://\u0430pp.vetmo.ir/",
  "https://\uff41\uff50\uff50.vetmo.ir/",
  "https://app\u3002vetmo.ir/",
  "https://ap\u00adp.vetmo.ir/",
  "https://ap\u200bp.vetmo.ir/",
];

// Pieces the variations are built from.
const PREFIXES = ["https://", "HTTPS://", "https:", "https:/", "https:\\\\", "https:/\\",
  "https:///", " https://", "\thttps://", "http://", "hTtPs://", "https:\\", "ws://",
  "foo://", "file://"];
const HOST_CHARS = [";", "%", "%2F", "%2f", "%5C", "%40", "%3A", "%23", "%3F", "%00", "%20",
  "%2e", "%2E", "%25", "\\", "/", "@", "#", "?", ":", "^", "|", "<", ">", "[", "]", " ", "\t",
  "\n", "\r", "\u0000", "\u0001", "\u007f", "'", "\"", "`", "{", "}", "!", "$", "&", "*", "+",
  ",", "=", "~", "_", "-", ".", "..", "\u00ad", "\u200b", "\u200c", "\u200d", "\u2060",
  "\ufeff", "\u3002", "\uff0e", "\uff61", "\u0301", "\u00df", "\u0131", "\u0430", "\u0435",
  "\uff0f", "\uff3c", "\uff20", "\u2044", "\u2215", "\u00a0", "%C2%AD", "%E2%80%8B",
  "%EF%BC%8E", "%E3%80%82", "%C3%BF", "%FF", "%C0%AE", "xn--", "0x", "1"];
const HOSTS = [PANEL, "APP.VETMO.IR", "app.vetmo.ir.", "foreign.test", "www.vetmo.ir",
  "vetmo.ir", "app.vetmo.ir.foreign.test", "foreign.test.app.vetmo.ir", "xn--pp-7ka.vetmo.ir",
  "127.0.0.1", "[::1]", ""];
const SUFFIXES = ["", "/", "/x", "\\x", "\\@foreign.test/", "@foreign.test/", ":443", ":8443",
  ":", ":443@foreign.test", "?q=C:\\dir", "#s={\"a\":\"b\\c\"}", "/top?x=100%", ";.evil.com/",
  "%2F.evil.com/", ".evil.com", "#@foreign.test", "?@foreign.test", "/..\\..\\x", " /x",
  "\t/x", "%20", ":0443/", ":65536/", ":-1/"];

// A small seeded generator (mulberry32), so every run reads the same corpus.
function rng(seed) {
  let a = seed >>> 0;
  return function () {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

function pick(r, list) {
  return list[Math.floor(r() * list.length)];
}

// The panel host (or another) with one to three pieces put in at random places.
function mutateHost(r) {
  let host = pick(r, HOSTS);
  const n = 1 + Math.floor(r() * 3);
  for (let i = 0; i < n; i++) {
    const at = Math.floor(r() * (host.length + 1));
    host = host.slice(0, at) + pick(r, HOST_CHARS) + host.slice(at);
  }
  return host;
}

// One letter of the host percent-encoded or upper-cased.
function encodeHost(r) {
  const chars = [...PANEL];
  const i = Math.floor(r() * chars.length);
  const c = chars[i];
  chars[i] = r() < 0.5 ? "%" + c.charCodeAt(0).toString(16).padStart(2, "0") : c.toUpperCase();
  return chars.join("");
}

function corpus(size = 4000) {
  const r = rng(12);
  const out = new Set(SEEDS);
  for (const h of HOST_CHARS) {
    out.add("https://" + PANEL + h + "/");
    out.add("https://" + h + PANEL + "/");
    out.add("https://app" + h + ".vetmo.ir/");
  }
  for (const p of PREFIXES) for (const s of SUFFIXES) out.add(p + PANEL + s);
  while (out.size < size) {
    const roll = r();
    const host = roll < 0.6 ? mutateHost(r) : roll < 0.8 ? encodeHost(r) : pick(r, HOSTS);
    out.add(pick(r, PREFIXES) + host + pick(r, SUFFIXES));
  }
  return [...out];
}

module.exports = { corpus, PANEL };

if (require.main === module) {
  for (const c of corpus()) process.stdout.write(JSON.stringify(c) + "\n");
}
