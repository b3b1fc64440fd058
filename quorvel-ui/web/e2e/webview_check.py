#!/usr/bin/python3
"""Runs the built page in a real WebKitGTK web view, the way the program shows it.

usage: webview_check.py DIST_DIR SCREENSHOT_DIR

The files of DIST_DIR are served under app://localhost/ with the program's
content-security policy as a response header; the stand-in program of
test/fake-program.js answers the page's bridge. The page is then driven
through its flows (chat with a streamed reply, sessions, the index panel,
errors, the closed sidebar, the dark theme, an unknown path), one screenshot
per view is written to SCREENSHOT_DIR, and every check that fails is
printed. Exit code 0 when all checks pass. Needs a display (xvfb-run -a).
"""
import json
import mimetypes
import os
import subprocess
import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("WebKit2", "4.1")
gi.require_version("Soup", "3.0")
from gi.repository import Gio, GLib, Gtk, Soup, WebKit2  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
# The program's policy for its page.
CSP = ("default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self'; font-src 'self'; "
       "connect-src 'self'; frame-src 'none'; child-src 'none'; object-src 'none'; base-uri 'self'; form-action 'none'; frame-ancestors 'none'")
TYPES = {".js": "text/javascript", ".css": "text/css", ".svg": "image/svg+xml",
         ".html": "text/html", ".png": "image/png"}

# Driven in the page; every step returns an object of checks {name: [ok, detail]}.
PRELUDE = r"""
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const $ = (s) => document.querySelector(s);
const $$ = (s) => [...document.querySelectorAll(s)];
async function until(f, what, ms = 4000) {
  const end = Date.now() + ms;
  for (;;) {
    const v = f();
    if (v) return v;
    if (Date.now() > end) {
      const state = { rows: $$('.message-row').map((r) => r.textContent.slice(0, 20)), badge: $('.session-badge')?.textContent,
        items: $$('.session-item').map((r) => r.className), disabled: $('textarea')?.disabled,
        calls: window.__fakeProgram.calls.map((c) => c.cmd) };
      throw new Error('timed out waiting for ' + what + ': ' + JSON.stringify(state));
    }
    await sleep(25);
  }
}
async function typeInto(el, value) {
  el.value = value;
  el.dispatchEvent(new Event('input', { bubbles: true }));
  await sleep(50);  // the page redraws before the next key, as it does for a person typing
}
function press(el, key, extra = {}) {
  el.dispatchEvent(new KeyboardEvent('keydown', { key, bubbles: true, cancelable: true, ...extra }));
}
// The lines that the text inside `el` takes on screen.
function lineCount(el, start = null, end = null) {
  const r = document.createRange();
  if (start === null) r.selectNodeContents(el);
  else { r.setStart(el, start); r.setEnd(el, end); }
  return new Set([...r.getClientRects()].filter((x) => x.width > 0).map((x) => Math.round(x.bottom))).size;
}
const fake = window.__fakeProgram;
const checks = {};
const check = (name, ok, detail) => { checks[name] = [!!ok, detail === undefined ? null : detail]; };
"""

