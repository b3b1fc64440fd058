#!/usr/bin/env node
// Long replies in the real window: how long after the model's last piece the
// whole reply is on screen.
//
// The real program runs in its window (started by WebKitWebDriver, as in the
// page's end-to-end test) against a loopback chat-completions server that
// sends every piece of a reply at once, as fast as the socket takes them.
// For each reply length the page starts a new conversation, sends one
// message and records, in the web view: when each piece reached the page,
// every change of the chat view (the reply's text, the cursor, the text box),
// when the page was next free after a change, and every display frame.
// Printed per length:
//
//   last piece -> reply whole  from the server writing the last piece to the
//                              first paint of the whole reply (see below)
//   last piece -> last paint   from the server writing the last piece to the
//                              first display frame after the view's last
//                              change (the reply whole, the text box usable
//                              again); where the window draws without display
//                              frames (as under WebDriver here), to the first
//                              moment after that change when the page was free
//                              to draw it
//   last piece -> in page      from the server writing the last piece to the
//                              page receiving it
//   view updates               times the chat view was changed while the
//                              reply arrived and was finished
//
// usage: xvfb-run -a node bench/long_reply/long_reply.mjs QUORVEL_BINARY [WORK_DIR] [PIECES,...]
//   e.g. xvfb-run -a node bench/long_reply/long_reply.mjs build/quorvel-ui/quorvel /tmp/long-reply 300,1000,3000
// Needs WebKitWebDriver (webkit2gtk-driver) and a display. Run by hand; not a test.
import { createServer } from 'node:http';
import { resolve } from 'node:path';
import { envelope, freePort, pieceEvent, prepareWorkDir, sleep, startProgram } from '../../quorvel-ui/web/e2e/program.mjs';

const [APP, WORK_ARG = '/tmp/quorvel-long-reply', COUNTS_ARG = '300,1000,3000'] = process.argv.slice(2);
if (!APP) {
  console.error('usage: node long_reply.mjs QUORVEL_BINARY [WORK_DIR] [PIECES,...]');
  process.exit(2);
}
const WORK = resolve(WORK_ARG);
const COUNTS = COUNTS_ARG.split(',').map(Number);

// A reply of `n` pieces of a few characters each: paragraphs, a list, a code
// block and a table, repeated; every 100th piece carries a numbered mark and
// the last one "(終)", so that a whole reply can be recognised.
const TEMPLATE = [
  '## 概要\n\n', 'RAG ', 'は', '検索', '拡張', '生成', 'の', '略', 'です。', '文書', 'を', '小さな', '窓', 'に',
  '切り', '分け', '、', 'それぞれ', 'を', 'ベクトル', 'に', '変えて', '保存', 'します。\n\n', '- ', '**抽出**', ': ',
  'PDF や', ' Markdown ', 'から', '本文', 'を', '取り出す\n', '- ', '**埋め込み**', ': ', 'ONNX ', 'モデル', 'で',
  '計算\n', '- ', '`検索`', ': ', 'コサイン', '類似度', 'で', '順位', '付け\n\n', '```\n', 'for hit in hits:\n',
  '    print(hit.score)\n', '```\n\n', '| 種別 | 件数 |\n', '|--|--:|\n', '| pdf | 3 |\n', '| md | 12 |\n\n',
  'The ', 'quick ', 'brown ', 'fox ', 'jumps ', 'over ', 'the ', 'lazy ', 'dog. ', '詳しく', 'は ',
  'https://example.com/guide ', 'を', '参照。\n\n',
];
function replyPieces(n) {
  const out = [];
  for (let i = 0; i < n - 1; i++) out.push(i % 100 === 99 ? `[#${(i + 1) / 100}]` : TEMPLATE[i % TEMPLATE.length]);
  out.push('(終)');
  return out;
}

