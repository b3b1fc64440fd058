import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { App } from '../src/App.jsx';
import { activeSession, errorMessage, indexStats, isLoading, messages, resetStores } from '../src/stores.js';
import { IngestPanel } from '../src/views/IngestPanel.jsx';
import { MessageBubble } from '../src/views/MessageBubble.jsx';
import { createFakeProgram } from './fake-program.js';

let program;
let root;

async function settle() {
  for (let i = 0; i < 6; i++) {
    await act(async () => {
      await new Promise((r) => setTimeout(r, 0));
    });
  }
}

async function mount(vnode) {
  root = document.createElement('div');
  document.body.append(root);
  await act(async () => render(vnode, root));
  await settle();
  return root;
}

const $ = (sel) => root.querySelector(sel);
const $$ = (sel) => [...root.querySelectorAll(sel)];
const byTitle = (title) => $$(`[title="${title}"]`);
const text = (sel) => $(sel)?.textContent;

async function click(el) {
  await act(async () => el.click());
  await settle();
}

async function typeInto(el, value) {
  await act(async () => {
    el.value = value;
    el.dispatchEvent(new Event('input', { bubbles: true }));
  });
}

async function key(el, init) {
  const e = new KeyboardEvent('keydown', { bubbles: true, cancelable: true, ...init });
  await act(async () => el.dispatchEvent(e));
  await settle();
  return e;
}

beforeEach(() => {
  resetStores();
  localStorage.clear();
  history.replaceState(null, '', '/');
  document.documentElement.className = '';
  program = createFakeProgram();
});

afterEach(async () => {
  if (root) {
    await act(async () => render(null, root));
    root.remove();
    root = null;
  }
});

describe('AppLayout and its sidebar', () => {
  it.each([
    [null, null, 'open', 'history'],
    ['false', 'history', 'closed', null],
    ['true', 'ingest', 'open', 'ingest'],
    ['yes', '', 'open', 'history'],
    ['', 'other', 'open', 'ingest'],
  ])('sidebarOpen %j and sidebarActiveTab %j show it %s on %s', async (open, tab, shown, panel) => {
    if (open !== null) localStorage.setItem('sidebarOpen', open);
    if (tab !== null) localStorage.setItem('sidebarActiveTab', tab);
    await mount(<App />);
    expect($('.sidebar').classList.contains(shown)).toBe(true);
    expect(!!$('.session-list')).toBe(panel === 'history');
    expect(!!$('.ingest-panel')).toBe(panel === 'ingest');
  });

  it('closes and opens the sidebar and stores the choice', async () => {
    await mount(<App />);
    const [close] = byTitle('サイドバーを閉じる');
    expect(close.querySelector('img').getAttribute('src')).toBe('/img/close.svg');
    expect(close.querySelector('img').getAttribute('alt')).toBe('◀');
    await click(close);
    expect(localStorage.getItem('sidebarOpen')).toBe('false');
    expect($('.sidebar.closed')).toBeTruthy();
    expect($$('.sidebar.closed button').map((b) => b.title)).toEqual(['サイドバーを開く', '新規会話', 'インデックス']);
    await click(byTitle('サイドバーを開く')[0]);
    expect(localStorage.getItem('sidebarOpen')).toBe('true');
    expect($('.sidebar.open')).toBeTruthy();
  });

  it('switches between the session list and the highlighted index button, storing the tab', async () => {
    await mount(<App />);
    const folder = () => byTitle('インデックス')[0];
    await click(folder());
    expect(localStorage.getItem('sidebarActiveTab')).toBe('ingest');
    expect(folder().classList.contains('active')).toBe(true);
    expect($('.sidebar-scroll .ingest-panel')).toBeTruthy();
    await click(folder());
    expect(localStorage.getItem('sidebarActiveTab')).toBe('history');
    expect(folder().classList.contains('active')).toBe(false);
    expect($('.session-list')).toBeTruthy();
  });

  it('the folder button of the closed sidebar opens it on the index panel', async () => {
    localStorage.setItem('sidebarOpen', 'false');
    await mount(<App />);
    await click(byTitle('インデックス')[0]);
    expect(localStorage.getItem('sidebarOpen')).toBe('true');
    expect(localStorage.getItem('sidebarActiveTab')).toBe('ingest');
    expect($('.ingest-panel')).toBeTruthy();
  });

  it('new conversation shows the session list without storing the tab, even during a turn', async () => {
    localStorage.setItem('sidebarActiveTab', 'ingest');
    await mount(<App />);
    isLoading.value = true;
    await click(byTitle('新規会話')[0]);
    expect($('.session-list')).toBeTruthy();
    expect(localStorage.getItem('sidebarActiveTab')).toBe('ingest');
    expect(activeSession.value).toMatch(/^\d{8}_\d{6}$/);
    expect(text('.session-badge')).toBe(activeSession.value);
  });

  it('any other path shows the plain error view', async () => {
    history.replaceState(null, '', '/elsewhere');
    await mount(<App />);
    expect(text('.error-view h1')).toBe('404');
    expect(text('.error-view p')).toBe('Not Found');
    expect($('.app-layout')).toBeNull();
  });

  it('the start document path shows the page', async () => {
    history.replaceState(null, '', '/index.html');
    await mount(<App />);
    expect($('.app-layout')).toBeTruthy();
  });
});

