// Reference embeddings for the tests: the reference tokenizer (npm
// `tokenizers`) and ONNX Runtime for Node (npm `onnxruntime-node`) on a model
// folder, with the embedder's settings (truncation to min(512,
// model_max_length), padding to the longest text of each batch with
// pad_token_id, first-position pooling, L2 normalisation in 32-bit floats).
//
// Usage: node embed_oracle.js MODEL_DIR TEXTS_JSON [BATCH_SIZE]
//    or: node embed_oracle.js --jobs JOBS_JSON
// TEXTS_JSON is a file holding a JSON array of strings. Prints
// {"outputs": [names], "ids": [[...], ...], "vectors": [[...], ...]}.
// JOBS_JSON holds [{"dir": ..., "texts": [...], "batch": n}, ...]; the answer
// is then an array with one such object per job (one process for many models).
'use strict';

const fs = require('fs');
const path = require('path');
const { Tokenizer } = require('tokenizers');
const ort = require('onnxruntime-node');

async function main() {
  const args = process.argv.slice(2);
  if (args[0] === '--jobs') {
    const jobs = JSON.parse(fs.readFileSync(args[1], 'utf8'));
    const answers = [];
    for (const job of jobs) answers.push(await embed(job.dir, job.texts, job.batch || 256));
    process.stdout.write(JSON.stringify(answers));
    return;
  }
  const [dir, textsFile, batchArg] = args;
  const texts = JSON.parse(fs.readFileSync(textsFile, 'utf8'));
  process.stdout.write(JSON.stringify(await embed(dir, texts, batchArg ? Number(batchArg) : 256)));
}

async function embed(dir, texts, batchSize) {
  const readJson = (name) => JSON.parse(fs.readFileSync(path.join(dir, name), 'utf8'));
  const config = readJson('config.json');
  const tokConfig = readJson('tokenizer_config.json');

  const tokenizer = Tokenizer.fromFile(path.join(dir, 'tokenizer.json'));
  const limit = Math.min(512, Math.max(0, Math.floor(Math.fround(tokConfig.model_max_length))));
  tokenizer.setTruncation(limit);
  const padId = Number.isInteger(config.pad_token_id) && config.pad_token_id >= 0 ? config.pad_token_id : 0;
  tokenizer.setPadding({ padId, padTypeId: 0, padToken: tokConfig.pad_token });

  const session = await ort.InferenceSession.create(path.join(dir, 'model.onnx'));
  const wantsTypes = session.inputNames.includes('token_type_ids');
  const out = { outputs: session.outputNames, ids: [], vectors: [] };

  for (let start = 0; start < texts.length; start += batchSize) {
    const batch = texts.slice(start, start + batchSize);
    const encodings = await tokenizer.encodeBatch(batch);
    const L = encodings[0].getIds().length;
    const tensor = (get) => {
      const data = new BigInt64Array(batch.length * L);
      encodings.forEach((e, r) => get(e).forEach((v, c) => { data[r * L + c] = BigInt(v); }));
      return new ort.Tensor('int64', data, [batch.length, L]);
    };
    const feeds = {
      input_ids: tensor((e) => e.getIds()),
      attention_mask: tensor((e) => e.getAttentionMask()),
    };
    if (wantsTypes) feeds.token_type_ids = tensor((e) => e.getTypeIds());
    const result = await session.run(feeds);
    const o = result[session.outputNames[0]];
    const dims = o.dims;
    const dim = dims[dims.length - 1];
    const stride = dims.length === 3 ? dims[1] * dim : dim;
    for (let r = 0; r < batch.length; r++) {
      const row = Array.from(o.data.slice(r * stride, r * stride + dim));
      let s = Math.fround(0);
      for (const v of row) s = Math.fround(s + Math.fround(v * v));
      const n = Math.fround(Math.fround(Math.sqrt(s)) + Math.fround(1e-12));
      out.vectors.push(row.map((v) => Math.fround(v / n)));
      out.ids.push(encodings[r].getIds());
    }
  }
  return out;
}

main().catch((e) => { process.stderr.write(String(e.stack || e) + '\n'); process.exit(1); });
