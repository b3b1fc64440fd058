// The saved sessions, newest first; a row selects its session, its "✕"
// deletes it after the user confirms.
import { useEffect } from 'preact/hooks';
import { askDialog } from '../bridge.js';
import { deleteSession, loadSessions, selectSession } from '../flows.js';
import { formatSessionDate } from '../format.js';
import { activeSession, isLoading, sessions } from '../stores.js';

function choose(id) {
  if (isLoading.value) return;
  selectSession(id);
}

async function confirmDelete(e, id) {
  e.stopPropagation();
  let ok = false;
  try {
    ok = await askDialog('この会話を削除しますか？');
  } catch (err) {
    console.error('Failed to open dialog:', err);
  }
  if (ok) await deleteSession(id);
}

export function SessionList() {
  useEffect(() => {
    loadSessions();
  }, []);

  const list = Array.isArray(sessions.value) ? sessions.value : [];
  return (
    <div class="session-list">
      {list.length === 0 ? (
        <div class="session-empty">
          <p>会話履歴がありません</p>
          <p class="hint">新規会話を開始してください</p>
        </div>
      ) : (
        list.map((s) => (
          <div
            key={s.session_id}
            class={'session-item' + (s.session_id === activeSession.value ? ' active' : '')}
            role="button"
            tabIndex={0}
            onClick={() => choose(s.session_id)}
            onKeyDown={(e) => {
              if (e.key === 'Enter' && e.target === e.currentTarget) choose(s.session_id);
            }}
          >
            <div class="session-text">
              <div class="session-title">{s.title ? s.title : '無題の会話'}</div>
              <div class="session-date">{formatSessionDate(s.session_id)}</div>
            </div>
            <button
              type="button"
              class="delete-btn"
              title="削除"
              aria-label="会話を削除"
              onClick={(e) => confirmDelete(e, s.session_id)}
            >
              ✕
            </button>
          </div>
        ))
      )}
    </div>
  );
}
