#!/usr/bin/env node
// End-to-end test of the real program in its real window: quorvel started by
// WebKitWebDriver (--automation), a small synthetic embedding model, and a
// loopback chat-completions server (streamed replies as server-sent events)
// served from this process. Drives the page as a user would and keeps one
// screenshot per view.
//
// usage: node app.e2e.mjs QUORVEL_BINARY WORK_DIR SCREENSHOT_DIR
// Run under xvfb-run -a. Prints "N passed, N failed" and exits non-zero on a
// failure.
import { spawnSync } from 'node:child_process';
import { mkdirSync, readFileSync, rmSync, writeFileSync, existsSync } from 'node:fs';
import { createServer } from 'node:http';
import { join, resolve } from 'node:path';
import { envelope, freePort, pieceEvent, prepareWorkDir, sleep, startProgram } from './program.mjs';

const [APP, WORK_ARG, SHOTS_ARG] = process.argv.slice(2);
if (!APP || !WORK_ARG || !SHOTS_ARG) {
  console.error('usage: node app.e2e.mjs QUORVEL_BINARY WORK_DIR SCREENSHOT_DIR');
  process.exit(2);
}
const WORK = resolve(WORK_ARG);
const SHOTS = resolve(SHOTS_ARG);

let passed = 0;
let failed = 0;
function check(name, ok, detail) {
  if (ok) passed++;
  else failed++;
  console.log(`${ok ? 'ok  ' : 'FAIL'} ${name}${ok || detail === undefined ? '' : ' (' + JSON.stringify(detail) + ')'}`);
}

// ---- the loopback chat-completions server ---------------------------------

const chatLog = []; // every request body
let gate = null; // while set, a streamed reply waits after its first piece
let releaseGate = null;

function holdNextReply() {
  gate = new Promise((r) => (releaseGate = r));
}

// A long reply: a screenful of pieces at once, then one piece every 500 ms
// until `endSlowReply()`; `pieceTimes` holds when each slow piece was written.
const PIECE_EVERY_MS = 500;
let slowReply = null;
const pieceTimes = [];
function endSlowReply() {
  slowReply?.();
}

function replyFor(message) {
  if (message.includes('スクリプト')) {
    return [
      'スクリプトを含む返答:\n\n',
      '<img src="/nope.png" onerror="document.title = \'pwned\'">',
      '<script>document.title = "pwned"</script>\n\n',
      '詳しくは https://example.com/guide を参照。',
    ];
  }
  if (message.includes('二回目')) {
    return ['二回目の', '答え', 'です。\n\n', '[使い方](guide.md)\n\n',
      '<iframe src="/index.html"></iframe><object data="/index.html"></object><embed src="/index.html">'];
  }
  return ['RAG は', '**検索拡張生成**', 'です。\n\n', '| 種別 | 件数 |\n|--|--:|\n| md | 2 |\n'];
}

