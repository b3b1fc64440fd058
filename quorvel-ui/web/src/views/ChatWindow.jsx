// The chat view: toolbar with the session id and the RAG switch, the
// messages (or the welcome panel) with the error banner, and the input.
import { useEffect, useRef, useState } from 'preact/hooks';
import { nextFrame, sendMessage } from '../flows.js';
import { activeSession, errorMessage, isLoading, messages, useRag } from '../stores.js';
import { Icon } from './IconButton.jsx';
import { MessageBubble } from './MessageBubble.jsx';

const FOLLOW_DISTANCE_PX = 100;
// Keys that move a scrolling area up (Shift+Space as well).
const UP_KEYS = new Set(['ArrowUp', 'PageUp', 'Home']);
const INPUT_MIN_PX = 24;
const INPUT_MAX_PX = 160;

const HINTS = [
  '左のサイドバーから過去の会話を選択できます',
  'RAGをONにすると、インデックスされたドキュメントを参照して回答します',
  'インデックス構築はサイドバー下部の設定から行えます',
];

function Welcome() {
  return (
    <div class="welcome">
      <img class="welcome-icon" src="/img/icon.png" alt="🤖" />
      <h1>MEVOLT_RAG</h1>
      <p class="welcome-sub">MEVOLT + RAGエンジン</p>
      <div class="welcome-hints">
        {HINTS.map((h) => (
          <div class="hint-box" key={h}>
            {h}
          </div>
        ))}
      </div>
    </div>
  );
}

function fitHeight(el) {
  el.style.height = 'auto';
  el.style.height = Math.max(INPUT_MIN_PX, Math.min(el.scrollHeight, INPUT_MAX_PX)) + 'px';
}

// Our smooth scroll to the newest message takes this share of the way left
// in each 1/60 s (about a third of a second in all).
const GLIDE_SHARE = 0.25;
const FRAME_MS = 1000 / 60;

