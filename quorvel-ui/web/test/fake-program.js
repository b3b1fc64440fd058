// A stand-in for the program behind the page's bridge: it answers the same
// JSON messages on window.webkit.messageHandlers.quorvel and sends events
// through window.__quorvelEvent, keeping a small in-memory model of sessions
// in memory, saved history files and the index, so that flows and views run
// against something that behaves like the real commands.

export function createFakeProgram(win = window) {
  const program = {
    calls: [], // every message received: {cmd, args}
    memory: new Map(), // session id -> {id, title, messages}
    saved: new Map(), // session id -> conversation as saved to its history file
    chunks: [], // {source_type}
    // Behaviour hooks a test may replace.
    replyTokens: ['こんにちは', '、', '世界'],
    failNext: {}, // cmd -> error text for its next call
    dialogPath: null, // what dialog_open returns
    dialogAnswer: false, // what dialog_ask returns
    ingestResult: null, // null: derived from the arguments
    chatGate: null, // a promise the chat command waits on before it answers
    chatFailure: null, // error text the chat command fails with after streaming
    beforeChat: null, // called with the args once the chat command starts
    emit(name, payload) {
      win.__quorvelEvent(name, payload);
    },
    callsOf(cmd) {
      return program.calls.filter((c) => c.cmd === cmd).map((c) => c.args);
    },
  };

  const commands = {
    async load_history() {
      return [...program.saved.values()]
        .sort((a, b) => (a.id < b.id ? 1 : -1))
        .map((c) => ({ session_id: c.id, title: c.title ?? '', path: `/history/${c.id}.json` }));
    },
    async load_conversation({ sessionId }) {
      const conv = program.saved.get(sessionId);
      if (!conv) throw new Error(`Session not found: ${sessionId}`);
      program.memory.set(sessionId, structuredClone(conv));
      return structuredClone(conv);
    },
    async save_session({ sessionId }) {
      const conv = program.memory.get(sessionId);
      if (conv && conv.messages.length > 0) program.saved.set(sessionId, structuredClone(conv));
      return null;
    },
    async delete_session({ sessionId }) {
      return program.memory.delete(sessionId);
    },
    async chat({ sessionId, message }) {
      if (!program.memory.has(sessionId)) program.memory.set(sessionId, { id: sessionId, title: null, messages: [] });
      if (program.beforeChat) program.beforeChat({ sessionId, message });
      for (const token of program.replyTokens) program.emit('stream_token', { session_id: sessionId, token });
      if (program.chatGate) await program.chatGate;
      if (program.chatFailure) throw new Error(program.chatFailure);
      const conv = structuredClone(program.memory.get(sessionId));
      const now = String(Math.floor(Date.now() / 1000));
      const reply = program.replyTokens.join('');
      conv.messages.push({ role: 'user', content: message, created_at: now });
      conv.messages.push({ role: 'assistant', content: reply, created_at: now });
      if (conv.title === null) conv.title = message.slice(0, 10);
      program.memory.set(sessionId, conv);
      return reply;
    },
    async index_stats() {
      const counts = new Map();
      for (const c of program.chunks) counts.set(c.source_type, (counts.get(c.source_type) ?? 0) + 1);
      const pairs = [...counts.entries()].sort((a, b) => b[1] - a[1]);
      return { total_chunks: program.chunks.length, by_source_type: pairs };
    },
    async ingest({ path, extensions }) {
      if (program.ingestResult) return program.ingestResult;
      const kinds = extensions && extensions.length ? extensions.map((e) => e.toLowerCase()) : ['text'];
      for (const k of kinds) program.chunks.push({ source_type: k || 'text' }, { source_type: k || 'text' });
      return { total_chunks: kinds.length * 2, files_processed: kinds.length, path };
    },
    async reset_index() {
      program.chunks = [];
      return null;
    },
    async dialog_open() {
      return program.dialogPath;
    },
    async dialog_ask() {
      return program.dialogAnswer;
    },
    async open_url() {
      return null;
    },
  };

  win.webkit = {
    messageHandlers: {
      quorvel: {
        async postMessage(text) {
          const { cmd, args } = JSON.parse(text);
          program.calls.push({ cmd, args });
          if (cmd in program.failNext) {
            const err = program.failNext[cmd];
            delete program.failNext[cmd];
            return JSON.stringify({ err });
          }
          const body = commands[cmd];
          if (!body) return JSON.stringify({ err: `unknown command ${cmd}` });
          try {
            const result = await body(args ?? {});
            return JSON.stringify({ ok: result === undefined ? null : result });
          } catch (err) {
            return JSON.stringify({ err: err.message });
          }
        },
      },
    },
  };
  return program;
}