const chatServer = createServer((req, res) => {
  let body = '';
  req.on('data', (d) => (body += d));
  req.on('end', async () => {
    let request;
    try {
      request = JSON.parse(body);
    } catch {
      res.writeHead(400).end();
      return;
    }
    chatLog.push(request);
    const last = request.messages[request.messages.length - 1].content;
    if (last.includes('失敗')) {
      res.writeHead(500, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify({ error: { message: 'model overloaded' } }));
      return;
    }
    if (!request.stream) {
      // Titles and summaries.
      const content = last.includes('タイトル') ? 'RAGの説明' : '要約です。';
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify({ ...envelope('chat.completion', chatLog.length), choices: [{ index: 0, message: { role: 'assistant', content }, finish_reason: 'stop' }] }));
      return;
    }
    res.writeHead(200, { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-cache' });
    if (last.includes('長い返答')) {
      for (let i = 1; i <= 40; i++) res.write(pieceEvent(`${i} 行目の段落です。\n\n`, chatLog.length));
      let ended = false;
      slowReply = () => (ended = true);
      for (let i = 41; !ended; i++) {
        await sleep(PIECE_EVERY_MS);
        res.write(pieceEvent(`${i} 行目の段落です。\n\n`, chatLog.length));
        pieceTimes.push(Date.now());
      }
      res.end('data: [DONE]\n\n');
      return;
    }
    const pieces = replyFor(last);
    for (let i = 0; i < pieces.length; i++) {
      res.write(pieceEvent(pieces[i], chatLog.length));
      if (i === 0 && gate) {
        await gate;
        gate = null;
      }
      await sleep(20);
    }
    res.write('data: [DONE]\n\n');
    res.end();
  });
});

// ---- the program, driven through WebKitWebDriver ----------------------------

let page;
const click = (css) => page.click(css);
const type = (css, text) => page.type(css, text);
const textOf = (css) => page.textOf(css);
const count = (css) => page.count(css);
const exec = (script, ...args) => page.exec(script, ...args);
const wd = (...args) => page.wd(...args);
const session = (path) => page.session(path);
const screenshot = (name) => page.screenshot(join(SHOTS, name + '.png'));
const until = (what, script, args = [], ms = 20000) =>
  page.until(what, script, args, ms, async () => ` (error banner: ${await textOf('.error-banner')}; chat requests: ${chatLog.length})`);

// ---- the program's surroundings --------------------------------------------

// A one-page PDF whose text can be read back.
function pdfWithText(text) {
  const content = `BT /F1 18 Tf 72 700 Td (${text}) Tj ET`;
  const objects = [
    '<< /Type /Catalog /Pages 2 0 R >>',
    '<< /Type /Pages /Kids [3 0 R] /Count 1 >>',
    '<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R /Resources << /Font << /F1 5 0 R >> >> >>',
    `<< /Length ${content.length} >>\nstream\n${content}\nendstream`,
    '<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>',
  ];
  let out = '%PDF-1.4\n';
  const offsets = [];
  objects.forEach((body, i) => {
    offsets.push(out.length);
    out += `${i + 1} 0 obj\n${body}\nendobj\n`;
  });
  const xref = out.length;
  out += `xref\n0 ${objects.length + 1}\n0000000000 65535 f \n`;
  for (const o of offsets) out += `${String(o).padStart(10, '0')} 00000 n \n`;
  out += `trailer\n<< /Size ${objects.length + 1} /Root 1 0 R >>\nstartxref\n${xref}\n%%EOF\n`;
  return out;
}

function prepare(port) {
  prepareWorkDir(WORK, port);
  mkdirSync(join(WORK, 'docs', 'sub'), { recursive: true });
  rmSync(SHOTS, { recursive: true, force: true });
  mkdirSync(SHOTS, { recursive: true });
  writeFileSync(join(WORK, 'docs', 'guide.md'), '# 使い方\n\nRAG は検索拡張生成の略です。文書を検索して回答します。\n');
  writeFileSync(join(WORK, 'docs', 'sub', 'notes.txt'), 'インデックスを作ってから質問してください。\n');
  writeFileSync(join(WORK, 'docs', 'page.html'), '<html><body><p>HTML は対象外のはずです</p></body></html>');
  writeFileSync(join(WORK, 'report.pdf'), pdfWithText('Quarterly report: retrieval augmented generation works offline.'));
  // The native dialogs, in the order the test meets them.
  writeFileSync(join(WORK, 'dialogs.json'), JSON.stringify([false, true, join(WORK, 'docs'), join(WORK, 'report.pdf')]));
}

// ---- the scenario -----------------------------------------------------------

async function scenario() {
  await until('the page', "return !!document.querySelector('.welcome');");
  check('welcome panel', (await textOf('.welcome h1')) === 'MEVOLT_RAG');
  check('title of the window', (await wd('GET', session('/title'))) === 'MEVOLT_RAG/UI');
  await screenshot('01-welcome');

  // Send a message; the reply streams in piece by piece.
  holdNextReply();
  await type('textarea', 'RAGとは何ですか？');
  await type('textarea', '\uE007');
  await until('the first piece', "const b = document.querySelector('.message-row.assistant .bubble-content'); return b && b.textContent === 'RAG は';");
  check('streaming cursor while the reply runs', (await textOf('.cursor')) === '▊');
  check('input disabled during the turn', await exec("return document.querySelector('textarea').disabled;"));
  await screenshot('02-streaming');
  releaseGate();
  await until('the whole reply', "return !document.querySelector('.cursor') && !document.querySelector('textarea').disabled;");
  const reply = await textOf('.message-row.assistant .bubble-content');
  check('reply streamed in whole', reply.startsWith('RAG は検索拡張生成です。'), reply);
  check('table rendered', (await count('.message-row.assistant table')) === 1);
  const firstId = await textOf('.session-badge');
  check('session id in the toolbar', /^\d{8}_\d{6}$/.test(firstId), firstId);
  check('listed once its finished turn is saved', (await count('.session-item')) === 1);
  await screenshot('03-reply');

  // A second turn in the same session: every piece shows once.
  await type('textarea', '二回目の質問です');
  await type('textarea', '\uE007');
  await until('the second turn', "return document.querySelectorAll('.message-row').length === 4 && !document.querySelector('.cursor') && !document.querySelector('textarea').disabled;");
  const second = await exec("return [...document.querySelectorAll('.message-row.assistant .bubble-content')].map((b) => b.textContent);");
  check('the second turn of a session shows every piece once', second.length === 2 && second[1] === '二回目の答えです。使い方', second);
  check('the same session', (await textOf('.session-badge')) === firstId);
  const framed = await exec(`const f = document.querySelector('.message-row.assistant iframe');
    let loaded = null;
    try { loaded = !!(f.contentDocument && f.contentDocument.querySelector('#app, .app-layout')); } catch { loaded = false; }
    return { frame: !!f, loaded, objects: document.querySelectorAll('.message-row.assistant object, .message-row.assistant embed').length };`);
  check('a frame of the page in a reply loads nothing', framed.frame && framed.loaded === false && framed.objects === 2, framed);
  await exec("document.querySelector('.message-row.assistant a[href=\"guide.md\"]').click();");
  await sleep(300);
  const where = await exec("return { path: location.pathname, page: !!document.querySelector('.app-layout'), error: !!document.querySelector('.error-view') };");
  check('a relative link in a reply leaves the page as it is', where.path === '/index.html' && where.page && !where.error, where);

  // A new conversation saves the first; its title shows in the list.
  await sleep(1100); // session ids are made from the local time in whole seconds
  await click('.sidebar-header button[title="新規会話"]');
  await until('the saved session', "return document.querySelectorAll('.session-item').length === 1;");
  check('title in the list after saving', (await textOf('.session-title')) === 'RAGの説明', await textOf('.session-title'));
  check('welcome after a new conversation', (await count('.welcome')) === 1);
  await type('textarea', 'スクリプトを返して');
  await type('textarea', '\uE007');
  await until('the second reply', "return document.querySelectorAll('.message-row').length === 2 && !document.querySelector('.cursor') && !document.querySelector('textarea').disabled;");
  await sleep(300);
  check('a script inside a reply does not run', (await wd('GET', session('/title'))) === 'MEVOLT_RAG/UI');
  check('raw HTML passed through', (await count('.message-row.assistant img[src="/nope.png"]')) === 1);
  await click('.message-row.assistant a[href^="https://"]');
  await sleep(300);
  const opened = existsSync(join(WORK, 'opened.txt')) ? readFileSync(join(WORK, 'opened.txt'), 'utf8') : '';
  check('web link handed to the system browser', opened.includes('https://example.com/guide'), opened);
  await screenshot('04-script-reply');
  const secondId = await textOf('.session-badge');

  // Switch back to the first session (saves the second, listed since its turn).
  await click('.session-item:not(.active)');
  await until('the first session', "return document.querySelector('.message-row.user .bubble-content')?.textContent === 'RAGとは何ですか？';");
  check('first session active', (await textOf('.session-badge')) === firstId);
  check('stored times shown as local times', /^\d\d:\d\d$/.test(await textOf('.bubble-time')));
  await click('.sidebar-header button[title="新規会話"]');
  await until('both sessions listed', "return document.querySelectorAll('.session-item').length === 2;");
  await screenshot('05-sessions');

  // Delete: declined, then accepted. Saved sessions keep their history file.
  await exec("document.querySelectorAll('.delete-btn')[0].click();");
  await sleep(800);
  check('declined deletion keeps the list', (await count('.session-item')) === 2);
  await click('.session-item'); // the newest: the second session
  await until('the second session', 'return document.querySelector(".session-badge").textContent === arguments[0];', [secondId]);
  await exec("document.querySelectorAll('.delete-btn')[0].click();");
  await until('a new session after deleting the active one', 'return document.querySelector(".session-badge").textContent !== arguments[0] && document.querySelectorAll(".message-row").length === 0;', [secondId]);
  check('a saved session is listed again after deletion', (await count('.session-item')) === 2);

  // Ingest a folder picked in the folder picker, with an extension filter.
  await click('.sidebar-header button[title="インデックス"]');
  await until('the index panel', "return !!document.querySelector('.ingest-panel');");
  await click('.pick-btn[title="フォルダを選択"]');
  await until('the picked path', "return document.querySelector('#ingest-path').value !== '';");
  check('picked folder in the path field', (await exec("return document.querySelector('#ingest-path').value;")) === join(WORK, 'docs'));
  await type('#ingest-ext', '.md, TXT');
  await click('.run-btn');
  await until('the ingest result', "return !!document.querySelector('.result-banner');", [], 60000);
  const result = await textOf('.result-banner');
  check('ingest result', /^✓ 完了: 2 ファイル \/ \d+ チャンク$/.test(result), result);
  const rows = await exec("return [...document.querySelectorAll('.stat-row')].map((r) => r.textContent);");
  check('statistics bar of the ingested kind', JSON.stringify(rows) === JSON.stringify(['text2']), rows);
  check('the filter left the HTML file out', (await textOf('.stats-number')) === (await textOf('.result-banner')).match(/(\d+) チャンク/)[1]);

  // A single file from the file picker: a second kind in the statistics.
  await click('.pick-btn[title="ファイルを選択"]');
  await until('the picked file', "return document.querySelector('#ingest-path').value.endsWith('report.pdf');");
  await type('#ingest-ext', '\uE009a\uE000\uE003'); // Ctrl+A, Backspace
  check('extension field emptied', (await exec("return document.querySelector('#ingest-ext').value;")) === '');
  await click('.run-btn');
  await until('the second result', "return document.querySelector('.result-banner')?.textContent.includes('1 ファイル');", [], 60000);
  const rows2 = await exec("return [...document.querySelectorAll('.stat-row')].map((r) => [r.querySelector('.stat-type').textContent, r.querySelector('.stat-count').textContent, r.querySelector('.stat-fill').style.width]);");
  const total = Number(await textOf('.stats-number'));
  const expectWidth = (n) => Math.round((Number(n) / total) * 100) + '%';
  check('statistics bars of two kinds, largest first', rows2.length === 2 && rows2[0][0] === 'text' && rows2[1][0] === 'pdf' && rows2.every(([, n, w]) => w === expectWidth(n)), rows2);
  await screenshot('06-ingest');

  // Reset in two steps.
  await click('.reset-btn');
  check('reset asks first', (await textOf('.reset-warning')) === '⚠ インデックスを全削除します。よろしいですか？');
  await screenshot('07-reset-ask');
  await click('.danger-btn');
  await until('the reset', "return document.querySelector('.stats-number').textContent === '0';");
  check('reset result', (await textOf('.result-banner')) === '✓ インデックスをリセットしました');
  await screenshot('08-reset-done');

  // An error banner that clears itself.
  await type('textarea', '失敗させて');
  await type('textarea', '\uE007');
  await until('the error banner', "return !!document.querySelector('.error-banner');");
  const banner = await textOf('.error-banner');
  check('error banner text', banner.startsWith('⚠ Failed to send message: '), banner);
  check('unfinished reply removed', (await count('.message-row.assistant')) === 0);
  await screenshot('09-error');
  await until('the banner to clear', "return !document.querySelector('.error-banner');", [], 8000);
  check('error banner cleared itself', true);

  // The closed sidebar.
  await click('.sidebar-header button[title="サイドバーを閉じる"]');
  await sleep(400);
  await screenshot('10-closed-sidebar');
  check('closed sidebar', (await count('.sidebar.closed')) === 1);
  check('chat server saw retrieval-free and titled turns', chatLog.some((r) => !r.stream));

  await userScrollDuringStream();
}

// A long reply streams, a piece every 500 ms. At several moments after a
// piece the user jumps to the top (the Home key) or turns the wheel up, with
// real input: the view stays where the user put it while more pieces arrive.
// The End key brings the user back to the bottom, where the view follows the
// reply again.
async function userScrollDuringStream() {
  await click('.sidebar.closed button[title="新規会話"]');
  await until('a new conversation', "return !!document.querySelector('.welcome');");
  await type('textarea', '長い返答をください');
  await type('textarea', '\uE007');
  await until('a reply longer than the view', "const a = document.querySelector('.messages'); return a.scrollHeight - a.clientHeight > 600;");
  await click('.messages'); // keys now scroll the messages area
  const win = await wd('GET', session('/window/rect'));
  const r = await exec("const r = document.querySelector('.messages').getBoundingClientRect(); return [r.left + r.width / 2, r.top + r.height / 2];");
  const at = [String(Math.round(win.x + r[0])), String(Math.round(win.y + r[1]))];
  const xdotool = (...args) => spawnSync('xdotool', ['mousemove', ...at, ...args]).status === 0;
  const view = () => exec("const a = document.querySelector('.messages'); return { top: a.scrollTop, distance: a.scrollHeight - a.scrollTop - a.clientHeight };");
  const nextPiece = async () => {
    const n = pieceTimes.length;
    while (pieceTimes.length === n) await sleep(5);
    return pieceTimes[n];
  };
  const tries = [];
  for (const input of ['Home', 'wheel']) {
    for (const after of [0, 100, 300, 450]) {
      // Back at the bottom: the view follows a piece again.
      xdotool('key', 'End');
      await until('the view at the bottom', "const a = document.querySelector('.messages'); return a.scrollHeight - a.scrollTop - a.clientHeight < 100;");
      await nextPiece();
      await sleep(300);
      const following = (await view()).distance < 100;
      const piece = await nextPiece();
      await sleep(Math.max(0, piece + after - Date.now()));
      const sent = input === 'Home' ? xdotool('key', 'Home') : xdotool('click', '--repeat', '10', '--delay', '10', '4');
      // Where the user's scroll comes to rest, then two more pieces.
      let rest = await view();
      for (let i = 0, still = 0; i < 20 && still < 3 && sent; i++) {
        await sleep(150);
        const v = await view();
        still = Math.abs(v.top - rest.top) < 1 && v.distance > 100 ? still + 1 : 0;
        rest = v;
      }
      await nextPiece();
      await nextPiece();
      await sleep(200);
      const later = await view();
      const held = sent && following && Math.abs(later.top - rest.top) < 1 && later.distance > 100 && (input !== 'Home' || rest.top === 0);
      tries.push({ input, after, held, following, rest: Math.round(rest.top), later: Math.round(later.top), distance: Math.round(later.distance) });
    }
  }
  for (const t of tries) console.log(`     ${t.input} ${t.after} ms after a piece: ${t.held ? 'held' : 'undone'} (rest ${t.rest}, later ${t.later}, ${t.distance} px from the bottom)`);
  check('the user\'s jump to the top or wheel up during a stream always wins', tries.every((t) => t.held), tries.filter((t) => !t.held));
  xdotool('key', 'End');
  await until('the view at the bottom', "const a = document.querySelector('.messages'); return a.scrollHeight - a.scrollTop - a.clientHeight < 100;");
  await nextPiece();
  await nextPiece();
  await sleep(300);
  check('back at the bottom, the view follows the reply again', (await view()).distance < 100, await view());
  endSlowReply();
  await until('the end of the long reply', "return !document.querySelector('.cursor') && !document.querySelector('textarea').disabled;");
}

async function main() {
  const port = await freePort();
  await new Promise((r) => chatServer.listen(port, '127.0.0.1', r));
  prepare(port);
  try {
    page = await startProgram(APP, WORK, [`--dialog-answers=${join(WORK, 'dialogs.json')}`, `--opened-urls=${join(WORK, 'opened.txt')}`]);
    await scenario();
  } catch (err) {
    check('scenario ran to the end', false, String(err && err.stack ? err.stack : err));
    try {
      await screenshot('zz-failure');
    } catch {
      // no window to show
    }
  } finally {
    if (page) await page.end();
    chatServer.close();
  }
  console.log(`${passed} passed, ${failed} failed`);
  process.exit(failed === 0 ? 0 : 1);
}

main();