describe('page start-up', () => {
  it('follows the window theme', async () => {
    const listeners = [];
    vi.spyOn(window, 'matchMedia').mockImplementation(() => ({
      matches: true,
      addEventListener: (_t, cb) => listeners.push(cb),
      removeEventListener: () => {},
    }));
    await mount(<App />);
    expect(document.documentElement.classList.contains('dark')).toBe(true);
    listeners.forEach((cb) => cb({ matches: false }));
    expect(document.documentElement.classList.contains('dark')).toBe(false);
  });

  it('loads the index statistics', async () => {
    program.chunks = [{ source_type: 'pdf' }];
    await mount(<App />);
    expect(indexStats.value.total_chunks).toBe(1);
  });

  it('sends web links to the system browser', async () => {
    await mount(<App />);
    messages.value = [{ role: 'assistant', content: 'see https://example.com/a', created_at: '' }];
    await settle();
    const e = new MouseEvent('click', { bubbles: true, cancelable: true });
    await act(async () => $('.bubble a').dispatchEvent(e));
    await settle();
    expect(e.defaultPrevented).toBe(true);
    expect(program.callsOf('open_url')).toEqual([{ url: 'https://example.com/a' }]);
  });

  // [link, the click is cancelled by the page]
  it.each([
    ['[guide](guide.md)', true],
    ['[doc](/docs/a.html)', true],
    ['[start](/?q=1)', true],
    ['<a href="">here</a>', true],
    ['[top](#top)', false],
    ['[mail](mailto:a@example.com)', false],
  ])('a click on %s in a reply leaves the page as it is', async (content, cancelled) => {
    await mount(<App />);
    messages.value = [{ role: 'assistant', content, created_at: '' }];
    await settle();
    const before = location.pathname + location.search;
    const seen = vi.fn((e) => e.preventDefault()); // stands for the web view's own handling
    document.addEventListener('click', seen);
    const e = new MouseEvent('click', { bubbles: true, cancelable: true, button: 0 });
    await act(async () => $('.bubble a').dispatchEvent(e));
    await settle();
    document.removeEventListener('click', seen);
    expect(e.defaultPrevented).toBe(true);
    expect(seen).toHaveBeenCalledTimes(cancelled ? 0 : 1);
    expect(location.pathname + location.search).toBe(before);
    expect($('.app-layout')).toBeTruthy();
    expect($('.error-view')).toBeNull();
    expect(program.callsOf('open_url')).toEqual([]);
  });

  it('switches off the context menu and the reload keys only', async () => {
    await mount(<App />);
    const menu = new MouseEvent('contextmenu', { bubbles: true, cancelable: true });
    document.body.dispatchEvent(menu);
    expect(menu.defaultPrevented).toBe(true);
    const cases = [
      [{ key: 'F5' }, true],
      [{ key: 'F5', ctrlKey: true }, true],
      [{ key: 'r', ctrlKey: true }, true],
      [{ key: 'F7' }, true],
      [{ key: 'R', ctrlKey: true, shiftKey: true }, false],
      [{ key: 'r' }, false],
    ];
    for (const [init, swallowed] of cases) {
      const e = new KeyboardEvent('keydown', { bubbles: true, cancelable: true, ...init });
      document.body.dispatchEvent(e);
      expect([init, e.defaultPrevented]).toEqual([init, swallowed]);
    }
  });
});

