// Reference timing for bench/embedder_bench.cpp: onnxruntime-node running a
// model folder on the ids of the reference tokenizer, with the embedder's
// session settings (every graph optimisation, one intra-op thread per logical
// processor). Only session.run is timed.
//
// Usage: node bench_embed.js MODEL_DIR TEXTS_JSON ITERATIONS
// Prints {"load_seconds": x, "run_seconds": [one per iteration]}.
'use strict';

const fs = require('fs');
const os = require('os');
const path = require('path');
const { Tokenizer } = require('tokenizers');
const ort = require('onnxruntime-node');

async function main() {
  const [dir, textsFile, iterArg] = process.argv.slice(2);
  const texts = JSON.parse(fs.readFileSync(textsFile, 'utf8'));
  const iterations = Number(iterArg || 10);
  const tokenizer = Tokenizer.fromFile(path.join(dir, 'tokenizer.json'));
  tokenizer.setTruncation(512);
  tokenizer.setPadding({ padId: 0, padToken: '[PAD]' });
  const encodings = await tokenizer.encodeBatch(texts);
  const L = encodings[0].getIds().length;

  const bytes = fs.readFileSync(path.join(dir, 'model.onnx'));
  const t0 = process.hrtime.bigint();
  const session = await ort.InferenceSession.create(bytes, {
    graphOptimizationLevel: 'all',
    intraOpNumThreads: os.cpus().length,
  });
  const loadSeconds = Number(process.hrtime.bigint() - t0) / 1e9;

  const tensor = (get) => {
    const data = new BigInt64Array(texts.length * L);
    encodings.forEach((e, r) => get(e).forEach((v, c) => { data[r * L + c] = BigInt(v); }));
    return new ort.Tensor('int64', data, [texts.length, L]);
  };
  const feeds = { input_ids: tensor((e) => e.getIds()), attention_mask: tensor((e) => e.getAttentionMask()) };
  if (session.inputNames.includes('token_type_ids')) feeds.token_type_ids = tensor((e) => e.getTypeIds());

  await session.run(feeds);  // warm-up
  const runs = [];
  for (let i = 0; i < iterations; i++) {
    const t = process.hrtime.bigint();
    await session.run(feeds);
    runs.push(Number(process.hrtime.bigint() - t) / 1e9);
  }
  process.stdout.write(JSON.stringify({ load_seconds: loadSeconds, run_seconds: runs }));
}

main().catch((e) => { process.stderr.write(String(e.stack || e) + '\n'); process.exit(1); });
