// Page-wide observable values; every view that reads one is redrawn when it
// changes. Only the page's one script thread touches them.
import { signal } from '@preact/signals';

export const sessions = signal([]); // load_history entries: {session_id, title, path}
export const activeSession = signal(null); // id of the current session, or null
export const messages = signal([]); // {role, content, created_at, streaming?}
export const isLoading = signal(false); // a chat turn is running
export const isIngesting = signal(false); // an ingestion is running
export const useRag = signal(true); // chat turns ask for retrieval
export const errorMessage = signal(''); // error banner text; '' = no banner
export const indexStats = signal({ total_chunks: 0, by_source_type: [] });

// The last session id this page gave out (not observed by any view).
export const sessionIds = { last: '' };

// Back to the initial values (a fresh page).
export function resetStores() {
  sessions.value = [];
  activeSession.value = null;
  messages.value = [];
  isLoading.value = false;
  isIngesting.value = false;
  useRag.value = true;
  errorMessage.value = '';
  indexStats.value = { total_chunks: 0, by_source_type: [] };
  sessionIds.last = '';
}
