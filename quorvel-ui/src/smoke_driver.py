#!/usr/bin/python3
"""Drives the real quorvel window for app_test (run it under xvfb-run -a).

usage: smoke_driver.py QUORVEL_BINARY WORK_DIR [menu|close|notray|quit|sigkill|sigterm|ingest]

Starts a window manager (openbox) and an XEmbed tray (trayer), starts the
program through WebKitWebDriver (--automation), calls `chat` through the
page's bridge, then either (menu) minimises the window, brings it back with
a double click on the tray icon and quits with the tray menu's "終了", or
(close) closes the window through the window manager (Alt+F4), or (notray:
no tray host at all) minimises the window, which must stay minimised rather
than hidden, and ends the WebDriver session, which closes it. The last three
modes skip the shell checks after the chat: (quit) quits with "終了" at once,
(sigkill) kills the program with SIGKILL, (sigterm) removes the chat's
history files from HISTORY_DIR, then sends END_SIGNAL (SIGTERM unless set).
(ingest: no tray, no chat) opens the saved conversation "Long", starts an
ingest of INGEST_PATH from the index panel and, once its chunks are being
stored, uses the page as a person would (see use_page_during_ingest), then
waits for the ingest to end and closes the window.
With INDEX_HELD (the index's path), another process holds the index locked
for 3 s from just before the program starts, and the page's first requests
are made while the program still waits for it.
Prints one JSON object with what it saw; the C++ test checks it. RAG_CONFIG
(and HISTORY_DIR, END_SIGNAL, INGEST_PATH, INDEX_HELD) come from the caller.
"""
import glob
import json
import os
import select
import signal
import socket
import subprocess
import sys
import time
import urllib.error
import urllib.request

APP, WORK = sys.argv[1], sys.argv[2]
MODE = sys.argv[3] if len(sys.argv) > 3 else "menu"
# The modes that check the shell's own operations, links and tray clicks.
FULL = MODE in ("menu", "close", "notray")
report = {"steps": []}
procs = []
# While this file exists, the program's ingest holds its inserts between two
# runs (--hold-storing): the ingest mode acts while the index is half stored.
HOLD_STORING = os.path.join(WORK, "hold-storing")


def step(name, **data):
    report["steps"].append(name)
    report.update(data)


def start(argv):
    p = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    procs.append(p)
    return p


def hold_index(db_path, seconds=3):
    """Another process holds the index locked for `seconds` (the program's
    store waits up to 5 s for it), from the moment this returns."""
    code = ("import sqlite3, sys, time\n"
            "c = sqlite3.connect(sys.argv[1], isolation_level=None)\n"
            "c.execute('PRAGMA locking_mode=EXCLUSIVE')\n"
            "c.execute('BEGIN EXCLUSIVE')\n"
            "print('held', flush=True)\n"
            "time.sleep(float(sys.argv[2]))\n"
            "print('releasing', flush=True)\n"
            "c.execute('COMMIT')\n")
    p = subprocess.Popen(["/usr/bin/python3", "-c", code, db_path, str(seconds)], stdout=subprocess.PIPE, text=True)
    procs.append(p)
    if p.stdout.readline().strip() != "held":
        raise RuntimeError("the index could not be locked")
    return p


def sh(*argv):
    return subprocess.run(argv, capture_output=True, text=True, timeout=30)


def wait_for(fn, timeout=20.0, every=0.1):
    end = time.time() + timeout
    while time.time() < end:
        v = fn()
        if v:
            return v
        time.sleep(every)
    return None


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def geometry(wid):
    g = sh("xdotool", "getwindowgeometry", "--shell", wid)
    vals = dict(line.split("=", 1) for line in g.stdout.split() if "=" in line)
    return tuple(int(vals.get(k, "0")) for k in ("X", "Y", "WIDTH", "HEIGHT"))


def main_window():
    # The tray icon's own window carries the same name; the main window is the big one.
    r = sh("xdotool", "search", "--name", "^MEVOLT_RAG/UI$")
    for wid in r.stdout.split():
        if geometry(wid)[2] >= 200:
            return wid
    return None


def is_viewable(wid):
    return "IsViewable" in sh("xwininfo", "-id", wid).stdout


def tray_geometry():
    # trayer's panel window, holding the icons.
    r = sh("xdotool", "search", "--classname", "^panel$")
    for wid in r.stdout.split():
        x, y, w, h = geometry(wid)
        if w >= 8 and h >= 8:
            return x, y, w, h
    return None


