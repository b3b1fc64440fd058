// Times the reference tokenizer on the benchmark's texts.
//   node tokenize_bench.js TOKENIZER.json LINES.txt COUNT
// Encodes the first COUNT lines as one batch (after one warm-up run) and
// prints the seconds it took. TOKENIZERS_PARALLELISM=false keeps it on one thread.
'use strict';
const fs = require('fs');
const { Tokenizer } = require('tokenizers');

async function main() {
  const [file, linesFile, count] = process.argv.slice(2);
  const tok = Tokenizer.fromFile(file);
  const texts = fs.readFileSync(linesFile, 'utf8').split('\n').slice(0, Number(count));
  await tok.encodeBatch(texts);
  const start = process.hrtime.bigint();
  await tok.encodeBatch(texts);
  const seconds = Number(process.hrtime.bigint() - start) / 1e9;
  process.stdout.write(String(seconds));
}

main().catch((e) => {
  process.stderr.write(String(e && e.stack ? e.stack : e) + '\n');
  process.exit(1);
});
