// Encodes texts with the reference tokenizer (npm `tokenizers`) for the tests.
//   node tokenize.js REQUEST.json
// REQUEST: {"tokenizer": path, "texts": [...], "special_tokens": [{content,
//   single_word, lstrip, rstrip, normalized}], "truncation": n | null,
//   "padding": {"id": n, "token": s} | null, "batch": true | false}
// Prints {"encodings": [{"ids": [...], "attention_mask": [...], "type_ids": [...]}]}.
'use strict';
const fs = require('fs');
const { Tokenizer, AddedToken } = require('tokenizers');

async function main() {
  const req = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
  const tok = Tokenizer.fromFile(req.tokenizer);
  if (req.special_tokens && req.special_tokens.length) {
    tok.addAddedTokens(req.special_tokens.map((t) => new AddedToken(t.content, true, {
      singleWord: !!t.single_word, leftStrip: !!t.lstrip, rightStrip: !!t.rstrip, normalized: !!t.normalized,
    })));
  }
  if (req.truncation != null) tok.setTruncation(req.truncation);
  else tok.disableTruncation();
  if (req.padding) tok.setPadding({ padId: req.padding.id, padToken: req.padding.token });
  else tok.disablePadding();
  let encs;
  if (req.batch) {
    encs = await tok.encodeBatch(req.texts);
  } else {
    encs = [];
    for (const t of req.texts) encs.push(await tok.encode(t));
  }
  const out = encs.map((e) => ({ ids: e.getIds(), attention_mask: e.getAttentionMask(), type_ids: e.getTypeIds() }));
  process.stdout.write(JSON.stringify({ encodings: out }));
}

main().catch((e) => {
  process.stderr.write(String(e && e.stack ? e.stack : e) + '\n');
  process.exit(1);
});