describe('ChatWindow', () => {
  it('shows the welcome panel and a faded "新規会話" badge at start', async () => {
    await mount(<App />);
    expect(text('.welcome h1')).toBe('MEVOLT_RAG');
    expect(text('.welcome-sub')).toBe('MEVOLT + RAGエンジン');
    expect($('.welcome img').getAttribute('src')).toBe('/img/icon.png');
    expect($('.welcome img').getAttribute('alt')).toBe('🤖');
    expect($$('.hint-box').map((b) => b.textContent)).toEqual([
      '左のサイドバーから過去の会話を選択できます',
      'RAGをONにすると、インデックスされたドキュメントを参照して回答します',
      'インデックス構築はサイドバー下部の設定から行えます',
    ]);
    expect(text('.session-badge .faded')).toBe('新規会話');
    expect($('textarea').placeholder).toBe('メッセージを入力（Enter で送信、Shift+Enter で改行）');
    expect(document.activeElement).toBe($('textarea'));
    expect(text('.rag-toggle')).toBe('RAG');
    expect($('.rag-toggle input').checked).toBe(true);
  });

  it('Enter sends the trimmed text, Shift+Enter does not, and the reply streams in', async () => {
    let release;
    program.chatGate = new Promise((r) => (release = r));
    await mount(<App />);
    const field = $('textarea');
    const send = byTitle('送信')[0];
    expect(send.disabled).toBe(true);
    await typeInto(field, '  \n ');
    expect(send.disabled).toBe(true);
    await typeInto(field, '  RAGとは？  ');
    expect(send.disabled).toBe(false);
    const shifted = await key(field, { key: 'Enter', shiftKey: true });
    expect(shifted.defaultPrevented).toBe(false);
    expect(program.callsOf('chat')).toHaveLength(0);
    const enter = await key(field, { key: 'Enter' });
    expect(enter.defaultPrevented).toBe(true);
    expect(program.callsOf('chat')).toEqual([{ sessionId: activeSession.value, message: 'RAGとは？', useRag: true }]);

    // while the turn runs
    expect(field.value).toBe('');
    expect(field.disabled).toBe(true);
    expect(field.placeholder).toBe('応答を待っています...');
    expect(text('.send-btn .spinner')).toBe('⟳');
    expect($('.rag-toggle input').disabled).toBe(true);
    expect(text('.session-badge')).toBe(activeSession.value);
    const bubbles = $$('.message-row');
    expect(bubbles.map((b) => b.className)).toEqual(['message-row user', 'message-row assistant']);
    expect(bubbles[1].querySelector('.bubble-content').textContent).toBe('こんにちは、世界');
    expect(text('.bubble .cursor')).toBe('▊');

    await act(async () => release());
    await settle();
    expect($('.cursor')).toBeNull();
    expect(field.disabled).toBe(false);
    expect(document.activeElement).toBe(field);
    expect($('.send-btn img').getAttribute('src')).toBe('/img/send.svg');
  });

  it('the RAG check box decides what the turn asks for', async () => {
    await mount(<App />);
    const box = $('.rag-toggle input');
    await act(async () => {
      box.checked = false;
      box.dispatchEvent(new Event('change', { bubbles: true }));
    });
    await typeInto($('textarea'), 'q');
    await key($('textarea'), { key: 'Enter' });
    expect(program.callsOf('chat')[0].useRag).toBe(false);
  });

  it('shows a failed turn in the error banner, which clears itself after 5 s', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'], shouldAdvanceTime: true });
    try {
      program.chatFailure = 'Failed to open store: disk full';
      await mount(<App />);
      await typeInto($('textarea'), 'q');
      await key($('textarea'), { key: 'Enter' });
      expect(text('.error-banner')).toBe('⚠ Failed to send message: Failed to open store: disk full');
      expect($$('.message-row')).toHaveLength(1);
      await act(async () => vi.advanceTimersByTime(5000));
      expect($('.error-banner')).toBeNull();
    } finally {
      vi.useRealTimers();
    }
  });

  // The messages area as a scrolling box: content height, visible height and
  // offset, moved by the user (wheel, keys, scroll bar) or by the page's own
  // smooth scroll (instant steps through scrollTo). Each move is followed by
  // a scroll event, as in the web view.
  function scrollModel(area, { height = 1000, client = 300 } = {}) {
    const box = { top: 0, height, client, steps: 0 };
    Object.defineProperty(area, 'scrollHeight', { configurable: true, get: () => box.height });
    Object.defineProperty(area, 'clientHeight', { configurable: true, get: () => box.client });
    Object.defineProperty(area, 'clientWidth', { configurable: true, get: () => 500 });
    Object.defineProperty(area, 'scrollTop', {
      configurable: true,
      get: () => box.top,
      set: (v) => (box.top = Math.max(0, Math.min(v, box.height - box.client))),
    });
    area.scrollTo = (opts) => {
      expect(opts.behavior).toBe('instant');
      box.steps++;
      area.scrollTop = opts.top;
      setTimeout(() => area.dispatchEvent(new Event('scroll')), 0);
    };
    box.bottom = () => box.height - box.client;
    box.scroll = async (top) => {
      area.scrollTop = top;
      await act(async () => area.dispatchEvent(new Event('scroll')));
    };
    box.wheelUp = async (px) => {
      await act(async () => area.dispatchEvent(new WheelEvent('wheel', { deltaY: -px, bubbles: true })));
      await box.scroll(box.top - px);
    };
    // Lets the page's smooth scroll run its course: until no step came for
    // 150 ms (three times the longest wait between two of its steps).
    box.glide = async () => {
      for (let still = 0, steps = -1; still < 6; ) {
        await act(() => new Promise((r) => setTimeout(r, 25)));
        still = box.steps === steps ? still + 1 : 0;
        steps = box.steps;
      }
    };
    return box;
  }

  describe('following the newest message', () => {
    const addMessage = async () => {
      await act(async () => {
        messages.value = [...messages.value, { role: 'assistant', content: 'x', created_at: '' }];
      });
    };

    it('follows smoothly only while the view is near its bottom, and again after sending', async () => {
      await mount(<App />);
      const box = scrollModel($('.messages'));
      await addMessage();
      await box.glide();
      expect(box.top).toBe(700);
      expect(box.steps).toBeGreaterThan(3); // in steps, not at one go
      await box.scroll(100); // 600 px from the bottom: the user reads older messages
      await addMessage();
      await box.glide();
      expect(box.top).toBe(100);
      await box.scroll(650); // back down, 50 px from the bottom
      box.height = 1100;
      await addMessage();
      await box.glide();
      expect(box.top).toBe(800);
      await box.scroll(0);
      await typeInto($('textarea'), 'q');
      await key($('textarea'), { key: 'Enter' }); // sending follows again
      await box.glide();
      expect(box.top).toBe(800);
    });

    it('a user who scrolls up a little while pieces arrive stays there until back at the bottom', async () => {
      let release;
      program.chatGate = new Promise((r) => (release = r));
      program.replyTokens = [];
      await mount(<App />);
      const box = scrollModel($('.messages'));
      await typeInto($('textarea'), 'q');
      await key($('textarea'), { key: 'Enter' });
      const piece = async (token) => {
        box.height += 20;
        await act(async () => {
          program.emit('stream_token', { session_id: activeSession.value, token });
          await new Promise((r) => setTimeout(r, 60));
        });
        await settle();
      };
      await piece('a');
      await box.glide();
      expect(box.top).toBe(box.bottom());
      await box.wheelUp(40); // two notches up, still within 100 px of the bottom
      await box.wheelUp(40);
      const reading = box.top;
      for (const t of ['b', 'c', 'd']) await piece(t);
      await box.glide();
      expect(box.top).toBe(reading);
      expect(text('.message-row.assistant .bubble-content')).toBe('abcd');
      await box.scroll(box.bottom()); // the user returns to the bottom
      await piece('e');
      await box.glide();
      expect(box.top).toBe(box.bottom());
      await act(async () => release());
      await settle();
    });

    // Whatever moves the view while the page's smooth scroll is under way
    // wins at once: the page's scroll takes no further step, and makes no
    // scroll of its own to stop (that would stop the user's smooth scroll).
    it.each([
      ['a key (Home)', async (box) => key(document.body, { key: 'Home' }), 0],
      ['a key (Shift+Space)', async (box) => key(document.body, { key: ' ', shiftKey: true }), 0],
      ['the wheel', async (box) => act(async () => $('.messages').dispatchEvent(new WheelEvent('wheel', { deltaY: -120 }))), 0],
      ['a press on the scroll bar', async (box) => {
        const e = new PointerEvent('pointerdown', { bubbles: true });
        Object.defineProperty(e, 'offsetX', { get: () => 502 });
        await act(async () => $('.messages').dispatchEvent(e));
      }, 0],
      ['a move seen only in the scroll event', async (box) => box.scroll(box.top - 30), 0],
    ])('a user who moves up during the smooth scroll by %s wins over it', async (_, move) => {
      await mount(<App />);
      const box = scrollModel($('.messages'), { height: 100000 }); // a long way down: many steps
      await addMessage();
      while (box.steps === 0) await act(() => new Promise((r) => setTimeout(r, 1))); // its first step
      expect(box.top).toBeGreaterThan(0);
      expect(box.top).toBeLessThan(box.bottom());
      const steps = box.steps;
      await move(box);
      const where = box.top;
      await box.glide();
      expect(box.steps).toBe(steps);
      await box.scroll(Math.max(0, where - 200)); // the user's own smooth scroll goes on
      box.height += 50;
      await addMessage(); // a piece later: the view stays the user's
      await box.glide();
      expect(box.top).toBe(Math.max(0, where - 200));
    });

    it('a key in a text field, one that moves down or one at the top leaves following on', async () => {
      await mount(<App />);
      const box = scrollModel($('.messages'));
      await key(document.body, { key: 'PageUp' }); // nothing above
      await box.scroll(600);
      await key($('textarea'), { key: 'Home' });
      await key(document.body, { key: 'End' });
      await addMessage();
      await box.glide();
      expect(box.top).toBe(700);
    });

    it('after a press on the scroll bar, the release at the bottom follows again', async () => {
      await mount(<App />);
      const box = scrollModel($('.messages'));
      await box.scroll(700);
      const down = new PointerEvent('pointerdown', { bubbles: true });
      Object.defineProperty(down, 'offsetX', { get: () => 502 });
      await act(async () => $('.messages').dispatchEvent(down));
      box.height = 1100;
      await addMessage(); // held: not followed
      await box.glide();
      expect(box.top).toBe(700);
      await box.scroll(780); // dragged to 20 px from the bottom
      await act(async () => document.dispatchEvent(new PointerEvent('pointerup', { bubbles: true })));
      await addMessage();
      await box.glide();
      expect(box.top).toBe(800);
    });

    it('keeps following when the event of our scroll arrives after a piece made the content much longer', async () => {
      await mount(<App />);
      const box = scrollModel($('.messages'));
      await box.scroll(690); // our smooth scroll on its way, 10 px from the bottom
      box.height = 1200; // a long piece arrives before the scroll's next event
      await box.scroll(700); // 200 px from the new bottom, moving down
      await addMessage();
      await box.glide();
      expect(box.top).toBe(900);
    });

    it('keeps following when the content shrinks and pulls the view up to the bottom', async () => {
      await mount(<App />);
      const box = scrollModel($('.messages'));
      await box.scroll(700); // at the bottom
      box.height = 900; // the unfinished reply is removed
      await box.scroll(box.top);
      expect(box.top).toBe(600);
      box.height = 1000;
      await addMessage();
      await box.glide();
      expect(box.top).toBe(700);
    });

    it('a wheel turned up where nothing can scroll keeps following', async () => {
      await mount(<App />);
      const box = scrollModel($('.messages'), { height: 200 });
      await act(async () => $('.messages').dispatchEvent(new WheelEvent('wheel', { deltaY: -40, bubbles: true })));
      box.height = 1000;
      await addMessage();
      await box.glide();
      expect(box.top).toBe(700);
    });
  });

  it('grows the text field with its content up to 160 px', async () => {
    await mount(<App />);
    const field = $('textarea');
    Object.defineProperty(field, 'scrollHeight', { configurable: true, get: () => 72 });
    await typeInto(field, 'a\nb\nc');
    expect(field.style.height).toBe('72px');
    Object.defineProperty(field, 'scrollHeight', { configurable: true, get: () => 400 });
    await typeInto(field, 'a\nb\nc\nd\ne\nf\ng\nh');
    expect(field.style.height).toBe('160px');
    Object.defineProperty(field, 'scrollHeight', { configurable: true, get: () => 0 });
    await typeInto(field, '');
    expect(field.style.height).toBe('24px');
  });
});

