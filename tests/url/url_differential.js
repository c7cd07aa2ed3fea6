// The framework's address reader against node's URL (a browser's reading) over the corpus:
// where node's host is not exactly the panel's host, ours must not say it is; where both read
// an address, they agree on scheme, host and the whole serialised address.
// Usage: node url_differential.js PATH_TO_URL_PROBE
"use strict";

const { execFileSync } = require("node:child_process");
const { corpus, PANEL } = require("./url_corpus.js");

function browser(text) {
  try {
    const u = new URL(text);
    return { ok: true, scheme: u.protocol.slice(0, -1), host: u.hostname, href: u.href };
  } catch (e) {
    return { ok: false };
  }
}

const inputs = corpus(Number(process.env.URL_CORPUS_SIZE) || undefined);
const stdout = execFileSync(process.argv[2],
  { input: inputs.map((c) => JSON.stringify(c)).join("\n") + "\n", maxBuffer: 64 << 20 });
const ours = stdout.toString("utf8").split("\n").slice(0, -1).map((l) => JSON.parse(l));
if (ours.length !== inputs.length) {
  console.error(`the probe answered ${ours.length} of ${inputs.length} lines`);
  process.exit(1);
}

const misread = [];   // ours says panel host, the browser does not
const disagree = [];  // both read it, differently
let both = 0;
let oursOnlyRefused = 0;
inputs.forEach((text, i) => {
  const o = ours[i];
  const b = browser(text);
  if (o.ok && o.host === PANEL && !(b.ok && b.host === PANEL)) misread.push({ text, ours: o, b });
  if (o.ok && b.ok) {
    both++;
    if (o.scheme !== b.scheme || o.host !== b.host || o.href !== b.href) {
      disagree.push({ text, ours: o, browser: b });
    }
  } else if (b.ok) {
    oursOnlyRefused++;
  } else if (o.ok) {
    disagree.push({ text, ours: o, browser: b });
  }
});

console.log(`${inputs.length} addresses: both read ${both}, refused by ours only ` +
            `${oursOnlyRefused}, panel-host misreads ${misread.length}, ` +
            `disagreements ${disagree.length}`);
for (const m of misread.slice(0, 20)) console.log("MISREAD", JSON.stringify(m));
for (const d of disagree.slice(0, 20)) console.log("DIFFERS", JSON.stringify(d));
process.exit(misread.length === 0 && disagree.length === 0 ? 0 : 1);
