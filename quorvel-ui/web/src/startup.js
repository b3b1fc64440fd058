// What the page does once when its layout is first shown: follow the
// window's theme, load the index statistics, send web links to the system
// browser, and switch off the web view's context menu and reload keys.
// Returns the function that undoes the listeners.
import { currentTheme, onThemeChange, openUrl } from './bridge.js';
import { loadIndexStats } from './flows.js';

export function applyTheme(theme) {
  document.documentElement.classList.toggle('dark', theme === 'dark');
}

// A link to another address of the page's own origin (a relative link in a
// reply, such as "guide.md") would replace the whole interface with the error
// view, or with that file, and nothing would lead back: such a click does
// nothing. A link to a place in the same document stays with the web view.
function leavesThePage(link) {
  if (link.protocol !== location.protocol || link.host !== location.host) return false;
  return link.pathname !== location.pathname || link.search !== location.search || link.hash === '';
}

function onLinkClick(e) {
  const target = e.target instanceof Element ? e.target : e.target?.parentElement;
  const link = target ? target.closest('a') : null;
  if (!link) return;
  const href = link.getAttribute('href') || '';
  if (href.startsWith('http://') || href.startsWith('https://')) {
    e.preventDefault();
    e.stopPropagation();
    openUrl(href).catch((err) => console.error('Failed to open link:', err));
  } else if (link.hasAttribute('href') && leavesThePage(link)) {
    e.preventDefault();
    e.stopPropagation();
  }
}

function onContextMenu(e) {
  e.preventDefault();
}

function onKeyDown(e) {
  if (e.key === 'F5' || e.key === 'F7' || (e.ctrlKey && e.key === 'r')) {
    e.preventDefault();
    e.stopPropagation();
  }
}

export function startPage() {
  applyTheme(currentTheme());
  const stopTheme = onThemeChange(applyTheme);
  loadIndexStats();
  document.addEventListener('click', onLinkClick, true);
  document.addEventListener('contextmenu', onContextMenu);
  document.addEventListener('keydown', onKeyDown);
  return () => {
    stopTheme();
    document.removeEventListener('click', onLinkClick, true);
    document.removeEventListener('contextmenu', onContextMenu);
    document.removeEventListener('keydown', onKeyDown);
  };
}