describe('SessionList', () => {
  beforeEach(() => {
    for (const [id, title] of [
      ['20250102_080910', '天気の話'],
      ['20250101_000000', ''],
    ]) {
      program.saved.set(id, {
        id,
        title,
        summary: null,
        messages: [{ role: 'user', content: `message of ${id}`, created_at: '1735689600' }],
        created_at: '1',
        updated_at: '1',
      });
    }
  });

  it('shows the empty-list texts when nothing is saved', async () => {
    program.saved.clear();
    await mount(<App />);
    expect($$('.session-empty p').map((p) => p.textContent)).toEqual(['会話履歴がありません', '新規会話を開始してください']);
  });

  it('lists title (or "無題の会話") and formatted date, and selects a row by click or Enter', async () => {
    await mount(<App />);
    const rows = $$('.session-item');
    expect(rows.map((r) => [r.querySelector('.session-title').textContent, r.querySelector('.session-date').textContent])).toEqual([
      ['天気の話', '2025/01/02 08:09'],
      ['無題の会話', '2025/01/01 00:00'],
    ]);
    expect(rows[0].querySelector('.delete-btn').getAttribute('aria-label')).toBe('会話を削除');
    await click(rows[1]);
    expect(activeSession.value).toBe('20250101_000000');
    expect($$('.session-item')[1].classList.contains('active')).toBe(true);
    expect(text('.bubble-content')).toBe('message of 20250101_000000');
    await key($$('.session-item')[0], { key: 'Enter' });
    expect(activeSession.value).toBe('20250102_080910');
  });

  it('a row does nothing during a running turn', async () => {
    await mount(<App />);
    isLoading.value = true;
    await click($$('.session-item')[0]);
    expect(activeSession.value).toBeNull();
    expect(program.callsOf('load_conversation')).toHaveLength(0);
  });

  it('deletes only after the user confirms, without selecting the row', async () => {
    await mount(<App />);
    program.dialogAnswer = false;
    await click($$('.delete-btn')[0]);
    expect(program.callsOf('dialog_ask')).toEqual([{ message: 'この会話を削除しますか？' }]);
    expect(program.callsOf('delete_session')).toHaveLength(0);
    expect(program.callsOf('load_conversation')).toHaveLength(0);
    expect($$('.session-item')).toHaveLength(2);

    program.dialogAnswer = true;
    program.saved.delete('20250102_080910'); // a session that was never saved is gone for good
    await click($$('.delete-btn')[0]);
    expect(program.callsOf('delete_session')).toEqual([{ sessionId: '20250102_080910' }]);
    expect($$('.session-item')).toHaveLength(1);
    expect(activeSession.value).toBeNull();
  });
});

