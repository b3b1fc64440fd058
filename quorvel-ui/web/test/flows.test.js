import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { invoke, listen } from '../src/bridge.js';
import {
  deleteSession,
  loadIndexStats,
  loadSessions,
  newConversation,
  resetIndex,
  runIngest,
  selectSession,
  sendMessage,
  showError,
} from '../src/flows.js';
import {
  activeSession,
  errorMessage,
  indexStats,
  isIngesting,
  isLoading,
  messages,
  resetStores,
  sessions,
  useRag,
} from '../src/stores.js';
import { createFakeProgram } from './fake-program.js';

let program;

beforeEach(() => {
  resetStores();
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'Date'] });
  vi.setSystemTime(new Date(2025, 0, 31, 9, 30, 5));
  program = createFakeProgram();
});

afterEach(() => {
  vi.useRealTimers();
});

function saveConversation(id, title, contents) {
  program.saved.set(id, {
    id,
    title,
    summary: null,
    messages: contents.map(([role, content]) => ({ role, content, created_at: '1735689600' })),
    created_at: '1735689600',
    updated_at: '1735689600',
  });
}

describe('bridge', () => {
  it('returns the ok value and turns err into a failure carrying the plain text', async () => {
    program.failNext.reset_index = 'Failed to clear DB: disk I/O error';
    await expect(invoke('reset_index')).rejects.toThrow(/^Failed to clear DB: disk I\/O error$/);
    expect(await invoke('index_stats')).toEqual({ total_chunks: 0, by_source_type: [] });
  });

  it.each([
    ['a reply that is not JSON', async () => 'not json', 'malformed reply to load_history'],
    ['a reply that is not an object', async () => '42', 'malformed reply to load_history'],
    ['a refused message', async () => Promise.reject(new Error('handler gone')), 'handler gone'],
  ])('fails with a clear text on %s', async (_name, post, text) => {
    window.webkit.messageHandlers.quorvel.postMessage = post;
    await expect(invoke('load_history')).rejects.toThrow(text);
  });

  it('fails when the page runs outside the program', async () => {
    delete window.webkit;
    await expect(invoke('load_history')).rejects.toThrow('the program bridge is not available');
  });

  it('delivers events to listeners until they unlisten', () => {
    const got = [];
    const stop = listen('stream_token', (p) => got.push(p.token));
    window.__quorvelEvent('stream_token', { session_id: 'x', token: 'a' });
    window.__quorvelEvent('other', { token: 'b' });
    stop();
    window.__quorvelEvent('stream_token', { session_id: 'x', token: 'c' });
    expect(got).toEqual(['a']);
  });
});

describe('showError', () => {
  it('clears the banner 5 s after each call, and an earlier timer clears a later message', () => {
    showError('first');
    vi.advanceTimersByTime(3000);
    showError('second');
    expect(errorMessage.value).toBe('second');
    vi.advanceTimersByTime(1999);
    expect(errorMessage.value).toBe('second');
    vi.advanceTimersByTime(1);
    expect(errorMessage.value).toBe('');
  });
});