STEPS = [
    ("01-welcome", r"""
      await until(() => $('.welcome'), 'the welcome panel');
      check('welcome heading', $('.welcome h1').textContent === 'MEVOLT_RAG');
      check('three hints', $$('.hint-box').length === 3);
      check('badge shows 新規会話', $('.session-badge').textContent === '新規会話');
      check('empty list texts', $('.session-empty') && $('.session-empty').textContent.includes('会話履歴がありません'));
      const img = $('.welcome img');
      await until(() => img.complete, 'the icon');
      check('icon loaded under app://', img.naturalWidth > 0, img.src);
      const icons = $$('.sidebar img.icon');
      await until(() => icons.every((i) => i.complete), 'the pictograms');
      check('pictograms loaded', icons.every((i) => i.naturalWidth > 0), icons.map((i) => i.src));
      check('stylesheet applied', getComputedStyle(document.body).overflow === 'hidden');
      check('the page itself breaks no rule of the policy', window.__violations.length === 0, window.__violations);
      return checks;
    """),
    ("02-chat", r"""
      fake.replyTokens = ['## 回答\n\n', 'RAG は **検索拡張生成** です。\n\n',
        '| 種別 | 説明 | 件数 | 文字数 | 増減 |\n|:--|:--|--:|--:|--:|\n',
        '| pdf | 四半期ごとの報告書と議事録、社内向けの手順書をまとめて取り込んだもの | 1,234 | 876 | +15% |\n',
        '| md | 設計メモ | 12 | 98,765 | -3% |\n\n', '```\ncode  block\n```\n\n',
        '- [x] 済み\n- [ ] 未\n\n',
        '<img src="/nope.png" onerror="window.__pwned = 1"><script>window.__pwned = 2</script>',
        '<meta http-equiv="refresh" content="0;url=/refreshed">\n\n',
        'https://example.com/doc\n\n', 'https://example.com/a/very/long/address/' + 'segment-'.repeat(16) + 'end\n\n',
        '<iframe src="/index.html"></iframe><object data="/index.html"></object><embed src="/index.html">\n\n',
        '[guide](guide.md)'];
      const field = $('textarea');
      await typeInto(field, 'RAGとは何ですか？');
      press(field, 'Enter');
      await until(() => $$('.message-row').length === 2 && !$('.cursor') && !field.disabled, 'the reply');
      await sleep(300);
      check('user bubble', $('.message-row.user .bubble-content').textContent === 'RAGとは何ですか？');
      const reply = $('.message-row.assistant .bubble-content');
      check('markdown table', !!reply.querySelector('table td.align-right'));
      // Numbers and headers of a table beside a long text column each stay
      // on one line; the long text and a long address wrap inside the bubble.
      const bubble = reply.closest('.bubble');
      const numbers = [...reply.querySelectorAll('table tr')].flatMap((r) => [...r.cells].filter((c, i) => i !== 1));
      check('table numbers and headers each on one line', numbers.length === 12 && numbers.every((c) => lineCount(c) === 1),
            numbers.filter((c) => lineCount(c) !== 1).map((c) => c.textContent));
      const long = reply.querySelector('table tr:nth-child(1) td:nth-child(2)');
      check('the long text column wraps', lineCount(long) > 1, lineCount(long));
      const inside = (el) => el.getBoundingClientRect().right <= bubble.getBoundingClientRect().right + 0.5;
      check('the table and a long address stay inside the bubble',
            inside(reply.querySelector('table')) && inside(reply.querySelector('a[href*="segment-"]')),
            [reply.querySelector('table').getBoundingClientRect().right, bubble.getBoundingClientRect().right]);
      check('task list disabled', reply.querySelectorAll('input[type=checkbox][disabled]').length === 2);
      check('script in a reply did not run', window.__pwned === undefined, String(window.__pwned));
      check('a meta refresh in a reply did not reload the page', location.pathname === '/index.html' && !!$('.message-row'), location.pathname);
      check('the policy blocked it', window.__violations.some((v) => v.startsWith('script-src')), window.__violations);
      check('badge shows the session id', /^\d{8}_\d{6}$/.test($('.session-badge').textContent));
      check('bubble time', /^\d\d:\d\d$/.test($('.message-row.assistant .bubble-time').textContent));
      const frameLoaded = (f) => { try { return !!f.contentDocument?.querySelector('#app, .app-layout'); } catch { return false; } };
      const frames = [...reply.querySelectorAll('iframe')];
      check('a frame in a reply loads nothing', frames.length === 1 && !frames.some(frameLoaded), frames.map((f) => f.src));
      check('the policy refused the frame, the object and the embed',
            ['frame-src', 'object-src'].every((d) => window.__violations.some((v) => v.startsWith(d))), window.__violations);
      const relative = reply.querySelector('a[href="guide.md"]');
      relative.click();
      await sleep(200);
      check('a relative link leaves the page as it is', location.pathname === '/index.html' && !!$('.app-layout') && !$('.error-view'),
            location.pathname);
      const link = reply.querySelector('a[href^="https://"]');
      link.click();
      await sleep(100);
      check('web link goes to the system browser', fake.callsOf('open_url').length === 1 && location.pathname === '/index.html');
      return checks;
    """),
    ("03-sessions", r"""
      await sleep(1100);  // session ids are made from the local time in whole seconds
      $$('.sidebar-header button')[1].click();  // 新規会話
      await until(() => $$('.session-item').length === 1 && $('.welcome'), 'the saved session');
      check('saved session listed with its title', $('.session-title').textContent === 'RAGとは何ですか？');
      fake.replyTokens = ['二つ目の答え'];
      await typeInto($('textarea'), '二つ目');
      press($('textarea'), 'Enter');
      await until(() => $$('.message-row').length === 2 && !$('textarea').disabled, 'the second reply');
      $('.session-item').click();
      await until(() => $$('.message-row').length === 2 &&
                        $('.message-row.user .bubble-content').textContent === 'RAGとは何ですか？', 'switching');
      check('switched back to the first session', $('.session-item.active') !== null);
      check('the second session was saved on switching', fake.saved.size === 2);
      return checks;
    """),
    ("03b-follow", r"""
      // A second turn in the same session, its pieces arriving every 100 ms;
      // the user turns the wheel up a few notches, then back down.
      const area = $('.messages');
      const before = $$('.message-row').length;
      fake.replyTokens = [];
      let release;
      fake.chatGate = new Promise((r) => (release = r));
      await typeInto($('textarea'), '長い答えをください');
      press($('textarea'), 'Enter');
      await until(() => $('.cursor'), 'the streaming reply');
      const id = $('.session-badge').textContent;
      let n = 0;
      const timer = setInterval(() => fake.emit('stream_token', { session_id: id, token: `行 ${++n}\n\n` }), 100);
      const distance = () => area.scrollHeight - area.scrollTop - area.clientHeight;
      try {
        await until(() => area.scrollHeight - area.clientHeight > 800, 'a reply longer than the view', 20000);
        await sleep(400);
        check('the view follows the reply', distance() < 100, distance());
        const bar = area.offsetWidth - area.clientWidth - parseFloat(getComputedStyle(area).borderLeftWidth) -
                    parseFloat(getComputedStyle(area).borderRightWidth);
        check('the messages area shows its 4 px scroll bar', bar === 4, bar);
        const bottom = area.scrollTop;
        const r = area.getBoundingClientRect();
        const at = `${Math.round(r.left + r.width / 2)} ${Math.round(r.top + r.height / 2)}`;
        document.title = 'wheel up ' + at;  // the test turns the real wheel
        await until(() => document.title === 'wheeled', 'the wheel', 10000);
        await sleep(500);
        const reading = area.scrollTop;
        await sleep(1500);
        check('the wheel moved the view up', reading < bottom, [bottom, reading]);
        check('a user who scrolled up stays there while pieces arrive', area.scrollTop === reading && distance() > 0,
              [reading, area.scrollTop, distance()]);
        document.title = 'wheel down ' + at;
        await until(() => document.title === 'wheeled', 'the wheel', 10000);
        await sleep(1500);
        check('back at the bottom, the view follows again', distance() < 100, distance());
      } finally {
        clearInterval(timer);
        document.title = 'MEVOLT_RAG/UI';
      }
      const shown = n;
      release();
      await until(() => !$('.cursor') && !$('textarea').disabled, 'the end of the turn');
      const rows = $$('.message-row');
      const paragraphs = [...rows[rows.length - 1].querySelectorAll('.bubble-content p')].map((p) => p.textContent);
      check('the second turn of a session shows every piece once', rows.length === before + 2 &&
            paragraphs.length === shown && paragraphs.every((t, i) => t === `行 ${i + 1}`), [rows.length, paragraphs.length, shown]);
      return checks;
    """),
    ("04-ingest", r"""
      $$('.sidebar-header button')[2].click();  // インデックス
      await until(() => $('.ingest-panel'), 'the index panel');
      await typeInto($('#ingest-path'), '/home/user/docs');
      await typeInto($('#ingest-ext'), 'md, .pdf, txt');
      $('.run-btn').click();
      await until(() => $('.result-banner'), 'the result');
      check('result text', $('.result-banner').textContent === '✓ 完了: 3 ファイル / 6 チャンク', $('.result-banner').textContent);
      const banner = getComputedStyle($('.result-banner'));
      check('success banner: green border and text', banner.borderTopColor === 'rgb(39, 174, 96)' && banner.color === 'rgb(46, 204, 113)',
            [banner.borderTopColor, banner.color]);
      check('three bars', $$('.stat-fill').length === 3);
      const w = $$('.stat-fill').map((b) => b.getBoundingClientRect().width);
      const track = $('.stat-bar').getBoundingClientRect().width;
      check('bar of 2 of 6 fills a third', Math.abs(w[0] - track / 3) < 2, [w, track]);
      check('ingest arguments', JSON.stringify(fake.callsOf('ingest')[0]) === JSON.stringify({ path: '/home/user/docs', extensions: ['md', 'pdf', 'txt'] }));
      // A long path picked in the folder picker shows its end; typed into,
      // then left, it shows its end again. A result with large counts keeps
      // each of its words on one line in the narrow sidebar.
      const path = $('#ingest-path');
      const atEnd = () => path.scrollWidth > path.clientWidth && Math.abs(path.scrollLeft - (path.scrollWidth - path.clientWidth)) <= 1;
      fake.dialogPath = '/home/user/ドキュメント/プロジェクト資料/2025年度/四半期報告/report-final.pdf';
      $('.pick-btn[title="フォルダを選択"]').click();
      await until(() => path.value === fake.dialogPath, 'the picked path');
      await sleep(50);
      check('a long picked path shows its end', atEnd(), [path.scrollLeft, path.scrollWidth, path.clientWidth]);
      // Leaving the field scrolls it back to its start in the web view.
      path.focus();
      path.setSelectionRange(0, 0);
      await sleep(50);
      const focused = document.activeElement === path;
      path.blur();
      await sleep(50);
      check('the path field shows its end again once left', focused && atEnd(), [path.scrollLeft, path.scrollWidth, path.clientWidth]);
      fake.ingestResult = { total_chunks: 12345, files_processed: 1234 };
      $('.run-btn').click();
      await until(() => $('.result-banner')?.textContent.includes('1234'), 'the second result');
      fake.ingestResult = null;
      const message = $('.result-banner span:last-child').firstChild;
      const words = [];
      for (const m of message.data.matchAll(/\S+/g)) words.push([m[0], lineCount(message, m.index, m.index + m[0].length)]);
      check('the result banner keeps its words whole', $('.result-banner').textContent === '✓ 完了: 1234 ファイル / 12345 チャンク' &&
            words.every(([, n]) => n === 1), words);
      return checks;
    """),
    ("05-reset-ask", r"""
      $('.reset-btn').click();
      await until(() => $('.reset-confirm'), 'the question');
      check('reset asks first', fake.callsOf('reset_index').length === 0);
      return checks;
    """),
    ("06-reset-done", r"""
      $('.danger-btn').click();
      await until(() => $('.result-banner') && $('.result-banner').textContent.includes('リセット'), 'the reset');
      check('reset result', $('.result-banner').textContent === '✓ インデックスをリセットしました');
      check('reset button disabled on an empty index', $('.reset-btn').disabled);
      return checks;
    """),
    ("07-error", r"""
      fake.chatFailure = 'Failed to call Ollama API: connection refused';
      fake.replyTokens = ['途中'];
      await typeInto($('textarea'), '失敗する質問');
      press($('textarea'), 'Enter');
      await until(() => $('.error-banner'), 'the error banner');
      check('error banner text', $('.error-banner').textContent === '⚠ Failed to send message: Failed to call Ollama API: connection refused');
      check('unfinished reply removed', !$$('.message-row').some((r) => r.textContent.includes('途中')));
      fake.chatFailure = null;
      return checks;
    """),
    ("08-closed-sidebar", r"""
      $$('.sidebar-header button')[0].click();
      await until(() => $('.sidebar.closed'), 'the closed sidebar');
      const width = () => Math.round($('.sidebar').getBoundingClientRect().width);
      try { await until(() => width() === 48, 'the sidebar to close', 2000); } catch {}
      check('closed sidebar is 48 px wide', width() === 48, width());
      check('stored closed', localStorage.getItem('sidebarOpen') === 'false');
      return checks;
    """),
    ("09-dark", r"""
      $('.sidebar.closed button').click();
      // The desktop switched to a dark theme just before this step.
      await until(() => document.documentElement.classList.contains('dark'), 'the dark theme');
      check('follows the desktop theme', true);
      const width = () => Math.round($('.sidebar').getBoundingClientRect().width);
      try { await until(() => width() === 260, 'the sidebar to open', 10000); } catch {}
      check('open sidebar is 260 px wide', width() === 260, width());
      return checks;
    """),
]

