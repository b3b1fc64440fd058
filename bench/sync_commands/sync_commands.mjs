#!/usr/bin/env node
// The window's synchronous commands: each one's round trip through the real
// page (bridge call to answer), which is how long the window's thread stands
// still for it.
//
// The real program runs in its window (started by WebKitWebDriver, as in the
// page's end-to-end test) with the small synthetic model of the tests. Its
// history folder holds HISTORY saved conversations of 40 messages and one of
// 2,000 (make_history.py); its index file is filled straight through SQLite
// to each given size (bench/startup/fill_index.py, 384 dimensions). For each
// size the program is started anew and the page calls, RUNS times each:
//
//   index_stats, list_sessions, load_history, save_all_sessions (nothing
//   in memory), then load_conversation / get_messages / save_session /
//   delete_session of the 2,000-message conversation and load_conversation
//   / save_session of a 40-message one
//
// and last reset_index, once. Printed per command: the median, the 90th
// percentile and the longest round trip, in ms; for the reset also the
// write-ahead log's size before it, at its answer, at most and at the end
// of the 30 s after it, while index_stats is called every 20 ms (what the
// window meanwhile waits for the old rows' removal, if anything).
//
// usage: xvfb-run -a node bench/sync_commands/sync_commands.mjs QUORVEL_BINARY [WORK_DIR] [CHUNKS,...]
//   e.g. xvfb-run -a node bench/sync_commands/sync_commands.mjs build/quorvel-ui/quorvel /tmp/quorvel-sync 100000,1000000
// Environment: SYNC_RUNS round trips per command (default 20), SYNC_HISTORY
// saved conversations (default 1000), SYNC_AFTER_MS how long the window is
// watched after the reset (default 30000). The index at 1,000,000 chunks is a
// 3.4 GB file and the program holds about as much in memory. WORK_DIR is
// removed at the end. Needs WebKitWebDriver (webkit2gtk-driver) and a
// display. Run by hand; not a test.
import { spawnSync } from 'node:child_process';
import { existsSync, rmSync, statSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { ROOT, freePort, prepareWorkDir, sleep, startProgram } from '../../quorvel-ui/web/e2e/program.mjs';

const [APP, WORK_ARG = '/tmp/quorvel-sync', CHUNKS_ARG = '100000,1000000'] = process.argv.slice(2);
if (!APP) {
  console.error('usage: node sync_commands.mjs QUORVEL_BINARY [WORK_DIR] [CHUNKS,...]');
  process.exit(2);
}
const WORK = resolve(WORK_ARG);
const SIZES = CHUNKS_ARG.split(',').map(Number).sort((a, b) => a - b);
const RUNS = Number(process.env.SYNC_RUNS || 20);
const HISTORY = Number(process.env.SYNC_HISTORY || 1000);
const AFTER_MS = Number(process.env.SYNC_AFTER_MS || 30000);
const DIM = 384;
const LONG_ID = '20991231_235959';
const SHORT_ID = '20250101_090000';

// Runs in the page: one command through the bridge, timed. Answers
// [milliseconds, the reply's text].
const CALL = `const done = arguments[arguments.length - 1];
const h = window.webkit.messageHandlers.quorvel;
const asked = performance.now();
h.postMessage(JSON.stringify({ cmd: arguments[0], args: arguments[1] }))
  .then((r) => done([performance.now() - asked, r]), (e) => done([performance.now() - asked, 'error: ' + String(e)]));`;

async function call(page, cmd, args = {}) {
  const [ms, reply] = await page.execAsync(CALL, cmd, args);
  const parsed = JSON.parse(reply);
  if (!('ok' in parsed)) throw new Error(`${cmd}: ${reply}`);
  return [ms, parsed.ok];
}

function line(name, ms) {
  const s = [...ms].sort((a, b) => a - b);
  const pick = (q) => s[Math.min(s.length - 1, Math.floor(q * s.length))];
  const f = (v) => v.toFixed(1).padStart(8);
  console.log(`  ${name.padEnd(34)} ${String(s.length).padStart(4)} ${f(pick(0.5))} ${f(pick(0.9))} ${f(s[s.length - 1])}`);
}

const walSize = () => {
  const wal = join(WORK, 'index/rag.db-wal');
  return existsSync(wal) ? statSync(wal).size : 0;
};
const mb = (bytes) => `${(bytes / 1e6).toFixed(1)} MB`;

async function measure(chunks) {
  const page = await startProgram(APP, WORK);
  try {
    await page.until('the page', "return !!document.querySelector('.welcome');", [], 600000);
    const [, stats] = await call(page, 'index_stats');
    if (stats.total_chunks !== chunks) throw new Error(`index holds ${stats.total_chunks} chunks, not ${chunks}`);
    console.log(`\n${chunks} chunks, ${HISTORY} + 1 saved conversations (file ${mb(statSync(join(WORK, 'index/rag.db')).size)}):`);
    console.log('  command                             runs   median      p90  longest (ms)');
    const times = {};
    const note = (name, ms) => (times[name] ||= []).push(ms);
    for (let i = 0; i < RUNS; i++) {
      for (const cmd of ['index_stats', 'list_sessions', 'load_history', 'save_all_sessions']) note(cmd, (await call(page, cmd))[0]);
      const [loadMs, conv] = await call(page, 'load_conversation', { sessionId: LONG_ID });
      if (conv.messages.length !== 2000) throw new Error('the long conversation has ' + conv.messages.length + ' messages');
      note('load_conversation (2,000 messages)', loadMs);
      note('get_messages (2,000 messages)', (await call(page, 'get_messages', { sessionId: LONG_ID }))[0]);
      note('save_session (2,000 messages)', (await call(page, 'save_session', { sessionId: LONG_ID }))[0]);
      note('delete_session (2,000 messages)', (await call(page, 'delete_session', { sessionId: LONG_ID }))[0]);
      note('load_conversation (40 messages)', (await call(page, 'load_conversation', { sessionId: SHORT_ID }))[0]);
      note('save_session (40 messages)', (await call(page, 'save_session', { sessionId: SHORT_ID }))[0]);
      note('delete_session (40 messages)', (await call(page, 'delete_session', { sessionId: SHORT_ID }))[0]);
    }
    for (const [name, ms] of Object.entries(times)) line(name, ms);

    const walBefore = walSize();
    const [resetMs] = await call(page, 'reset_index');
    const walAfter = walSize();
    const [, after] = await call(page, 'index_stats');
    if (after.total_chunks !== 0) throw new Error('the reset left ' + after.total_chunks + ' chunks');
    line('reset_index', [resetMs]);
    // The window meanwhile: index_stats back to back for 30 s.
    const trips = [];
    let walMax = walAfter;
    const until = Date.now() + AFTER_MS;
    while (Date.now() < until) {
      trips.push((await call(page, 'index_stats'))[0]);
      walMax = Math.max(walMax, walSize());
      await sleep(20);
    }
    line(`index_stats in the ${AFTER_MS / 1000} s after it`, trips);
    console.log(`  write-ahead log: ${mb(walBefore)} before the reset, ${mb(walAfter)} at its answer,` +
      ` at most ${mb(walMax)} in the ${AFTER_MS / 1000} s after, ${mb(walSize())} at their end`);
  } finally {
    await page.end();
  }
}

function fillIndex(chunks) {
  const r = spawnSync('/usr/bin/python3', [join(ROOT, 'bench/startup/fill_index.py'), join(WORK, 'index/rag.db'), String(chunks), String(DIM)],
    { encoding: 'utf8', stdio: ['ignore', 'inherit', 'pipe'] });
  if (r.status !== 0) throw new Error('fill_index: ' + r.stderr);
}

async function main() {
  prepareWorkDir(WORK, await freePort());  // no chat request is made
  const h = spawnSync('/usr/bin/python3', [join(ROOT, 'bench/sync_commands/make_history.py'), join(WORK, 'history'), String(HISTORY), '2000'],
    { encoding: 'utf8', stdio: ['ignore', 'inherit', 'pipe'] });
  if (h.status !== 0) throw new Error('make_history: ' + h.stderr);
  // A first start creates the index's tables.
  const first = await startProgram(APP, WORK);
  await first.until('the page', "return !!document.querySelector('.welcome');");
  await first.end();
  for (const chunks of SIZES) {
    const t = Date.now();
    fillIndex(chunks);
    console.log(`(index filled to ${chunks} chunks in ${((Date.now() - t) / 1000).toFixed(0)} s)`);
    await measure(chunks);
  }
}

main()
  .catch((err) => {
    console.error(err && err.stack ? err.stack : err);
    process.exitCode = 1;
  })
  .finally(() => rmSync(WORK, { recursive: true, force: true }));