export function ChatWindow() {
  const [input, setInput] = useState('');
  const follow = useRef(true);
  const lastTop = useRef(0); // the messages area's scroll offset at its last scroll
  const glide = useRef(null); // our smooth scroll under way: {cancel, top, at}
  const area = useRef(null);
  const scrollbarHeld = useRef(false);
  const field = useRef(null);
  const loading = isLoading.value;
  const items = messages.value;

  useEffect(() => {
    field.current?.focus();
  }, []);

  // Our smooth scroll is made of instant steps, one per display frame, so
  // that it can end without a scroll of its own: stopping it never stops a
  // scroll of the user's (keys and the wheel scroll smoothly as well). It
  // gives up as soon as the view stands anywhere but where its last step left
  // it: something else moves the view, and that wins.
  const stopGlide = () => {
    glide.current?.cancel();
    glide.current = null;
  };
  const glideToBottom = (el) => {
    if (glide.current) return; // the one under way aims at the new bottom
    const g = { cancel: () => {}, top: el.scrollTop, at: performance.now() };
    const step = () => {
      if (glide.current !== g) return;
      const left = el.scrollHeight - el.clientHeight - el.scrollTop;
      if (Math.abs(el.scrollTop - g.top) > 1 || left < 1) {
        glide.current = null;
        return;
      }
      const now = performance.now();
      const frames = Math.min(3, Math.max(1, (now - g.at) / FRAME_MS)); // a late step catches up a little
      const share = 1 - Math.pow(1 - GLIDE_SHARE, frames);
      g.at = now;
      el.scrollTo({ top: el.scrollTop + Math.max(1, Math.ceil(left * share)), behavior: 'instant' });
      g.top = el.scrollTop;
      g.cancel = nextFrame(step);
    };
    glide.current = g;
    g.cancel = nextFrame(step);
  };
  useEffect(() => stopGlide, []);

  // After every redraw: keep the newest message (the bottom of the messages
  // area, where its anchor stands) in view while following.
  useEffect(() => {
    if (follow.current && area.current) glideToBottom(area.current);
  });

  // The user scrolls up to read: following stops until the user is back near
  // the bottom, and our smooth scroll stops where it stands. The wheel, the
  // keys and a press on the scroll bar say so before the view moves; any
  // other move up is seen when it has happened.
  const stopFollowing = () => {
    follow.current = false;
    stopGlide();
  };

  // Keys scroll the messages area from wherever the focus is, unless it is
  // in a text field; at the top they move nothing.
  useEffect(() => {
    const onKeyDown = (e) => {
      const t = e.target;
      if (!area.current || area.current.scrollTop <= 0 || e.defaultPrevented) return;
      if (t?.isContentEditable || ['INPUT', 'TEXTAREA', 'SELECT'].includes(t?.tagName)) return;
      if (UP_KEYS.has(e.key) || (e.key === ' ' && e.shiftKey)) stopFollowing();
    };
    // A press on the scroll bar: the view is the user's until the release,
    // which follows again when it leaves the view near the bottom.
    const onPointerUp = () => {
      const el = area.current;
      if (!scrollbarHeld.current || !el) return;
      scrollbarHeld.current = false;
      if (el.scrollHeight - el.scrollTop - el.clientHeight < FOLLOW_DISTANCE_PX) follow.current = true;
    };
    document.addEventListener('keydown', onKeyDown);
    document.addEventListener('pointerup', onPointerUp);
    return () => {
      document.removeEventListener('keydown', onKeyDown);
      document.removeEventListener('pointerup', onPointerUp);
    };
  }, []);

  const onPointerDown = (e) => {
    const el = e.currentTarget;
    if (e.target !== el || e.offsetX < el.clientWidth) return;
    scrollbarHeld.current = true;
    stopFollowing();
  };

  // Near the bottom (below 100 px) follows, except right after a move up:
  // only the user moves the view up, apart from the browser pulling it back
  // to the very bottom when the content shrinks. A move down, or none, never
  // stops following: the event of our own smooth scroll can arrive after a
  // piece has already made the content 100 px or more longer.
  const onScroll = (e) => {
    const el = e.currentTarget;
    const top = el.scrollTop;
    const distance = el.scrollHeight - top - el.clientHeight;
    const movedUp = top < lastTop.current - 0.5;
    lastTop.current = top;
    if (movedUp && distance > 1) stopFollowing();
    else if (distance < FOLLOW_DISTANCE_PX && !scrollbarHeld.current) follow.current = true;
  };

  // The wheel says so before the view moves.
  const onWheel = (e) => {
    if (e.deltaY < 0 && e.currentTarget.scrollTop > 0) stopFollowing();
  };

  const send = async () => {
    // The field itself holds what was typed, also before the next redraw.
    const text = (field.current ? field.current.value : input).trim();
    if (!text || isLoading.value) return;
    setInput('');
    if (field.current) {
      field.current.value = '';
      field.current.style.height = 'auto';
    }
    follow.current = true;
    await sendMessage(text);
    field.current?.focus();
  };

  return (
    <div class="chat-window">
      <div class="toolbar">
        <div class="session-badge">
          {activeSession.value === null ? <span class="faded">新規会話</span> : activeSession.value}
        </div>
        <label class="rag-toggle">
          <input
            type="checkbox"
            checked={useRag.value}
            disabled={loading}
            onChange={(e) => {
              useRag.value = e.currentTarget.checked;
            }}
          />
          <span>RAG</span>
        </label>
      </div>
      <div class="messages" ref={area} onScroll={onScroll} onWheel={onWheel} onPointerDown={onPointerDown}>
        {items.length === 0 ? (
          <Welcome />
        ) : (
          items.map((m, i) => (
            <MessageBubble key={i} role={m.role} content={m.content} createdAt={m.created_at} streaming={m.streaming} />
          ))
        )}
        {errorMessage.value !== '' && <div class="error-banner">⚠ {errorMessage.value}</div>}
        <div class="anchor" />
      </div>
      <div class="input-area">
        <div class="input-box">
          <textarea
            ref={field}
            rows={1}
            value={input}
            disabled={loading}
            placeholder={loading ? '応答を待っています...' : 'メッセージを入力（Enter で送信、Shift+Enter で改行）'}
            onInput={(e) => {
              setInput(e.currentTarget.value);
              fitHeight(e.currentTarget);
            }}
            onKeyDown={(e) => {
              if (e.key === 'Enter' && !e.shiftKey && !e.isComposing) {
                e.preventDefault();
                send();
              }
            }}
          />
          <button type="button" class="send-btn" title="送信" disabled={loading || input.trim() === ''} onClick={send}>
            {loading ? <span class="spinner">⟳</span> : <Icon name="send" alt="▶" />}
          </button>
        </div>
      </div>
    </div>
  );
}