describe('sendMessage', () => {
  it('does nothing for a message of white space only', async () => {
    await sendMessage(' \n\t \n');
    expect(messages.value).toEqual([]);
    expect(activeSession.value).toBeNull();
    expect(program.calls).toEqual([]);
  });

  it('makes a session id first, streams the reply into the last item and reloads the list', async () => {
    useRag.value = false;
    let during;
    program.beforeChat = () => {
      during = { loading: isLoading.value, active: activeSession.value, items: messages.value.length };
    };
    await sendMessage('  質問です  ');
    expect(during).toEqual({ loading: true, active: '20250131_093005', items: 2 });
    expect(program.callsOf('chat')).toEqual([{ sessionId: '20250131_093005', message: '  質問です  ', useRag: false }]);
    expect(messages.value).toEqual([
      { role: 'user', content: '  質問です  ', created_at: '2025-01-31T00:30:05.000Z' },
      { role: 'assistant', content: 'こんにちは、世界', created_at: '2025-01-31T00:30:05.000Z' },
    ]);
    expect(program.calls.map((c) => c.cmd)).toEqual(['chat', 'load_history']);
    expect(isLoading.value).toBe(false);
  });

  it('keeps isLoading until the session list has been reloaded', async () => {
    let release;
    let reached = false;
    const gate = new Promise((r) => (release = r));
    const real = window.webkit.messageHandlers.quorvel.postMessage;
    window.webkit.messageHandlers.quorvel.postMessage = async (text) => {
      if (JSON.parse(text).cmd === 'load_history') {
        reached = true;
        await gate;
      }
      return real(text);
    };
    const done = sendMessage('hi');
    await vi.waitFor(() => expect(reached).toBe(true));
    expect(messages.value[1].streaming).toBeUndefined();
    expect(isLoading.value).toBe(true);
    release();
    await done;
    expect(isLoading.value).toBe(false);
  });

  it('ignores pieces of other sessions and pieces after the turn ended', async () => {
    activeSession.value = 'mine';
    program.replyTokens = ['a'];
    program.beforeChat = () => program.emit('stream_token', { session_id: 'other', token: 'X' });
    await sendMessage('q');
    program.emit('stream_token', { session_id: 'mine', token: 'late' });
    expect(messages.value.map((m) => m.content)).toEqual(['q', 'a']);
  });

  it('joins the pieces that arrive within one display frame in one update', async () => {
    let release;
    program.chatGate = new Promise((r) => (release = r));
    program.replyTokens = [];
    const frame = () => new Promise((r) => requestAnimationFrame(r));
    const done = sendMessage('q');
    await vi.waitFor(() => expect(program.callsOf('chat')).toHaveLength(1));
    const seen = [];
    const stop = messages.subscribe((list) => seen.push(list[list.length - 1].content));
    seen.length = 0;
    const id = activeSession.value;
    const pieces = Array.from({ length: 3000 }, (_, i) => (i % 7 === 0 ? '\n\n' : `w${i} `));
    for (const token of pieces) program.emit('stream_token', { session_id: id, token });
    await frame();
    expect(seen).toEqual([pieces.join('')]);
    // Pieces that come slowly show one by one, each in the frame after it arrived.
    for (const token of ['', 'x', 'y']) {
      program.emit('stream_token', { session_id: id, token });
      await frame();
    }
    expect(seen).toEqual([pieces.join(''), pieces.join('') + 'x', pieces.join('') + 'xy']);
    stop();
    release();
    await done;
    expect(messages.value[1]).toEqual({ role: 'assistant', content: pieces.join('') + 'xy', created_at: '2025-01-31T00:30:05.000Z' });
  });

  it('joins the pieces 50 ms after the first where no display frames come', async () => {
    vi.stubGlobal('requestAnimationFrame', () => 1);
    try {
      let release;
      program.chatGate = new Promise((r) => (release = r));
      program.replyTokens = [];
      const done = sendMessage('q');
      await vi.waitFor(() => expect(program.callsOf('chat')).toHaveLength(1));
      for (const token of ['a', 'b']) program.emit('stream_token', { session_id: activeSession.value, token });
      vi.advanceTimersByTime(49);
      expect(messages.value[1].content).toBe('');
      vi.advanceTimersByTime(1);
      expect(messages.value[1].content).toBe('ab');
      release();
      await done;
    } finally {
      vi.unstubAllGlobals();
    }
  });

  it('keeps the pieces of the last frame when the turn ends before it is drawn', async () => {
    program.replyTokens = Array.from({ length: 50 }, (_, i) => `p${i}`);
    program.chatFailure = null;
    await sendMessage('q');
    expect(messages.value[1].content).toBe(program.replyTokens.join(''));
    expect(messages.value[1].streaming).toBeUndefined();
  });

  it('two turns in one session show every piece of the second turn once', async () => {
    program.replyTokens = ['一', '回', '目'];
    await sendMessage('first');
    const id = activeSession.value;
    program.replyTokens = ['二', '回', '目'];
    await sendMessage('second');
    expect(activeSession.value).toBe(id);
    expect(messages.value.map((m) => [m.role, m.content])).toEqual([
      ['user', 'first'],
      ['assistant', '一回目'],
      ['user', 'second'],
      ['assistant', '二回目'],
    ]);
    expect(program.callsOf('chat').map((c) => c.sessionId)).toEqual([id, id]);
  });

  it('on failure shows the error and removes only the unfinished reply', async () => {
    program.replyTokens = ['partial'];
    program.chatFailure = 'Error in streaming response: boom';
    await sendMessage('q');
    expect(errorMessage.value).toBe('Failed to send message: Error in streaming response: boom');
    expect(messages.value).toHaveLength(1);
    expect(messages.value[0]).toMatchObject({ role: 'user', content: 'q' });
    expect(isLoading.value).toBe(false);
    expect(program.callsOf('load_history')).toHaveLength(0);
  });
});

