// Encodes texts with the reference tokenizer (npm `tokenizers`) for the tests.
//   node tokenize.js REQUESTS.json
// REQUESTS: a list of {"tokenizer": path, "texts": [...], "special_tokens":
//   [{content, single_word, lstrip, rstrip, normalized}], "truncation": n | null,
//   "padding": {"id": n, "token": s} | null, "file_settings": bool}; each
//   request's texts form one batch. With file_settings the definition's own
//   truncation and padding stay as they are.
// Prints one result per request: [{"encodings": [{"ids": [...],
//   "attention_mask": [...], "type_ids": [...]}]}].
'use strict';
const fs = require('fs');
const { Tokenizer, AddedToken } = require('tokenizers');

async function run(req) {
  const tok = Tokenizer.fromFile(req.tokenizer);
  if (req.special_tokens && req.special_tokens.length) {
    tok.addAddedTokens(req.special_tokens.map((t) => new AddedToken(t.content, true, {
      singleWord: !!t.single_word, leftStrip: !!t.lstrip, rightStrip: !!t.rstrip, normalized: !!t.normalized,
    })));
  }
  if (!req.file_settings) {
    if (req.truncation != null) tok.setTruncation(req.truncation);
    else tok.disableTruncation();
    if (req.padding) tok.setPadding({ padId: req.padding.id, padToken: req.padding.token });
    else tok.disablePadding();
  }
  const encs = await tok.encodeBatch(req.texts);
  return {
    encodings: encs.map((e) => ({ ids: e.getIds(), attention_mask: e.getAttentionMask(), type_ids: e.getTypeIds() })),
  };
}

async function main() {
  const reqs = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
  const out = [];
  for (const req of reqs) out.push(await run(req));
  process.stdout.write(JSON.stringify(out));
}

main().catch((e) => {
  process.stderr.write(String(e && e.stack ? e.stack : e) + '\n');
  process.exit(1);
});
