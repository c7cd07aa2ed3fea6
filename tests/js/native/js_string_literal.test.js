// The shell"s script string literal, evaluated by the engine"s own rules: each input must come
// out as exactly one literal whose value is the input read as UTF-8, with U+FFFD standing for
// every byte that is not part of a well-formed sequence.
"use strict";
const test = require("node:test");
const assert = require("node:assert");
const { execFileSync } = require("node:child_process");
const vm = require("node:vm");

const tool = process.env.VETMO_JS_LITERAL_TOOL;

// The value the literal must hold, decided byte by byte with the platform"s strict decoder.
function expected(bytes) {
  const strict = new TextDecoder("utf-8", { fatal: true, ignoreBOM: true });
  let out = "";
  let i = 0;
  while (i < bytes.length) {
    let taken = 0;
    for (let n = 1; n <= 4 && i + n <= bytes.length && !taken; n++) {
      try {
        const s = strict.decode(bytes.subarray(i, i + n));
        if ([...s].length === 1) {
          out += s;
          taken = n;
        }
      } catch {
        // not a whole sequence yet
      }
    }
    if (!taken) {
      out += "\ufffd";
      taken = 1;
    }
    i += taken;
  }
  return out;
}

const named = [
  ["", "empty"],
  ["706c61696e", "plain"],
  ["c3a980", "a stray continuation after a whole sequence"],
  ["68747470733a2f2f6170702e7665746d6f2e69722f70726f62653f783dc3a980", "the start address of the fault"],
  ["80", "a lone continuation"],
  ["bfbfbf", "continuations only"],
  ["c3", "a lead byte at the end"],
  ["e282", "a three-byte sequence cut short"],
  ["e28222", "a cut sequence before a quote"],
  ["f09f98", "a four-byte sequence cut short"],
  ["f09f9880", "a whole four-byte sequence"],
  ["c0af", "an overlong slash"],
  ["e080af", "an overlong three-byte slash"],
  ["eda080", "an encoded surrogate"],
  ["f4908080", "beyond U+10FFFF"],
  ["f8888080a0", "a five-byte form"],
  ["fe", "FE"],
  ["ff", "FF"],
  ["e280a8", "a line separator"],
  ["e280a9", "a paragraph separator"],
  ["c285", "a C1 control"],
  ["efbbbf", "a byte-order mark"],
  ["5c22270a0d09000b7f", "escapes and controls"],
  ["e2805c", "a cut sequence before a backslash"],
  ["c30a", "a lead byte before a line feed"],
  ["3c2f7363726970743e", "a closing script tag"],
  ["d8aad8b3", "Persian letters"],
];

function randomCases(count) {
  // A fixed generator: the same inputs on every run.
  let state = 0x2545f491;
  const next = () => {
    state ^= state << 13;
    state ^= state >>> 17;
    state ^= state << 5;
    return state >>> 0;
  };
  const pieces = [
    [0x41], [0x22], [0x5c], [0x0a], [0x80], [0xc3], [0xc3, 0xa9], [0xe2, 0x82, 0xac], [0xe2, 0x82],
    [0xf0, 0x9f, 0x98, 0x80], [0xf0, 0x9f], [0xed, 0xa0, 0x80], [0xff], [0x00], [0xe2, 0x80, 0xa8],
    [0xc0, 0x80],
  ];
  const out = [];
  for (let c = 0; c < count; c++) {
    const bytes = [];
    const len = next() % 12;
    for (let k = 0; k < len; k++) {
      if (next() % 3 === 0) bytes.push(next() & 0xff);
      else bytes.push(...pieces[next() % pieces.length]);
    }
    out.push([Buffer.from(bytes).toString("hex"), `random ${c}`]);
  }
  return out;
}

test("every input becomes one literal holding it, with U+FFFD for each stray byte", { skip: !tool && "VETMO_JS_LITERAL_TOOL is not set" }, () => {
  const cases = [...named, ...randomCases(3000)];
  const output = execFileSync(tool, [], {
    input: cases.map(([hex]) => hex).join("\n") + "\n",
    timeout: 30000,
    maxBuffer: 64 << 20,
  });
  const lines = output.toString("utf8").split("\n");
  assert.strictEqual(lines.pop(), "");
  assert.strictEqual(lines.length, cases.length);
  // The literal itself is valid UTF-8: nothing was lost on the way out.
  assert.ok(Buffer.from(output.toString("utf8"), "utf8").equals(output));
  cases.forEach(([hex, what], i) => {
    const literal = lines[i];
    assert.ok(!/[\r\u2028\u2029]/.test(literal), `${what}: a raw line terminator`);
    // Inside an array: a literal that ends early leaves more than one element or a syntax error.
    const value = vm.runInNewContext(`"use strict"; [${literal}]`);
    assert.strictEqual(value.length, 1, `${what}: ${literal}`);
    assert.strictEqual(typeof value[0], "string", what);
    assert.strictEqual(value[0], expected(Buffer.from(hex, "hex")), `${what}: ${literal}`);
  });
});