let pending = null; // {pieces, lastSent}
const server = createServer((req, res) => {
  let body = '';
  req.on('data', (d) => (body += d));
  req.on('end', () => {
    const request = JSON.parse(body);
    if (!request.stream) {
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify({ ...envelope('chat.completion'), choices: [{ index: 0, message: { role: 'assistant', content: '長い返答' }, finish_reason: 'stop' }] }));
      return;
    }
    res.writeHead(200, { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-cache' });
    res.write(pending.pieces.map((p, i) => pieceEvent(p, i)).join(''));
    pending.lastSent = performance.timeOrigin + performance.now();
    res.end('data: [DONE]\n\n');
  });
});

// Installed in the page before each message.
const PROBE = `
  const now = () => performance.timeOrigin + performance.now();
  const b = (window.__bench = { events: 0, firstEvent: 0, lastEvent: 0, lastChange: 0, free: 0, whole: 0, updates: 0, frames: [] });
  if (window.__benchObserver) window.__benchObserver.disconnect();
  window.__benchObserver = new MutationObserver(() => {
    b.lastChange = now();
    b.updates++;
    const whole = !b.whole && document.querySelector('.message-row.assistant .bubble-content')?.textContent.endsWith('(終)');
    setTimeout(() => {
      b.free = now();
      if (whole) b.whole = b.free;
    }, 0);
  });
  window.__benchObserver.observe(document.querySelector('.chat-window'),
    { subtree: true, childList: true, characterData: true, attributes: true });
  if (!window.__benchSink) {
    const sink = window.__quorvelEvent;
    window.__benchSink = sink;
    window.__quorvelEvent = (name, payload) => {
      if (name === 'stream_token') {
        const w = window.__bench;
        w.events++;
        if (!w.firstEvent) w.firstEvent = now();
        w.lastEvent = now();
      }
      return sink(name, payload);
    };
  }
  const frame = () => { b.frames.push(now()); if (window.__bench === b) requestAnimationFrame(frame); };
  requestAnimationFrame(frame);
  return true;
`;

async function measure(page, n) {
  pending = { pieces: replyPieces(n), lastSent: 0 };
  await page.click('.sidebar-header button[title="新規会話"]');
  await page.until('a new conversation', "return !!document.querySelector('.welcome');");
  await page.exec(PROBE);
  await page.type('textarea', `${n} ピースの返答をください`);
  await page.type('textarea', '\uE007');
  await page.until(
    'the whole reply',
    "const t = document.querySelector('textarea'); return !t.disabled && !document.querySelector('.cursor') && document.querySelectorAll('.message-row').length === 2;",
    [],
    3600000,
  );
  await sleep(1000); // frames after the last change
  const b = await page.exec('const b = window.__bench; window.__bench = null; return b;');
  const text = await page.textOf('.message-row.assistant .bubble-content');
  const marks = (text.match(/\[#\d+\]/g) || []).length;
  if (b.events !== n || !text.endsWith('(終)') || marks !== Math.floor((n - 1) / 100))
    throw new Error(`reply of ${n} pieces incomplete: ${b.events} events, ${marks} marks, ends ${JSON.stringify(text.slice(-20))}`);
  // Display frames count where they came steadily (30 a second or more).
  const span = (b.frames[b.frames.length - 1] ?? 0) - (b.frames[0] ?? 0);
  const steady = b.frames.length > 1 && b.frames.length / (span / 1000) >= 30;
  const paint = (t) => (steady ? b.frames.find((f) => f > t) : t);
  return {
    n,
    toWhole: paint(b.whole) - pending.lastSent,
    toPaint: paint(b.free) - pending.lastSent,
    toPage: b.lastEvent - pending.lastSent,
    updates: b.updates,
    frames: steady,
  };
}

async function main() {
  const port = await freePort();
  await new Promise((r) => server.listen(port, '127.0.0.1', r));
  prepareWorkDir(WORK, port);
  const page = await startProgram(APP, WORK);
  try {
    await page.until('the page', "return !!document.querySelector('.welcome');");
    await measure(page, 20); // warm-up: the model, the first title
    console.log('pieces   last piece -> reply whole   last piece -> last paint   last piece -> in page   view updates');
    const secs = (ms, w) => `${(ms / 1000).toFixed(3).padStart(w)} s`;
    for (const n of COUNTS) {
      const r = await measure(page, n);
      console.log(
        `${String(r.n).padStart(6)}   ${secs(r.toWhole, 23)}   ${secs(r.toPaint, 22)}   ${secs(r.toPage, 19)}   ${String(r.updates).padStart(12)}` +
          (r.frames ? '' : '   (no steady display frames: painted when the page was next free)'),
      );
    }
  } finally {
    await page.end();
    server.close();
  }
}

main().catch((err) => {
  console.error(err && err.stack ? err.stack : err);
  process.exit(1);
});