# The program's own window size, for the steps that check how replies and the
# index panel read in it; the others run in a wider window.
NARROW = (800, 600)
WIDE = (960, 680)
NARROW_STEPS = {"02-chat", "04-ingest"}

NOT_FOUND = r"""
  await until(() => document.querySelector('.error-view'), 'the error view');
  return { 'unknown path shows 404': [document.querySelector('.error-view h1').textContent === '404', null] };
"""


def fake_program_script():
    with open(os.path.join(HERE, "..", "test", "fake-program.js"), encoding="utf-8") as f:
        src = f.read().replace("export function", "function")
    # The stand-in's own state, shaped like the real program's replies.
    return src + r"""
window.__violations = [];
document.addEventListener('securitypolicyviolation', (e) => {
  window.__violations.push(e.violatedDirective + ' ' + (e.blockedURI || '') + ' ' + (e.sample || ''));
});
window.__fakeProgram = createFakeProgram(window);
window.__fakeProgram.replyTokens = ['こんにちは'];
{
  const base = window.__fakeProgram;
  const post = window.webkit.messageHandlers.quorvel.postMessage;
  window.webkit.messageHandlers.quorvel.postMessage = async (text) => {
    const { cmd } = JSON.parse(text);
    if (cmd === 'ingest' && !base.ingestResult) {
      const reply = JSON.parse(await post(text));
      if (reply.ok) reply.ok = { total_chunks: reply.ok.total_chunks, files_processed: reply.ok.files_processed };
      return JSON.stringify(reply);
    }
    return post(text);
  };
}
"""


