// The real program in its real window, driven by WebKitWebDriver: a work
// folder with a small synthetic embedding model and a configuration that
// points at a loopback chat-completions server, the program started through
// the driver, and a plain WebDriver client (fetch, no extra package).
// Shared by the end-to-end test and the long-reply benchmark.
import { spawn, spawnSync } from 'node:child_process';
import { mkdirSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

export const ROOT = resolve(dirname(fileURLToPath(import.meta.url)), '../../..');
const ELEMENT = 'element-6066-11e4-a52e-4f735466cecf';

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export async function freePort() {
  const s = createServer();
  await new Promise((r) => s.listen(0, '127.0.0.1', r));
  const { port } = s.address();
  await new Promise((r) => s.close(r));
  return port;
}

// An empty WORK folder holding the model folder "model" and "config.toml"
// for a chat server on `chatPort`; the index and history live below WORK.
// `modelArgs` replace the small model's shape (make_model_dir.py options);
// `modelDir` names a model folder to use in place of writing one.
export function prepareWorkDir(work, chatPort, { modelArgs = ['--hidden', '32', '--layers', '2'], modelDir = null } = {}) {
  rmSync(work, { recursive: true, force: true });
  mkdirSync(work, { recursive: true });
  if (!modelDir) {
    const model = spawnSync('/usr/bin/python3', [join(ROOT, 'scripts/fixtures/make_model_dir.py'), join(work, 'model'), ...modelArgs], { encoding: 'utf8' });
    if (model.status !== 0) throw new Error('model: ' + model.stderr);
  }
  const modelPath = (name) => (modelDir ? JSON.stringify(join(resolve(modelDir), name)) : `"model/${name}"`);
  writeFileSync(
    join(work, 'config.toml'),
    `[rag]
db_path = "index/rag.db"
chunk_size = 200
chunk_overlap = 20
top_k = 3
score_threshold = 0.0

[embedder]
model_type = "test"
onnx_path = ${modelPath('model.onnx')}
tokenizer_path = ${modelPath('tokenizer.json')}
doc_prefix = "passage: "
query_prefix = "query: "
embed_batch_size = 8

[llm]
base_url = "http://127.0.0.1:${chatPort}/v1"
model = "test-model"
api_key = "none"

[conversation]
max_history_turns = 10
summary_keep_recent = 3
auto_save_summary = false
summary_dir = "summaries"
history_dir = "history"
`,
  );
}

// Starts WebKitWebDriver and, through it, the program APP with the work
// folder's configuration and `args` after --automation. Resolves with the
// WebDriver client of that session; `end()` closes the program and the driver.
export async function startProgram(app, work, args = []) {
  const driverPort = await freePort();
  const driver = spawn('WebKitWebDriver', [`--port=${driverPort}`], {
    // A fresh web view storage: the page starts as on a first run.
    env: { ...process.env, RAG_CONFIG: join(work, 'config.toml'), QUORVEL_WEBVIEW_DATA_DIR: join(work, 'webview'),
      XDG_DATA_HOME: join(work, 'xdg-data'), XDG_CACHE_HOME: join(work, 'xdg-cache'), XDG_CONFIG_HOME: join(work, 'xdg-config') },
    stdio: ['ignore', 'ignore', 'inherit'],
  });
  const base = `http://127.0.0.1:${driverPort}`;
  let sid = null;

  async function wd(method, path, body) {
    const r = await fetch(base + path, {
      method,
      headers: { 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const json = await r.json();
    if (!r.ok) throw new Error(`${method} ${path}: ${JSON.stringify(json.value)}`);
    return json.value;
  }
  const session = (path) => `/session/${sid}${path}`;
  const exec = (script, ...a) => wd('POST', session('/execute/sync'), { script, args: a });
  const execAsync = (script, ...a) => wd('POST', session('/execute/async'), { script, args: a });
  const find = async (css) => (await wd('POST', session('/element'), { using: 'css selector', value: css }))[ELEMENT];

  const client = {
    wd,
    session,
    exec,
    execAsync,
    find,
    async click(css) {
      await wd('POST', session(`/element/${await find(css)}/click`), {});
    },
    async type(css, text) {
      await wd('POST', session(`/element/${await find(css)}/value`), { text });
    },
    textOf(css) {
      return exec('const e = document.querySelector(arguments[0]); return e ? e.textContent : null;', css);
    },
    count(css) {
      return exec('return document.querySelectorAll(arguments[0]).length;', css);
    },
    // Polls `script` until it returns a true value; `explain()` adds to the
    // message of a time-out.
    // A page kept busy for minutes makes the driver's answer wait as long:
    // a request that the client gave up on counts as a "no".
    async until(what, script, a = [], ms = 20000, explain = async () => '') {
      const end = Date.now() + ms;
      for (;;) {
        let v = false;
        try {
          v = await exec(script, ...a);
        } catch (err) {
          if (!(err instanceof TypeError) || Date.now() > end) throw err;
        }
        if (v) return v;
        if (Date.now() > end) throw new Error(`timed out waiting for ${what}${await explain()}`);
        await sleep(100);
      }
    },
    async screenshot(file) {
      const png = await wd('GET', session('/screenshot'));
      writeFileSync(file, Buffer.from(png, 'base64'));
    },
    async end() {
      if (sid) await wd('DELETE', session('')).catch(() => {});
      driver.kill();
    },
  };

  try {
    const end = Date.now() + 20000;
    for (;;) {
      try {
        await wd('GET', '/status');
        break;
      } catch {
        if (Date.now() > end) throw new Error('WebKitWebDriver did not start');
        await sleep(100);
      }
    }
    const caps = {
      capabilities: {
        alwaysMatch: {
          'webkitgtk:browserOptions': { binary: resolve(app), args: ['--automation', ...args] },
          timeouts: { script: 600000 },
        },
      },
    };
    sid = (await wd('POST', '/session', caps)).sessionId;
  } catch (err) {
    driver.kill();
    throw err;
  }
  return client;
}

// The envelope of one chat-completions reply object.
export function envelope(object, n = 0) {
  return { id: 'chatcmpl-' + n, object, created: Math.floor(Date.now() / 1000), model: 'test-model' };
}

// One server-sent event carrying the reply piece `content`.
export function pieceEvent(content, n = 0) {
  const chunk = { ...envelope('chat.completion.chunk', n), choices: [{ index: 0, delta: { content }, finish_reason: null }] };
  return `data: ${JSON.stringify(chunk)}\n\n`;
}