describe('session flows', () => {
  it('selectSession saves the active session, then loads the chosen one', async () => {
    saveConversation('20250101_000000', 't', [
      ['user', 'u1'],
      ['assistant', 'a1'],
    ]);
    activeSession.value = 'current';
    await selectSession('20250101_000000');
    expect(program.calls.map((c) => c.cmd)).toEqual(['save_session', 'load_conversation']);
    expect(program.callsOf('save_session')).toEqual([{ sessionId: 'current' }]);
    expect(activeSession.value).toBe('20250101_000000');
    expect(messages.value).toEqual([
      { role: 'user', content: 'u1', created_at: '1735689600' },
      { role: 'assistant', content: 'a1', created_at: '1735689600' },
    ]);
  });

  it('a failed load leaves the chosen session active with no messages; a failed save is only logged', async () => {
    const log = vi.spyOn(console, 'error').mockImplementation(() => {});
    activeSession.value = 'current';
    messages.value = [{ role: 'user', content: 'x', created_at: '' }];
    program.failNext.save_session = 'Failed to create history dir: denied';
    await selectSession('missing');
    expect(log).toHaveBeenCalledWith('Failed to save session:', expect.anything());
    expect(errorMessage.value).toBe('Failed to load conversation: Session not found: missing');
    expect(activeSession.value).toBe('missing');
    expect(messages.value).toEqual([]);
  });

  it('newConversation saves and relists the active session, then starts a fresh id', async () => {
    activeSession.value = 'old';
    program.memory.set('old', { id: 'old', title: 'T', messages: [{ role: 'user', content: 'm', created_at: '1' }] });
    messages.value = [{ role: 'user', content: 'm', created_at: '1' }];
    errorMessage.value = 'stale';
    await newConversation();
    expect(program.calls.map((c) => c.cmd)).toEqual(['save_session', 'load_history']);
    expect(sessions.value.map((s) => s.session_id)).toEqual(['old']);
    expect(activeSession.value).toBe('20250131_093005');
    expect(messages.value).toEqual([]);
    expect(errorMessage.value).toBe('');
  });

  it('never gives out the same session id twice, also within one second', async () => {
    await sendMessage('first');
    expect(activeSession.value).toBe('20250131_093005');
    await newConversation();
    expect(activeSession.value).toBe('20250131_093006');
    await newConversation();
    expect(activeSession.value).toBe('20250131_093007');
    vi.setSystemTime(new Date(2025, 0, 31, 23, 59, 59));
    await newConversation();
    vi.setSystemTime(new Date(2025, 0, 31, 23, 59, 59, 500));
    await newConversation();
    expect(activeSession.value).toBe('20250201_000000');
    vi.setSystemTime(new Date(2025, 0, 31, 10, 0, 0));
    await newConversation();
    expect(activeSession.value).toBe('20250201_000001');
  });

  it('newConversation does not relist when the save fails', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    activeSession.value = 'old';
    program.failNext.save_session = 'nope';
    await newConversation();
    expect(program.calls.map((c) => c.cmd)).toEqual(['save_session']);
    expect(activeSession.value).toBe('20250131_093005');
  });

  it('deleting the active saved session starts a new id and the session is listed again', async () => {
    saveConversation('20250101_000000', 'kept', [['user', 'u']]);
    program.memory.set('20250101_000000', structuredClone(program.saved.get('20250101_000000')));
    activeSession.value = '20250101_000000';
    await deleteSession('20250101_000000');
    await vi.waitFor(() => expect(activeSession.value).toBe('20250131_093005'));
    expect(program.memory.has('20250101_000000')).toBe(false);
    expect(sessions.value.map((s) => s.session_id)).toEqual(['20250101_000000']);
  });

  it('reports failures of listing and deleting in the banner and keeps the list', async () => {
    sessions.value = [{ session_id: 'a', title: 'A', path: 'p' }];
    program.failNext.load_history = 'oops';
    await loadSessions();
    expect(errorMessage.value).toBe('Failed to load sessions: oops');
    expect(sessions.value).toHaveLength(1);
    program.failNext.delete_session = 'gone';
    await deleteSession('a');
    expect(errorMessage.value).toBe('Failed to delete session: gone');
  });
});

