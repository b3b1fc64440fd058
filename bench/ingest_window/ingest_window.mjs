#!/usr/bin/env node
// The window's thread during an ingest: how long the page waits for its
// synchronous commands while the chunks are stored.
//
// The real program runs in its window (started by WebKitWebDriver, as in the
// page's end-to-end test) with the small synthetic model of the tests, or the
// model folder named by QUORVEL_BENCH_MODEL_DIR. The page itself calls
// index_stats back to back (each call goes through the window's thread, which
// takes the state's lock for it) and counts display frames, first for a few
// seconds with nothing else running (the reference), then while the program
// ingests one text file of CHUNKS windows (chunk_size 200, overlap 20).
// Printed per phase: the number of round trips, the median, the 99th
// percentile and the longest round trip, and the longest gap between two
// display frames:
//
//   idle       no ingest running (the reference, same run)
//   preparing  the ingest reads and embeds: nothing stored yet
//   storing    from the first round trip that saw stored chunks to the
//              ingest's answer: the insertion loop, which shares the lock
//
// usage: xvfb-run -a node bench/ingest_window/ingest_window.mjs QUORVEL_BINARY [WORK_DIR] [CHUNKS]
//   e.g. xvfb-run -a node bench/ingest_window/ingest_window.mjs build/quorvel-ui/quorvel /tmp/ingest-window 10000
// Needs WebKitWebDriver (webkit2gtk-driver) and a display. Run by hand; not a test.
import { readFileSync, writeFileSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { prepareWorkDir, startProgram } from '../../quorvel-ui/web/e2e/program.mjs';

const [APP, WORK_ARG = '/tmp/quorvel-ingest-window', CHUNKS_ARG = '10000'] = process.argv.slice(2);
if (!APP) {
  console.error('usage: node ingest_window.mjs QUORVEL_BINARY [WORK_DIR] [CHUNKS]');
  process.exit(2);
}
const WORK = resolve(WORK_ARG);
const CHUNKS = Number(CHUNKS_ARG);
const IDLE_MS = 3000;

// Runs in the page. Calls index_stats back to back until `stop()` says so,
// each round trip kept as [asked at, milliseconds, total_chunks]; display
// frames as their times. Returns what it kept.
const LOOP = `
window.__loop = async (stop) => {
  const h = window.webkit.messageHandlers.quorvel;
  const trips = [];
  const frames = [];
  let running = true;
  const frame = (t) => { frames.push(t); if (running) requestAnimationFrame(frame); };
  requestAnimationFrame(frame);
  while (!stop()) {
    const asked = performance.now();
    const reply = JSON.parse(await h.postMessage(JSON.stringify({ cmd: 'index_stats', args: {} })));
    trips.push([asked, performance.now() - asked, reply.ok.total_chunks]);
  }
  running = false;
  return { trips, frames, end: performance.now() };
};
return true;`;

const IDLE = `const done = arguments[arguments.length - 1];
const until = performance.now() + arguments[0];
window.__loop(() => performance.now() > until).then(done, (e) => done({ error: String(e) }));`;

const DURING_INGEST = `const done = arguments[arguments.length - 1];
const h = window.webkit.messageHandlers.quorvel;
let answer = null;
const started = performance.now();
h.postMessage(JSON.stringify({ cmd: 'ingest', args: { path: arguments[0] } }))
  .then((r) => { answer = { reply: r, at: performance.now() }; });
window.__loop(() => answer !== null)
  .then((r) => done({ ...r, started, answer }), (e) => done({ error: String(e) }));`;

function summary(name, trips, frames, from, to) {
  const ms = trips.filter(([at]) => at >= from && at < to).map(([, d]) => d).sort((a, b) => a - b);
  const pick = (q) => (ms.length ? ms[Math.min(ms.length - 1, Math.floor(q * ms.length))] : NaN);
  let gap = 0;
  const inside = frames.filter((t) => t >= from && t <= to);
  for (let i = 1; i < inside.length; i++) gap = Math.max(gap, inside[i] - inside[i - 1]);
  const f = (v) => v.toFixed(1).padStart(8);
  console.log(`${name.padEnd(10)} ${String(ms.length).padStart(7)} ${f(pick(0.5))} ${f(pick(0.99))} ${f(ms[ms.length - 1] ?? NaN)}` +
    ` ${inside.length > 1 ? f(gap) : '       -'}   ${((to - from) / 1000).toFixed(1)} s`);
}

// One text of exactly `n` windows of 200 characters, 180 apart.
function writeCorpus(file, n) {
  const length = 200 + (n - 1) * 180;
  const words = 'the lighthouse keeper logs every ship that passes the harbour in the night ';
  writeFileSync(file, words.repeat(Math.ceil(length / words.length)).slice(0, length));
}

async function main() {
  prepareWorkDir(WORK, 9); // no chat server: nothing here asks the model for a reply
  const modelDir = process.env.QUORVEL_BENCH_MODEL_DIR;
  if (modelDir) {
    const config = join(WORK, 'config.toml');
    writeFileSync(config, readFileSync(config, 'utf8')
      .replace('"model/model.onnx"', JSON.stringify(join(resolve(modelDir), 'model.onnx')))
      .replace('"model/tokenizer.json"', JSON.stringify(join(resolve(modelDir), 'tokenizer.json'))));
  }
  const corpus = join(WORK, 'corpus.txt');
  writeCorpus(corpus, CHUNKS);
  const page = await startProgram(APP, WORK);
  try {
    await page.until('the page', "return !!document.querySelector('.welcome');");
    await page.exec(LOOP);
    const idle = await page.execAsync(IDLE, IDLE_MS);
    if (idle.error) throw new Error(idle.error);
    const run = await page.execAsync(DURING_INGEST, corpus);
    if (run.error) throw new Error(run.error);
    const reply = JSON.parse(run.answer.reply);
    if (!reply.ok || reply.ok.total_chunks !== CHUNKS) throw new Error('ingest: ' + run.answer.reply);
    const firstStored = run.trips.find(([, , total]) => total > 0);
    const storingFrom = firstStored ? firstStored[0] : run.answer.at;
    console.log(`ingest of ${CHUNKS} chunks in the window: ${((run.answer.at - run.started) / 1000).toFixed(1)} s` +
      (modelDir ? ` (model ${modelDir})` : ' (small test model)'));
    console.log('phase        trips   median      p99  longest  longest frame gap (ms)');
    summary('idle', idle.trips, idle.frames, 0, idle.end);
    summary('preparing', run.trips, run.frames, run.started, storingFrom);
    summary('storing', run.trips, run.frames, storingFrom, run.answer.at);
  } finally {
    await page.end();
  }
}

main().catch((err) => {
  console.error(err && err.stack ? err.stack : err);
  process.exit(1);
});
