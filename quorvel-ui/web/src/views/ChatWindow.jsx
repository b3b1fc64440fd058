// The chat view: toolbar with the session id and the RAG switch, the
// messages (or the welcome panel) with the error banner, and the input.
import { useEffect, useRef, useState } from 'preact/hooks';
import { sendMessage } from '../flows.js';
import { activeSession, errorMessage, isLoading, messages, useRag } from '../stores.js';
import { Icon } from './IconButton.jsx';
import { MessageBubble } from './MessageBubble.jsx';

const FOLLOW_DISTANCE_PX = 100;
// How long a smooth scroll to the newest message may still be under way.
const OWN_SCROLL_MS = 1000;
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

export function ChatWindow() {
  const [input, setInput] = useState('');
  const follow = useRef(true);
  const lastTop = useRef(0); // the messages area's scroll offset at its last scroll
  const ownScrollUntil = useRef(0); // our smooth scroll may run until then
  const anchor = useRef(null);
  const field = useRef(null);
  const loading = isLoading.value;
  const items = messages.value;

  useEffect(() => {
    field.current?.focus();
  }, []);

  // After every redraw: keep the newest message in view while following.
  useEffect(() => {
    if (follow.current && anchor.current?.scrollIntoView) {
      anchor.current.scrollIntoView({ behavior: 'smooth' });
      ownScrollUntil.current = Date.now() + OWN_SCROLL_MS;
    }
  });

  // The user scrolls up to read: following stops until the user is back near
  // the bottom. A smooth scroll of ours still under way would carry the view
  // back down (and its scrolls near the bottom would switch following on
  // again), so it is stopped where the view stands.
  const stopFollowing = (el) => {
    if (!follow.current) return;
    follow.current = false;
    if (Date.now() < ownScrollUntil.current) {
      ownScrollUntil.current = 0;
      el.scrollTo?.({ top: el.scrollTop, behavior: 'instant' });
    }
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
    if (movedUp && distance > 1) stopFollowing(el);
    else if (distance < FOLLOW_DISTANCE_PX) follow.current = true;
  };

  // The wheel says so before the view moves.
  const onWheel = (e) => {
    if (e.deltaY < 0 && e.currentTarget.scrollTop > 0) stopFollowing(e.currentTarget);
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
      <div class="messages" onScroll={onScroll} onWheel={onWheel}>
        {items.length === 0 ? (
          <Welcome />
        ) : (
          items.map((m, i) => (
            <MessageBubble key={i} role={m.role} content={m.content} createdAt={m.created_at} streaming={m.streaming} />
          ))
        )}
        {errorMessage.value !== '' && <div class="error-banner">⚠ {errorMessage.value}</div>}
        <div class="anchor" ref={anchor} />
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
