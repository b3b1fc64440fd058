#!/usr/bin/env node
// Start-up to a usable window: the real program, from its exec to the page
// loaded and answering a call through the bridge, with a model of the real
// multilingual small shape (fp32, 250,000-token Unigram vocabulary, hidden
// 384, 12 layers) and an index of each given size.
//
// The program is started by WebKitWebDriver (as in the page's end-to-end
// test) through a small wrapper that notes the time of its exec. Once the
// session exists, a script in the page waits for its load event, calls
// index_stats through the bridge and notes how long the answer took (the
// page's clock is the machine's wall clock, as the wrapper's is). Printed per index
// size: every run's time, the median and the range.
//
// Then one more run per size goes under strace (execve, openat and connect
// only), which gives the moments, in ms after the exec, when the program
// first touches each thing:
//
//   config        the configuration file opened (before it: loading the program)
//   model         the model file opened (then the model files, the ONNX
//                 Runtime session and the tokenizer)
//   index         the index file opened (then the index load, the chat client,
//                 the history folder's leftovers)
//   display       the display connected (GTK; then the web context, the web
//                 view and the window)
//   web process   the page's web process started (the page's load begins)
//   navigation    the page's navigation start
//   load          the page's load event
//   usable        the bridge call answered
//
// The state (the model, and beside it an index whose file is there) and the
// shell (display, web view, the page's load) run side by side; the window
// shows and the page's first requests are answered once the state is built.
// strace slows the program a little: read the moments for
// where time goes, and the untraced runs for the total.
//
// usage: xvfb-run -a node bench/startup/startup.mjs QUORVEL_BINARY [WORK_DIR] [CHUNKS,...]
//   e.g. xvfb-run -a node bench/startup/startup.mjs build/quorvel-ui/quorvel /tmp/quorvel-startup 0,1000000
// Environment: QUORVEL_BENCH_MODEL_DIR names a model folder to use instead of
// writing the real-shaped one (about 470 MB, 10 s); STARTUP_RUNS untraced
// runs per size (default 5). WORK_DIR is removed at the end. Needs
// WebKitWebDriver (webkit2gtk-driver), strace and a display. Run by hand;
// not a test.
import { spawnSync } from 'node:child_process';
import { chmodSync, existsSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { ROOT, freePort, prepareWorkDir, sleep, startProgram } from '../../quorvel-ui/web/e2e/program.mjs';

const [APP, WORK_ARG = '/tmp/quorvel-startup', CHUNKS_ARG = '0,1000000'] = process.argv.slice(2);
if (!APP) {
  console.error('usage: node startup.mjs QUORVEL_BINARY [WORK_DIR] [CHUNKS,...]');
  process.exit(2);
}
const WORK = resolve(WORK_ARG);
const SIZES = CHUNKS_ARG.split(',').map(Number).sort((a, b) => a - b);
const RUNS = Number(process.env.STARTUP_RUNS || 5);
const REAL_SHAPE = ['--tokenizer', 'unigram', '--vocab-size', '250000', '--hidden', '384', '--layers', '12',
  '--heads', '12', '--ffn', '1536', '--max-positions', '512'];

// The page is usable from its load event on, once the bridge answers: the
// script may run well after the load (when the driver's session comes
// late), so the moment counted is the load event plus the time the bridge
// took to answer.
const READY_JS = `const done = arguments[arguments.length - 1];
const loaded = new Promise((r) => (document.readyState === 'complete' ? r() : addEventListener('load', () => r(), { once: true })));
let asked = 0;
loaded
  .then(() => {
    asked = Date.now();
    return window.webkit.messageHandlers.quorvel.postMessage(JSON.stringify({ cmd: 'index_stats', args: {} }));
  })
  .then((reply) => {
    const answered = Date.now();
    const t = performance.timing;
    done({ usable: t.loadEventEnd + (answered - asked), answered, reply, navigation: t.navigationStart,
           load: t.loadEventEnd });
  }, (e) => done({ error: String(e) }));`;

function wrapperFor(traceFile) {
  const path = join(WORK, 'quorvel-wrapper.sh');
  const strace = traceFile
    ? `strace -f -ttt --seccomp-bpf -e trace=execve,openat,connect -o "${traceFile}" `
    : '';
  writeFileSync(path, `#!/bin/sh
date +%s%N > "${join(WORK, 'exec_ns')}"
echo $$ > "${join(WORK, 'pid')}"
exec ${strace}"${resolve(APP)}" "$@" 2>"${join(WORK, 'stderr.txt')}"
`);
  chmodSync(path, 0o755);
  return path;
}

async function waitForExit() {
  const pid = Number(readFileSync(join(WORK, 'pid'), 'utf8'));
  for (let i = 0; i < 300; i++) {
    try {
      process.kill(pid, 0);
    } catch {
      return;
    }
    await sleep(100);
  }
  process.kill(pid, 'SIGKILL');
}

// One start: the times of the page (epoch ms) and of the exec.
async function startOnce(chunks, traceFile = null) {
  const client = await startProgram(wrapperFor(traceFile), WORK);
  try {
    const r = await client.execAsync(READY_JS);
    if (r.error) throw new Error('bridge: ' + r.error);
    const stats = (typeof r.reply === 'string' ? JSON.parse(r.reply) : r.reply).ok;
    if (stats.total_chunks !== chunks) throw new Error(`index_stats counts ${stats.total_chunks}, not ${chunks}`);
    const exec = Number(readFileSync(join(WORK, 'exec_ns'), 'utf8')) / 1e6;
    return { ...r, exec };
  } finally {
    await client.end();
    await waitForExit();
  }
}

// The first time each mark of the split shows in the strace log, in epoch ms.
function traceMarks(traceFile) {
  const patterns = {
    config: /openat\(.*config\.toml"/,
    model: /openat\(.*model\.onnx"/,
    index: /openat\(.*rag\.db"/,
    display: /connect\(.*X11-unix/,
    web: /execve\(.*WebKit(Web|Network)Process"/,
  };
  const marks = {};
  for (const line of readFileSync(traceFile, 'utf8').split('\n')) {
    const m = /^\d+\s+(\d+\.\d+)\s/.exec(line);
    if (!m) continue;
    for (const [name, re] of Object.entries(patterns)) {
      if (!(name in marks) && re.test(line)) marks[name] = Number(m[1]) * 1000;
    }
  }
  return marks;
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

function fillIndex(chunks, modelDir) {
  const dim = JSON.parse(readFileSync(join(modelDir, 'config.json'), 'utf8')).hidden_size;
  const r = spawnSync('/usr/bin/python3', [join(ROOT, 'bench/startup/fill_index.py'), join(WORK, 'index/rag.db'), String(chunks), String(dim)], { encoding: 'utf8', stdio: ['ignore', 'inherit', 'pipe'] });
  if (r.status !== 0) throw new Error('fill_index: ' + r.stderr);
}

async function main() {
  const given = process.env.QUORVEL_BENCH_MODEL_DIR;
  // No chat request is made; the configuration only needs an address.
  prepareWorkDir(WORK, await freePort(), given ? { modelDir: given } : { modelArgs: REAL_SHAPE });
  const modelDir = given || join(WORK, 'model');
  console.log(`model: ${modelDir}; ${RUNS} runs per size, then one under strace`);
  // A first start, not counted: it creates the index's tables and the
  // folders that a fresh user's first start would (ONNX Runtime's own files
  // in the cache folder, the web view's storage), which every later start
  // finds in place.
  await startOnce(0);
  for (const chunks of SIZES) {
    if (chunks > 0) fillIndex(chunks, modelDir);
    const totals = [];
    for (let i = 0; i < RUNS; i++) {
      const r = await startOnce(chunks);
      totals.push(r.usable - r.exec);
    }
    const traceFile = join(WORK, 'trace.txt');
    const t = await startOnce(chunks, traceFile);
    const m = traceMarks(traceFile);
    const moments = [
      ['config', m.config], ['model', m.model], ['index', m.index], ['display', m.display],
      ['web process', m.web], ['navigation', t.navigation], ['load', t.load], ['usable', t.usable],
    ];
    console.log(`\n${chunks} chunks: exec -> page loaded and answering`);
    console.log(`  runs      ${totals.map((x) => x.toFixed(0)).join(', ')} ms`);
    console.log(`  median    ${median(totals).toFixed(0)} ms (range ${Math.min(...totals).toFixed(0)}-${Math.max(...totals).toFixed(0)})`);
    console.log('  one run under strace, ms after the exec:');
    for (const [name, at] of moments) {
      const ms = at !== undefined ? (at - t.exec).toFixed(0) : '?';
      console.log(`    ${name.padEnd(12)} ${ms.padStart(7)}`);
    }
  }
}

try {
  await main();
} finally {
  if (existsSync(WORK)) rmSync(WORK, { recursive: true, force: true });
}
