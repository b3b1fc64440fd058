// Runs single normalizers and pre-tokenizers of the reference tokenizer (npm
// `tokenizers`) over every code point but the surrogates, U+0000 to U+10FFFF
// in order, in texts of 8192 code points, so that the tests can compare every
// character class against it.
//   node probe_classes.js PROBES.json OUTDIR
// PROBES: a list of {"normalizer": {...}} or {"pre_tokenizer": {...}}, each a
//   component as a tokenizer definition spells it. For probe k the script
//   writes OUTDIR/k: a normalizer's output texts (UTF-8, one after the other),
//   or a pre-tokenizer's pieces as a JSON list of [start, end] offsets in code
//   points, counted from U+0000 with the surrogates left out.
//   A normalizer probe may also give "around", a list of [before, after]
//   texts: each code point then stands once between each pair, and the texts
//   hold 512 code points each (grapheme clusters, seen through a normalizer
//   that works on them).
'use strict';
const fs = require('fs');
const path = require('path');
const { Tokenizer } = require('tokenizers');

// Texts of 8192 code points each (the reference's costs grow with the
// length of a text); the tests cut the same way.
function texts() {
  const out = [];
  for (let start = 0; start < 0x110000; start += 8192) {
    const cps = [];
    for (let c = start; c < start + 8192; ++c) if (c < 0xd800 || c > 0xdfff) cps.push(c);
    if (cps.length) out.push({ text: String.fromCodePoint(...cps), start: start > 0xdfff ? start - 0x800 : start });
  }
  return out;
}

function component(probe) {
  const def = {
    version: '1.0', added_tokens: [], normalizer: probe.normalizer || null,
    pre_tokenizer: probe.pre_tokenizer || null, post_processor: null, decoder: null,
    model: { type: 'WordLevel', vocab: { a: 0 }, unk_token: 'a' },
  };
  const tok = Tokenizer.fromString(JSON.stringify(def));
  return probe.normalizer ? tok.getNormalizer() : tok.getPreTokenizer();
}

// Each code point between each pair of texts around it, one text at a time.
function* textsAround(around) {
  for (let start = 0; start < 0x110000; start += 512) {
    let text = '';
    for (let c = start; c < start + 512; ++c) {
      if (c >= 0xd800 && c <= 0xdfff) continue;
      for (const [before, after] of around) text += before + String.fromCodePoint(c) + after;
    }
    if (text) yield { text, start };
  }
}

const probes = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
const outdir = process.argv[3];
const chunks = texts();
probes.forEach((probe, k) => {
  const c = component(probe);
  const file = path.join(outdir, String(k));
  if (probe.normalizer) {
    // Written text by text: the outputs around every code point run to
    // more than a hundred megabytes.
    const inputs = probe.around ? textsAround(probe.around) : chunks;
    const fd = fs.openSync(file, 'w');
    for (const t of inputs) fs.writeSync(fd, c.normalizeString(t.text));
    fs.closeSync(fd);
  } else {
    const pieces = [];
    for (const t of chunks) {
      for (const p of c.preTokenizeString(t.text)) pieces.push([p[1][0] + t.start, p[1][1] + t.start]);
    }
    fs.writeFileSync(file, JSON.stringify(pieces));
  }
});