class Check:
    def __init__(self, dist, shots):
        self.dist = dist
        self.shots = shots
        self.failures = []
        self.steps = list(STEPS)
        self.violations = []

        ctx = WebKit2.WebContext.new_ephemeral()
        ctx.register_uri_scheme("app", self.serve)
        sm = ctx.get_security_manager()
        sm.register_uri_scheme_as_secure("app")
        sm.register_uri_scheme_as_cors_enabled("app")
        ucm = WebKit2.UserContentManager()
        ucm.add_script(WebKit2.UserScript.new(
            fake_program_script(), WebKit2.UserContentInjectedFrames.TOP_FRAME,
            WebKit2.UserScriptInjectionTime.START, None, None))
        self.view = WebKit2.WebView(web_context=ctx, user_content_manager=ucm)
        self.win = Gtk.Window(title="MEVOLT_RAG/UI")
        self.win.set_default_size(*WIDE)
        self.win.add(self.view)
        self.win.show_all()
        self.view.connect("load-changed", self.on_load)
        self.view.connect("notify::title", self.on_title)
        self.loaded_once = False

    def serve(self, request):
        path = request.get_path().lstrip("/") or "index.html"
        full = os.path.realpath(os.path.join(self.dist, path))
        if not full.startswith(os.path.realpath(self.dist) + os.sep) or not os.path.isfile(full):
            full = os.path.join(self.dist, "index.html")  # the router shows its error view
        with open(full, "rb") as f:
            data = f.read()
        ext = os.path.splitext(full)[1]
        mime = TYPES.get(ext) or mimetypes.guess_type(full)[0] or "application/octet-stream"
        stream = Gio.MemoryInputStream.new_from_bytes(GLib.Bytes.new(data))
        response = WebKit2.URISchemeResponse.new(stream, len(data))
        if mime.startswith("text/"):
            mime += "; charset=utf-8"
        response.set_content_type(mime)
        headers = Soup.MessageHeaders.new(Soup.MessageHeadersType.RESPONSE)
        headers.append("Content-Security-Policy", CSP)
        # With nosniff, WebKit checks the type in these headers, not the one set
        # above: without it every stylesheet is refused.
        headers.append("X-Content-Type-Options", "nosniff")
        headers.append("Content-Type", mime)
        response.set_http_headers(headers)
        request.finish_with_response(response)

    def on_load(self, _view, event):
        if event != WebKit2.LoadEvent.FINISHED:
            return
        if not self.loaded_once:
            self.loaded_once = True
            GLib.timeout_add(300, self.next_step)

    def on_title(self, view, _param):
        # A step asks for the real mouse wheel: "wheel up X Y" or "wheel down
        # X Y" at that point of the page; "wheeled" tells it that it is done.
        words = (view.get_title() or "").split()
        if len(words) != 4 or words[0] != "wheel":
            return
        ox, oy = self.view.get_window().get_origin()[1:]
        x, y = ox + int(words[2]), oy + int(words[3])
        button = "4" if words[1] == "up" else "5"
        notches = "3" if words[1] == "up" else "40"
        # Run beside the main loop, which hands the wheel events to the web view.
        proc = subprocess.Popen(["xdotool", "mousemove", str(x), str(y), "click", "--repeat", notches,
                                 "--delay", "80", button])
        GLib.child_watch_add(GLib.PRIORITY_DEFAULT, proc.pid, lambda *_: GLib.timeout_add(
            300, lambda: self.run_js("document.title = 'wheeled'; return {};", lambda *_: None) and False))

    def run_js(self, body, done):
        def finished(view, res):
            try:
                value = view.call_async_javascript_function_finish(res)
                done(json.loads(value.to_json(0) or "null"), None)
            except GLib.Error as e:
                done(None, e.message)
        script = PRELUDE + "\n" + body
        self.view.call_async_javascript_function(script, -1, None, None, None, None, finished)

    def snapshot(self, name, then):
        def finished(view, res):
            try:
                surface = view.get_snapshot_finish(res)
                surface.write_to_png(os.path.join(self.shots, name + ".png"))
            except GLib.Error as e:
                self.failures.append(f"{name}: screenshot failed: {e.message}")
            then()
        self.view.get_snapshot(WebKit2.SnapshotRegion.VISIBLE, WebKit2.SnapshotOptions.NONE, None, finished)

    def record(self, name, result, error):
        if error:
            self.failures.append(f"{name}: {error}")
            return
        for check, (ok, detail) in (result or {}).items():
            status = "ok  " if ok else "FAIL"
            print(f"{status} {name}: {check}" + ("" if ok or detail is None else f" ({detail})"))
            if not ok:
                self.failures.append(f"{name}: {check}: {detail}")

    def next_step(self):
        if not self.steps:
            self.view.load_uri("app://localhost/no/such/page")
            GLib.timeout_add(800, self.not_found)
            return False
        name, body = self.steps.pop(0)
        if name == "09-dark":
            Gtk.Settings.get_default().set_property("gtk-application-prefer-dark-theme", True)

        def done(result, error):
            self.record(name, result, error)
            GLib.timeout_add(250, lambda: self.snapshot(name, lambda: GLib.idle_add(self.next_step)) and False)
        w, h = NARROW if name in NARROW_STEPS else WIDE
        self.win.resize(w, h)
        self.run_js(f"await until(() => innerWidth === {w} && innerHeight === {h}, 'the window size');\n" + body, done)
        return False

    def not_found(self):
        Gtk.Settings.get_default().set_property("gtk-application-prefer-dark-theme", False)
        def done(result, error):
            self.record("10-not-found", result, error)
            self.snapshot("10-not-found", Gtk.main_quit)
        self.run_js(NOT_FOUND, done)
        return False


def main():
    dist, shots = sys.argv[1], sys.argv[2]
    os.makedirs(shots, exist_ok=True)
    check = Check(dist, shots)
    check.view.load_uri("app://localhost/index.html")
    GLib.timeout_add_seconds(240, lambda: (check.failures.append("timed out"), Gtk.main_quit()))
    Gtk.main()
    for f in check.failures:
        print("FAIL", f)
    print(f"{sum(1 for _ in check.failures)} failed; screenshots in {shots}")
    sys.exit(1 if check.failures else 0)


if __name__ == "__main__":
    main()
