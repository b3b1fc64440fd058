// Small pure helpers: session ids, dates and times, the extension field.

function pad2(n) {
  return String(n).padStart(2, '0');
}

// The session id of the given local time: YYYYMMDD_HHMMSS.
export function newSessionId(now = new Date()) {
  return (
    String(now.getFullYear()).padStart(4, '0') +
    pad2(now.getMonth() + 1) +
    pad2(now.getDate()) +
    '_' +
    pad2(now.getHours()) +
    pad2(now.getMinutes()) +
    pad2(now.getSeconds())
  );
}

// "20250131_093005" -> "2025/01/31 09:30"; shorter or absent ids unchanged.
export function formatSessionDate(id) {
  if (!id || id.length < 15) return id;
  return `${id.slice(0, 4)}/${id.slice(4, 6)}/${id.slice(6, 8)} ${id.slice(9, 11)}:${id.slice(11, 13)}`;
}

// The local hour and minute of a stored time: Unix seconds in decimal, or a
// date-time text as the page writes it. '' for an empty or unreadable text.
export function bubbleTime(createdAt) {
  if (!createdAt) return '';
  const date = /^[0-9]+$/.test(createdAt) ? new Date(Number(createdAt) * 1000) : new Date(createdAt);
  if (Number.isNaN(date.getTime())) return '';
  return date.toLocaleTimeString('ja-JP', { hour: '2-digit', minute: '2-digit' });
}

// The extension list of the index panel's filter field: null (all files)
// when the field is blank, else the comma-separated pieces, each trimmed and
// without one leading ".". Letter case and empty pieces are kept.
export function parseExtensions(field) {
  if (field.trim() === '') return null;
  return field.split(',').map((piece) => {
    const t = piece.trim();
    return t.startsWith('.') ? t.slice(1) : t;
  });
}
