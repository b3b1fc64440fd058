// The page's exchanges with the program, shared by the views. Each flow runs
// on the page's one script thread and interleaves with others only where it
// waits for the program. Failures shown to the user go to the error banner
// (showError) with a short English prefix; the rest go to the console.
import { errorText, invoke, listen } from './bridge.js';
import { newSessionId } from './format.js';
import {
  activeSession,
  errorMessage,
  indexStats,
  isIngesting,
  isLoading,
  messages,
  sessionIds,
  sessions,
  useRag,
} from './stores.js';

export { newSessionId };

// Ids are made from the local time in whole seconds, so a second id made
// within the same second (a new conversation right after the first message)
// would name the same conversation: ids given out never repeat and never go
// back, an id already given out moves on to the next second.
function secondAfter(id) {
  const n = (a, b) => Number(id.slice(a, b));
  return newSessionId(new Date(n(0, 4), n(4, 6) - 1, n(6, 8), n(9, 11), n(11, 13), n(13, 15) + 1));
}

function freshSessionId() {
  let id = newSessionId();
  if (sessionIds.last !== '' && id <= sessionIds.last) id = secondAfter(sessionIds.last);
  if (id === activeSession.value && /^\d{8}_\d{6}$/.test(id)) id = secondAfter(id);
  sessionIds.last = id;
  return id;
}

export const ERROR_DISPLAY_MS = 5000;

// Shows `text` in the error banner and clears the banner 5 s later. Every
// call starts its own timer and none is cancelled, so an earlier timer also
// clears a later message.
export function showError(text) {
  errorMessage.value = text;
  setTimeout(() => {
    errorMessage.value = '';
  }, ERROR_DISPLAY_MS);
}

// A session that could not be saved lives only in the program's memory until
// a later save succeeds: the user is told, beside the console's record.
function reportSaveFailure(err) {
  console.error('Failed to save session:', err);
  showError('Failed to save session: ' + errorText(err));
}

// The program saves a session after every finished turn and sends
// session_save_failed ({session_id, error}) when that fails. Returns the
// function that stops listening.
export function watchSaveFailures() {
  return listen('session_save_failed', (payload) => {
    showError('Failed to save session: ' + errorText(payload?.error ?? ''));
  });
}

export async function loadSessions() {
  try {
    sessions.value = await invoke('load_history');
  } catch (err) {
    showError('Failed to load sessions: ' + errorText(err));
  }
}

export async function loadIndexStats() {
  try {
    indexStats.value = await invoke('index_stats');
  } catch (err) {
    console.error('Failed to load index stats:', err);
  }
}

export async function selectSession(id) {
  if (activeSession.value !== null) {
    try {
      await invoke('save_session', { sessionId: activeSession.value });
    } catch (err) {
      reportSaveFailure(err);
    }
  }
  activeSession.value = id;
  try {
    const conv = await invoke('load_conversation', { sessionId: id });
    messages.value = conv.messages.map((m) => ({ role: m.role, content: m.content, created_at: m.created_at }));
  } catch (err) {
    showError('Failed to load conversation: ' + errorText(err));
    messages.value = [];
  }
}

export async function newConversation() {
  let saveFailure = null;
  if (activeSession.value !== null) {
    try {
      await invoke('save_session', { sessionId: activeSession.value });
      await loadSessions();
    } catch (err) {
      saveFailure = err;
    }
  }
  activeSession.value = freshSessionId();
  messages.value = [];
  errorMessage.value = '';
  // After the banner is cleared for the new conversation, so that it stays.
  if (saveFailure !== null) reportSaveFailure(saveFailure);
}

// Runs `cb` once, before the next display frame, or after FRAME_WAIT_MS where
// no frames come (a web view that draws without them, a hidden window);
// returns the function that cancels it.
const FRAME_WAIT_MS = 50;

export function nextFrame(cb) {
  let raf = null;
  let timer = null;
  const cancel = () => {
    if (raf !== null) cancelAnimationFrame(raf);
    clearTimeout(timer);
  };
  const run = () => {
    cancel();
    cb();
  };
  if (typeof requestAnimationFrame === 'function') raf = requestAnimationFrame(run);
  timer = setTimeout(run, FRAME_WAIT_MS);
  return cancel;
}

function nowIso() {
  return new Date().toISOString();
}

export async function sendMessage(text) {
  if (text.trim() === '') return;
  const id = activeSession.value ?? freshSessionId();
  activeSession.value = id;
  const rag = useRag.value;
  messages.value = [...messages.value, { role: 'user', content: text, created_at: nowIso() }];
  isLoading.value = true;
  errorMessage.value = '';
  messages.value = [...messages.value, { role: 'assistant', content: '', created_at: nowIso(), streaming: true }];

  // Pieces are joined onto the reply at most once per display frame: drawing
  // the whole reply again for every piece costs the square of its length, and
  // a long reply arriving at full speed would take minutes to appear. A piece
  // counts only while the last item is a streaming reply, when it arrives as
  // when it is joined.
  let pending = '';
  let cancelJoin = null; // set while a join is scheduled
  const joinPending = () => {
    cancelJoin = null;
    const joined = pending;
    pending = '';
    const list = messages.value;
    const last = list[list.length - 1];
    if (joined === '' || !last || !last.streaming) return;
    messages.value = [...list.slice(0, -1), { ...last, content: last.content + joined }];
  };

  // Registered before the command starts, so that no piece of the turn is missed.
  const unlisten = await listen('stream_token', (payload) => {
    if (!payload || payload.session_id !== id) return;
    const list = messages.value;
    const last = list[list.length - 1];
    if (!last || !last.streaming) return;
    pending += payload.token;
    if (cancelJoin === null) cancelJoin = nextFrame(joinPending);
  });
  try {
    let failure = null;
    try {
      await invoke('chat', { sessionId: id, message: text, useRag: rag });
    } catch (err) {
      failure = err;
    }
    unlisten();
    if (cancelJoin !== null) {
      cancelJoin();
      joinPending();
    }
    if (failure === null) {
      const list = messages.value;
      const last = list[list.length - 1];
      if (last && last.streaming) {
        const { streaming: _, ...done } = last;
        messages.value = [...list.slice(0, -1), done];
      }
      await loadSessions();
    } else {
      showError('Failed to send message: ' + errorText(failure));
      messages.value = messages.value.filter((m) => !m.streaming);
    }
  } finally {
    isLoading.value = false;
  }
}

// Ingests `path` (only files whose extension is listed, when `extensions`
// is a list); resolves with {total_chunks, files_processed} or rejects.
export async function runIngest(path, extensions) {
  isIngesting.value = true;
  errorMessage.value = '';
  try {
    const result = await invoke('ingest', { path, extensions });
    await loadIndexStats();
    return result;
  } catch (err) {
    showError('Ingest failed: ' + errorText(err));
    throw err;
  } finally {
    isIngesting.value = false;
  }
}

export async function resetIndex() {
  try {
    await invoke('reset_index');
    await loadIndexStats();
  } catch (err) {
    showError('Reset failed: ' + errorText(err));
    throw err;
  }
}

export async function deleteSession(id) {
  try {
    await invoke('delete_session', { sessionId: id });
    await loadSessions();
    if (activeSession.value === id) newConversation();
  } catch (err) {
    showError('Failed to delete session: ' + errorText(err));
  }
}