describe('MessageBubble', () => {
  it.each([
    ['user', '1735689600', '👤', '09:00'],
    ['assistant', new Date(2025, 0, 1, 13, 7).toISOString(), null, '13:07'],
    ['assistant', '', null, null],
  ])('a %s bubble created at %j', async (role, createdAt, avatarText, time) => {
    await mount(<MessageBubble role={role} content="**太字**" createdAt={createdAt} />);
    expect($('.message-row').classList.contains(role)).toBe(true);
    if (avatarText) expect(text('.avatar')).toBe(avatarText);
    else expect($('.avatar img').getAttribute('alt')).toBe('🤖');
    expect($('.bubble-content').innerHTML).toBe('<p><strong>太字</strong></p>');
    expect(text('.bubble-time') ?? null).toBe(time);
  });

  it('renders nothing for empty content and shows the cursor while streaming', async () => {
    await mount(<MessageBubble role="assistant" streaming />);
    expect($('.bubble-content').innerHTML).toBe('');
    expect(text('.cursor')).toBe('▊');
  });
});

describe('IngestPanel', () => {
  it('shows the total and one bar per source type, in the given order', async () => {
    program.chunks = [{ source_type: 'text' }, { source_type: 'text' }, { source_type: 'pdf' }];
    await mount(<IngestPanel />);
    expect(text('.panel-title')).toBe('インデックス');
    expect(text('.stats-label')).toBe('総チャンク数');
    expect(text('.stats-number')).toBe('3');
    const rows = $$('.stat-row').map((r) => [
      r.querySelector('.stat-type').textContent,
      r.querySelector('.stat-fill').style.width,
      r.querySelector('.stat-count').textContent,
    ]);
    expect(rows).toEqual([
      ['text', '67%', '2'],
      ['pdf', '33%', '1'],
    ]);
  });

  it('runs the indexing with the trimmed path and the parsed extension list', async () => {
    await mount(<IngestPanel />);
    const run = $('.run-btn');
    expect(text('.run-btn')).toBe('インデックス実行');
    expect(run.disabled).toBe(true);
    await typeInto($('#ingest-path'), '  /docs  ');
    await typeInto($('#ingest-ext'), '.md, TXT');
    expect($('#ingest-path').placeholder).toBe('パスを入力またはボタンで選択');
    expect($('#ingest-ext').placeholder).toBe('例: md, txt, pdf');
    await click(run);
    expect(program.callsOf('ingest')).toEqual([{ path: '/docs', extensions: ['md', 'TXT'] }]);
    expect(text('.result-banner')).toBe('✓ 完了: 2 ファイル / 4 チャンク');
    expect($('.result-banner').classList.contains('success')).toBe(true);
    expect(text('.stats-number')).toBe('4');
  });

  it('Enter in the path field runs it; a failure shows in the result and the error banner', async () => {
    await mount(<IngestPanel />);
    program.failNext.ingest = 'Path not found: /nope';
    await typeInto($('#ingest-path'), '/nope');
    await key($('#ingest-path'), { key: 'Enter' });
    expect(program.callsOf('ingest')).toEqual([{ path: '/nope', extensions: null }]);
    expect(text('.result-banner')).toBe('✗ エラー: Path not found: /nope');
    expect($('.result-banner').classList.contains('error')).toBe(true);
    expect(errorMessage.value).toBe('Ingest failed: Path not found: /nope');
  });

  it('disables the form and shows the spinner while ingesting', async () => {
    let release;
    const gate = new Promise((r) => (release = r));
    const real = window.webkit.messageHandlers.quorvel.postMessage;
    window.webkit.messageHandlers.quorvel.postMessage = async (t) => {
      if (JSON.parse(t).cmd === 'ingest') await gate;
      return real(t);
    };
    await mount(<IngestPanel />);
    await typeInto($('#ingest-path'), '/docs');
    await click($('.run-btn'));
    expect(text('.run-btn')).toBe('⟳処理中...');
    expect([$('.run-btn'), $('#ingest-path'), $('#ingest-ext'), ...$$('.pick-btn')].every((e) => e.disabled)).toBe(true);
    await act(async () => release());
    await settle();
    expect($('.run-btn').disabled).toBe(false);
  });

  it('fills the path from the pickers and keeps it when cancelled', async () => {
    await mount(<IngestPanel />);
    const [file, folder] = $$('.pick-btn');
    expect([file.title, folder.title]).toEqual(['ファイルを選択', 'フォルダを選択']);
    program.dialogPath = '/home/u/a.pdf';
    await click(file);
    expect($('#ingest-path').value).toBe('/home/u/a.pdf');
    program.dialogPath = null;
    await click(folder);
    expect($('#ingest-path').value).toBe('/home/u/a.pdf');
    const [fileArgs, folderArgs] = program.callsOf('dialog_open');
    expect(fileArgs).toMatchObject({ directory: false, title: 'インデックス対象ファイルを選択' });
    expect(fileArgs.filters).toEqual([
      { name: 'Documents', extensions: ['pdf', 'md', 'txt', 'html', 'csv', 'xlsx'] },
      { name: 'All Files', extensions: ['*'] },
    ]);
    expect(folderArgs).toMatchObject({ directory: true, title: 'インデックス対象フォルダを選択' });
  });

  it('resets in two steps, and the reset button is disabled on an empty index', async () => {
    await mount(<IngestPanel />);
    expect($('.reset-btn').disabled).toBe(true);
    expect(text('.reset-btn')).toBe('インデックスをリセット');

    program.chunks = [{ source_type: 'md' }];
    await act(async () => {
      indexStats.value = { total_chunks: 1, by_source_type: [['md', 1]] };
    });
    await click($('.reset-btn'));
    expect(program.callsOf('reset_index')).toHaveLength(0);
    expect(text('.reset-warning')).toBe('⚠ インデックスを全削除します。よろしいですか？');
    await click($('.cancel-btn'));
    expect($('.reset-btn')).toBeTruthy();
    expect(program.callsOf('reset_index')).toHaveLength(0);

    await click($('.reset-btn'));
    expect(text('.danger-btn')).toBe('削除する');
    await click($('.danger-btn'));
    expect(program.callsOf('reset_index')).toHaveLength(1);
    expect(text('.result-banner')).toBe('✓ インデックスをリセットしました');
    expect(text('.stats-number')).toBe('0');
    expect($('.reset-btn').disabled).toBe(true);
  });

  it('a failed reset shows "リセット失敗: " and returns to the normal state', async () => {
    await mount(<IngestPanel />);
    await act(async () => {
      indexStats.value = { total_chunks: 2, by_source_type: [['md', 2]] };
    });
    program.failNext.reset_index = 'Failed to clear DB: readonly';
    await click($('.reset-btn'));
    await click($('.danger-btn'));
    expect(text('.result-banner')).toBe('✗ リセット失敗: Failed to clear DB: readonly');
    expect(errorMessage.value).toBe('Reset failed: Failed to clear DB: readonly');
    expect($('.reset-btn')).toBeTruthy();
  });
});
