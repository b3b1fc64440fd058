// The page's only way to the program around it.
//
// Page -> program: every command and shell operation is one message on the
// web view's "quorvel" handler, JSON text {cmd, args}; the reply is the JSON
// text {"ok": result} or {"err": "error text"}. `invoke` resolves with the
// result or rejects with a CommandError whose message is the error text.
// Program -> page: the program calls window.__quorvelEvent(name, payload);
// `listen` registers a callback for one event name.
//
// Everything runs on the page's one script thread. Tests replace the native
// side by installing their own window.webkit.messageHandlers.quorvel.

export class CommandError extends Error {
  constructor(text) {
    super(text);
    this.name = 'CommandError';
  }
}

// The plain text of a failure, as shown after a flow's prefix.
export function errorText(err) {
  if (typeof err === 'string') return err;
  if (err instanceof Error) return err.message;
  return String(err);
}

function nativeHandler() {
  const handlers = globalThis.window?.webkit?.messageHandlers;
  return handlers ? handlers.quorvel : undefined;
}

// Runs one command or shell operation; resolves with its result.
export async function invoke(cmd, args = {}) {
  const handler = nativeHandler();
  if (!handler) throw new CommandError('the program bridge is not available');
  let text;
  try {
    text = await handler.postMessage(JSON.stringify({ cmd, args }));
  } catch (err) {
    throw new CommandError(errorText(err));
  }
  let reply;
  try {
    reply = typeof text === 'string' ? JSON.parse(text) : text;
  } catch {
    throw new CommandError(`malformed reply to ${cmd}`);
  }
  if (reply === null || typeof reply !== 'object') throw new CommandError(`malformed reply to ${cmd}`);
  if ('err' in reply) throw new CommandError(String(reply.err));
  return reply.ok === undefined ? null : reply.ok;
}

const listeners = new Map(); // event name -> Set of callbacks

// Registers `cb(payload)` for the event `name`; returns the function that
// removes it again.
export function listen(name, cb) {
  let set = listeners.get(name);
  if (!set) {
    set = new Set();
    listeners.set(name, set);
  }
  const entry = (payload) => cb(payload);
  set.add(entry);
  return () => {
    set.delete(entry);
  };
}

function dispatchEvent(name, payload) {
  const set = listeners.get(String(name));
  if (!set) return;
  for (const cb of [...set]) {
    try {
      cb(payload);
    } catch (err) {
      console.error(`Event listener for ${name} failed:`, err);
    }
  }
}

if (globalThis.window) {
  window.__quorvelEvent = dispatchEvent;
}

// --- shell operations ---------------------------------------------------

// Shows the file or folder picker; the chosen path, or null when cancelled.
export function openDialog(options) {
  return invoke('dialog_open', options);
}

// Asks a yes/no question; true when the user confirms.
export async function askDialog(message, title) {
  const args = { message };
  if (title !== undefined) args.title = title;
  return (await invoke('dialog_ask', args)) === true;
}

// Opens an address in the system's default browser.
export function openUrl(url) {
  return invoke('open_url', { url });
}

// The window's theme, "light" or "dark", as the web view sees the desktop's.
export function currentTheme() {
  const mq = globalThis.window?.matchMedia?.('(prefers-color-scheme: dark)');
  return mq && mq.matches ? 'dark' : 'light';
}

// Calls `cb(theme)` whenever the desktop's theme changes; returns the
// function that stops it.
export function onThemeChange(cb) {
  const mq = globalThis.window?.matchMedia?.('(prefers-color-scheme: dark)');
  if (!mq || !mq.addEventListener) return () => {};
  const handler = (e) => cb(e.matches ? 'dark' : 'light');
  mq.addEventListener('change', handler);
  return () => mq.removeEventListener('change', handler);
}