describe('index flows', () => {
  it('runIngest passes path and extensions, reloads the statistics and returns the result', async () => {
    let during;
    const real = window.webkit.messageHandlers.quorvel.postMessage;
    window.webkit.messageHandlers.quorvel.postMessage = async (text) => {
      if (JSON.parse(text).cmd === 'ingest') during = isIngesting.value;
      return real(text);
    };
    errorMessage.value = 'stale';
    const result = await runIngest('/docs', ['md', 'pdf']);
    expect(during).toBe(true);
    expect(errorMessage.value).toBe('');
    expect(program.callsOf('ingest')).toEqual([{ path: '/docs', extensions: ['md', 'pdf'] }]);
    expect(result).toMatchObject({ total_chunks: 4, files_processed: 2 });
    expect(indexStats.value.total_chunks).toBe(4);
    expect(isIngesting.value).toBe(false);
  });

  it('runIngest sends null for all files, and reports and passes on a failure', async () => {
    await runIngest('/docs', null);
    expect(program.callsOf('ingest')[0]).toEqual({ path: '/docs', extensions: null });
    program.failNext.ingest = 'Path not found: /nope';
    await expect(runIngest('/nope', null)).rejects.toThrow('Path not found: /nope');
    expect(errorMessage.value).toBe('Ingest failed: Path not found: /nope');
    expect(isIngesting.value).toBe(false);
  });

  it('resetIndex reloads the statistics, and reports and passes on a failure', async () => {
    program.chunks = [{ source_type: 'pdf' }];
    await loadIndexStats();
    expect(indexStats.value.total_chunks).toBe(1);
    await resetIndex();
    expect(indexStats.value).toEqual({ total_chunks: 0, by_source_type: [] });
    program.failNext.reset_index = 'Failed to clear DB: locked';
    await expect(resetIndex()).rejects.toThrow('Failed to clear DB: locked');
    expect(errorMessage.value).toBe('Reset failed: Failed to clear DB: locked');
  });

  it('a failure to load the statistics goes to the console only', async () => {
    const log = vi.spyOn(console, 'error').mockImplementation(() => {});
    indexStats.value = { total_chunks: 7, by_source_type: [['text', 7]] };
    program.failNext.index_stats = 'bad';
    await loadIndexStats();
    expect(log).toHaveBeenCalledWith('Failed to load index stats:', expect.anything());
    expect(errorMessage.value).toBe('');
    expect(indexStats.value.total_chunks).toBe(7);
  });
});
