// The page's one top-level view: the sidebar (session list or index panel,
// open or closed) and the chat view. Runs the page start-up once.
import { useEffect, useState } from 'preact/hooks';
import { newConversation } from '../flows.js';
import { startPage } from '../startup.js';
import { ChatWindow } from './ChatWindow.jsx';
import { IconButton } from './IconButton.jsx';
import { IngestPanel } from './IngestPanel.jsx';
import { SessionList } from './SessionList.jsx';

function readStorage(key) {
  try {
    return window.localStorage.getItem(key);
  } catch {
    return null;
  }
}

function writeStorage(key, value) {
  try {
    window.localStorage.setItem(key, value);
  } catch {
    // storage unavailable: the setting lasts until the page ends
  }
}

export function AppLayout() {
  const [open, setOpen] = useState(() => readStorage('sidebarOpen') !== 'false');
  const [tab, setTab] = useState(() => {
    const v = readStorage('sidebarActiveTab');
    return !v || v === 'history' ? 'history' : 'ingest';
  });

  useEffect(() => startPage(), []);

  const closeSidebar = () => {
    setOpen(false);
    writeStorage('sidebarOpen', 'false');
  };
  const openSidebar = () => {
    setOpen(true);
    writeStorage('sidebarOpen', 'true');
  };
  const startNew = () => {
    newConversation();
    setTab('history');
  };
  const toggleTab = () => {
    const next = tab === 'ingest' ? 'history' : 'ingest';
    setTab(next);
    writeStorage('sidebarActiveTab', next);
  };
  const openIndex = () => {
    setOpen(true);
    setTab('ingest');
    writeStorage('sidebarOpen', 'true');
    writeStorage('sidebarActiveTab', 'ingest');
  };

  return (
    <div class="app-layout">
      {open ? (
        <aside class="sidebar open">
          <div class="sidebar-header">
            <IconButton icon="close" alt="◀" title="サイドバーを閉じる" onClick={closeSidebar} />
            <IconButton icon="comment" alt="✏" title="新規会話" onClick={startNew} />
            <IconButton icon="folder" alt="📂" title="インデックス" active={tab === 'ingest'} onClick={toggleTab} />
          </div>
          <div class="divider" />
          {tab === 'history' ? (
            <SessionList />
          ) : (
            <div class="sidebar-scroll">
              <IngestPanel />
            </div>
          )}
        </aside>
      ) : (
        <aside class="sidebar closed">
          <IconButton icon="menu" alt="▶" title="サイドバーを開く" onClick={openSidebar} />
          <IconButton icon="comment" alt="✏" title="新規会話" onClick={startNew} />
          <IconButton icon="folder" alt="📂" title="インデックス" onClick={openIndex} />
        </aside>
      )}
      <main class="main-area">
        <ChatWindow />
      </main>
    </div>
  );
}