PROBE_JS = """const done = arguments[arguments.length - 1];
(async () => {
  const index = await fetch('/index.html');
  const missing = await fetch('/no/such/file');
  window.__inlineRan = false;
  const s = document.createElement('script');
  s.textContent = 'window.__inlineRan = true;';
  document.body.appendChild(s);
  done({csp: index.headers.get('Content-Security-Policy'), missing_status: missing.status,
        inline_ran: window.__inlineRan});
})().catch(e => done({error: String(e)}));"""

META_REFRESH_JS = """const done = arguments[arguments.length - 1];
const d = document.createElement('div');
d.innerHTML = '<meta http-equiv="refresh" content="0;url=' + arguments[0] + '">';
document.body.appendChild(d);
setTimeout(() => { d.remove(); done(null); }, 1000);"""


def main():
    start(["openbox"])
    time.sleep(0.5)
    if MODE not in ("notray", "ingest"):
        start(["trayer", "--edge", "top", "--align", "left", "--widthtype", "request", "--height", "32",
               "--SetDockType", "true", "--expand", "false", "--transparent", "false"])

    # The driver starts a wrapper so that the program's id and exit code are kept.
    exit_file = os.path.join(WORK, "exit_code")
    pid_file = os.path.join(WORK, "pid")
    wrapper = os.path.join(WORK, "quorvel-wrapper.sh")
    with open(wrapper, "w") as f:
        f.write('#!/bin/sh\n"%s" "$@" 2>"%s" &\necho $! > "%s"\nwait $!\necho $? > "%s"\n'
                % (APP, os.path.join(WORK, "stderr.txt"), pid_file, exit_file))
    os.chmod(wrapper, 0o755)

    port = free_port()
    start(["WebKitWebDriver", "--port=%d" % port])
    base = "http://127.0.0.1:%d" % port

    def req(method, path, body=None, timeout=120):
        data = json.dumps(body).encode() if body is not None else None
        r = urllib.request.Request(base + path, data=data, method=method,
                                   headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(r, timeout=timeout) as resp:
            return json.loads(resp.read())

    def ready():
        try:
            return req("GET", "/status", timeout=2)
        except Exception:
            return None

    if not wait_for(ready):
        raise RuntimeError("WebKitWebDriver did not start")
    answers = os.path.join(WORK, "dialog_answers.json")
    with open(answers, "w") as f:
        json.dump(["/picked/folder", None, True], f)
    opened = os.path.join(WORK, "opened_urls.txt")
    caps = {"capabilities": {"alwaysMatch": {"webkitgtk:browserOptions": {
        "binary": wrapper,
        "args": ["--automation", "--dialog-answers=" + answers, "--opened-urls=" + opened,
                 "--hold-storing=" + HOLD_STORING]}}}}
    holder = None
    if os.environ.get("INDEX_HELD"):
        holder = hold_index(os.environ["INDEX_HELD"])
    sid = req("POST", "/session", caps)["value"]["sessionId"]
    step("session", title=req("GET", "/session/%s/title" % sid)["value"],
         url=req("GET", "/session/%s/url" % sid)["value"])
    script = """const done = arguments[arguments.length - 1];
const events = [];
window.__quorvelEvent = (name, payload) => events.push([name, payload]);
window.webkit.messageHandlers.quorvel
  .postMessage(JSON.stringify({cmd: arguments[0], args: arguments[1]}))
  .then(r => done({reply: r, events: events}), e => done({rejected: String(e)}));"""

    def ask_startup():
        return {cmd: req("POST", "/session/%s/execute/async" % sid, {"script": script, "args": [cmd, {}]})["value"]["reply"]
                for cmd in ["index_stats", "list_sessions"]}

    startup = None
    if holder:
        # The state waits for the index: the page is there, its window not yet.
        win = main_window()
        report["hidden_while_state_built"] = win is None or not is_viewable(win)
        # Not released yet after that look: the state was not built during it.
        report["asked_while_index_held"] = not select.select([holder.stdout], [], [], 0)[0]
        startup = ask_startup()
    # The window shows once the state is built and the page has loaded: on a
    # loaded machine of two cores, with the other window tests starting their
    # own web views, that can take well over 20 s.
    win = wait_for(main_window, timeout=90)
    if not win or not wait_for(lambda: is_viewable(win), timeout=30):
        raise RuntimeError("the window is not visible")
    step("window")
    if startup is None:
        startup = ask_startup()
    step("startup", startup=startup)
    if MODE == "ingest":
        use_page_during_ingest(req, sid, win, json.loads(startup["index_stats"])["ok"]["total_chunks"])
        req("DELETE", "/session/%s" % sid)
        finish(exit_file)
        return
    chat = req("POST", "/session/%s/execute/async" % sid,
               {"script": script, "args": ["chat", {"sessionId": "20250101_120000", "message": "hello",
                                                    "useRag": True}]})["value"]
    step("chat", chat=chat)
    if not FULL:
        end_without_shell_checks(pid_file)
        finish(exit_file)
        return
    unknown = req("POST", "/session/%s/execute/async" % sid,
                  {"script": script, "args": ["Chat", {}]})["value"]
    step("unknown", unknown=unknown)
    shell_ops = []
    for cmd, args in [("dialog_open", {"directory": True, "title": "t"}), ("dialog_open", {"directory": False}),
                      ("dialog_ask", {"message": "sure?"}), ("dialog_ask", {"message": "again?"}),
                      ("open_url", {"url": "https://example.com/a b"}), ("open_url", {"url": "file:///etc/passwd"})]:
        shell_ops.append(req("POST", "/session/%s/execute/async" % sid,
                             {"script": script, "args": [cmd, args]})["value"]["reply"])
    with open(opened) as f:
        step("shell_ops", shell_ops=shell_ops, opened_urls=f.read())

    # Rendered content that asks to go elsewhere (a meta refresh, which no
    # content-security policy stops) stays in the app and opens nothing; the
    # policy arrives as a response header and blocks inline scripts.
    probe = req("POST", "/session/%s/execute/async" % sid, {"script": PROBE_JS, "args": []})["value"]
    for target in ["https://example.com/refreshed", "about:blank"]:
        req("POST", "/session/%s/execute/async" % sid, {"script": META_REFRESH_JS, "args": [target]})
        probe["url_after_" + target] = req("GET", "/session/%s/url" % sid)["value"]
    with open(opened) as f:
        probe["opened_urls"] = f.read()
    step("probe", probe=probe)

    tray = wait_for(tray_geometry, timeout=2 if MODE == "notray" else 20)
    report["tray_embedded"] = bool(tray)
    if MODE == "notray":
        sh("xdotool", "windowminimize", win)
        time.sleep(1.0)
        # Iconic: minimised by the window manager; no WM_STATE: hidden by us.
        report["wm_state_after_minimise"] = sh("xprop", "-id", win, "WM_STATE").stdout
        req("DELETE", "/session/%s" % sid)
    elif MODE == "close":
        sh("xdotool", "windowactivate", "--sync", win)
        sh("xdotool", "key", "--clearmodifiers", "alt+F4")
    elif tray:
        x, y, w, h = tray
        icon_x, icon_y = x + min(w, h) // 2, y + h // 2
        sh("xdotool", "windowminimize", win)
        report["hidden_after_minimise"] = bool(wait_for(lambda: not is_viewable(win), timeout=5))
        sh("xdotool", "mousemove", str(icon_x), str(icon_y), "click", "1")
        time.sleep(0.6)
        sh("xdotool", "mousemove", str(icon_x), str(icon_y), "click", "3")
        time.sleep(0.4)
        sh("xdotool", "key", "Escape")
        time.sleep(0.4)
        report["shown_after_single_clicks"] = is_viewable(win)
        sh("xdotool", "mousemove", str(icon_x), str(icon_y), "click", "--repeat", "2", "--delay", "60", "1")
        report["shown_after_double_click"] = bool(wait_for(lambda: is_viewable(win), timeout=5))
        step("tray")
        quit_from_tray_menu(tray)
    finish(exit_file)


# Installed before the ingest starts: keeps the ingest's answer, how long the
# other commands took to be answered (the window's thread runs them), in all
# and once index_stats showed more than arguments[0] chunks (the store
# filling), the wheel events and the longest gap between display frames.
INGEST_PROBE_JS = """const earlier = arguments[0];
const p = window.__ingestProbe = {ingestAnswer: null, answers: 0, longestAnswerMs: 0,
  longestAnswerCmd: null, longestWhileStoringMs: 0, storing: false, wheels: 0, longestFrameMs: 0};
const handler = window.webkit.messageHandlers.quorvel;
const post = handler.postMessage.bind(handler);
handler.postMessage = (text) => {
  const cmd = JSON.parse(text).cmd;
  const asked = performance.now();
  const answer = post(text);
  answer.then((reply) => {
    if (cmd === 'ingest') {
      p.ingestAnswer = reply;
      return;
    }
    const ms = performance.now() - asked;
    if (cmd === 'index_stats' && (JSON.parse(reply).ok?.total_chunks ?? 0) > earlier) p.storing = true;
    if (p.storing && p.ingestAnswer === null) p.longestWhileStoringMs = Math.max(p.longestWhileStoringMs, ms);
    p.answers++;
    if (ms > p.longestAnswerMs) { p.longestAnswerMs = ms; p.longestAnswerCmd = cmd; }
  }, () => {});
  return answer;
};
document.addEventListener('wheel', () => { p.wheels++; }, {capture: true, passive: true});
let last = 0;
const frame = (t) => {
  if (last) p.longestFrameMs = Math.max(p.longestFrameMs, t - last);
  last = t;
  if (p.ingestAnswer === null) requestAnimationFrame(frame);
};
requestAnimationFrame(frame);
return true;"""

# The centre of the first element that matches, in the window's coordinates
# (the web view fills the window).
CENTRE_JS = """const e = [...document.querySelectorAll(arguments[0])]
  .find(e => arguments[1] === null || e.textContent.includes(arguments[1]));
if (!e) return null;
const r = e.getBoundingClientRect();
return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)];"""

BRIDGE_JS = """const done = arguments[arguments.length - 1];
window.webkit.messageHandlers.quorvel.postMessage(JSON.stringify({cmd: arguments[0], args: arguments[1]}))
  .then(r => done(JSON.parse(r)), e => done({err: String(e)}));"""

VIEW_JS = """const m = document.querySelector('.messages');
const p = window.__ingestProbe;
const text = (css) => { const e = document.querySelector(css); return e ? e.textContent : null; };
return {ingest_answered: p.ingestAnswer !== null, wheels: p.wheels,
  rows: document.querySelectorAll('.message-row').length, badge: text('.session-badge'),
  sessions: document.querySelectorAll('.session-item').length,
  scroll_top: m ? m.scrollTop : null, at_bottom: m ? m.scrollTop + m.clientHeight >= m.scrollHeight - 2 : false,
  panel_count: text('.stats-number'), run_button: text('.run-btn')};"""


def use_page_during_ingest(req, sid, win, earlier):
    """Opens the saved conversation "Long", then starts an ingest of
    INGEST_PATH from the index panel, its inserts held after their first run
    (HOLD_STORING). As soon as chunks are stored, with the real pointer
    through X: turns the mouse wheel over the messages, clicks the panel's
    button (the session list comes, through load_history), and clicks it
    again (the index panel comes back with a new index_stats). Records what
    the page showed after each: the ingest is still running then, however
    fast the machine, since its inserts wait for the hold. Then lets the
    inserts go on and waits for the ingest's answer and the panel's final
    count."""
    def execute(script, *args):
        return req("POST", "/session/%s/execute/sync" % sid, {"script": script, "args": list(args)})["value"]

    def view():
        return execute(VIEW_JS)

    def until(what, test, timeout=30):
        v = wait_for(lambda: test(view()), timeout=timeout, every=0.02)
        if not v:
            raise RuntimeError("timed out waiting for %s: %s" % (what, json.dumps(view())))
        return view()

    def pointer(css, text=None):
        centre = wait_for(lambda: execute(CENTRE_JS, css, text))
        if not centre:
            raise RuntimeError("nothing at " + css)
        return ["mousemove", "--window", win, str(centre[0]), str(centre[1])]

    def click(css, text=None):
        sh("xdotool", *pointer(css, text), "click", "1")

    def indexed():
        return req("POST", "/session/%s/execute/async" % sid,
                   {"script": BRIDGE_JS, "args": ["index_stats", {}]})["value"]["ok"]["total_chunks"]

    execute(INGEST_PROBE_JS, earlier)
    open(HOLD_STORING, "w").close()
    began = time.time()
    click(".session-item .session-title", "Long")
    v = until("the conversation", lambda v: v["rows"] > 0 and v["at_bottom"] and v["scroll_top"] > 0)
    before = {"rows": v["rows"], "badge": v["badge"], "scroll_top": v["scroll_top"]}

    panel_button = '.sidebar-header button[title="インデックス"]'
    def find(css):
        # WebDriver answers 404 (no such element) until the page has drawn it.
        try:
            return req("POST", "/session/%s/element" % sid, {"using": "css selector", "value": css})["value"]
        except urllib.error.HTTPError as e:
            if e.code == 404:
                return None
            raise

    click(panel_button)
    field = wait_for(lambda: find("#ingest-path"))
    req("POST", "/session/%s/element/%s/value" % (sid, list(field.values())[0]), {"text": os.environ["INGEST_PATH"]})
    click(".run-btn")
    until("the ingest to start", lambda v: "処理中" in (v["run_button"] or ""))
    storing = wait_for(lambda: (lambda n: n if n > earlier else None)(indexed()), timeout=120, every=0.02)
    during = {"count_when_storing": storing}

    # Three notches of the wheel up over the messages, then the two clicks.
    sh("xdotool", *pointer(".messages"), "click", "--repeat", "3", "--delay", "30", "4")
    click(panel_button)
    v = until("the session list", lambda v: v["sessions"] > 0)
    during.update(sessions=v["sessions"])
    click(panel_button)
    v = until("the panel's count", lambda v: v["panel_count"] is not None and int(v["panel_count"]) > earlier)
    during.update(panel_count=int(v["panel_count"]), run_button=v["run_button"], wheel_events=v["wheels"],
                  scroll_top_after=v["scroll_top"], ingest_answered=v["ingest_answered"])
    report["conversation"] = before
    report["during"] = during
    os.remove(HOLD_STORING)

    until("the ingest's answer", lambda v: v["ingest_answered"], timeout=120)
    probe = execute("return window.__ingestProbe;")
    stored = json.loads(probe["ingestAnswer"]).get("ok", {}).get("total_chunks", 0)
    v = until("the panel's final count",
              lambda v: v["panel_count"] == str(earlier + stored) and "処理中" not in v["run_button"])
    # For information only: the test asserts nothing about durations.
    report["ingest"] = {"reply": probe["ingestAnswer"], "panel_count": int(v["panel_count"]),
                        "seconds": round(time.time() - began, 2), "answers": probe["answers"],
                        "longest_answer_ms": round(probe["longestAnswerMs"], 1),
                        "longest_answer_cmd": probe["longestAnswerCmd"],
                        "longest_answer_while_storing_ms": round(probe["longestWhileStoringMs"], 1),
                        "longest_frame_ms": round(probe["longestFrameMs"], 1)}


def quit_from_tray_menu(tray):
    # Open the icon's menu and choose its last item ("終了").
    x, y, w, h = tray
    sh("xdotool", "mousemove", str(x + min(w, h) // 2), str(y + h // 2), "click", "3")
    time.sleep(0.8)
    sh("xdotool", "key", "Up")
    time.sleep(0.2)
    sh("xdotool", "key", "Return")


def end_without_shell_checks(pid_file):
    pid = int(open(pid_file).read().strip())
    if MODE == "quit":
        tray = wait_for(tray_geometry)
        report["tray_embedded"] = bool(tray)
        if tray:
            quit_from_tray_menu(tray)
    elif MODE == "sigterm":
        removed = sorted(glob.glob(os.path.join(os.environ["HISTORY_DIR"], "20250101_120000_*.json")))
        for path in removed:
            os.remove(path)
        report["removed"] = [os.path.basename(p) for p in removed]
        os.kill(pid, getattr(signal, os.environ.get("END_SIGNAL", "SIGTERM")))
    elif MODE == "sigkill":
        os.kill(pid, signal.SIGKILL)


def finish(exit_file):
    code = wait_for(lambda: open(exit_file).read().strip() if os.path.exists(exit_file) else None, timeout=20)
    report["exit_code"] = int(code) if code else None
    with open(os.path.join(WORK, "stderr.txt")) as f:
        report["stderr"] = f.read()


try:
    main()
except Exception as e:  # reported to the test, which fails with it
    report["error"] = repr(e)
finally:
    for p in reversed(procs):
        p.terminate()
    for p in procs:
        try:
            p.wait(timeout=5)
        except Exception:
            p.kill()
    print(json.dumps(report))
