// Message text -> HTML: CommonMark with tables, strikethrough, autolinked
// addresses and task lists (disabled check boxes); single line breaks are
// kept as breaks and raw HTML passes through. Scripts inside it never run:
// the page's content-security policy allows no inline script.
import MarkdownIt from 'markdown-it';
import taskLists from 'markdown-it-task-lists';

const md = new MarkdownIt({ html: true, linkify: true, breaks: true });
md.use(taskLists, { enabled: false });

// Autolinked addresses as GitHub has them: http(s)://, e-mail addresses and
// "www." hosts (linked with http://), but not protocol-relative "//host".
md.linkify.add('www.', {
  validate(text, pos, self) {
    const re = self.re.get_relative_proto_validator();
    re.lastIndex = pos;
    const m = re.exec(text);
    return m ? m[0].length : 0;
  },
  normalize(match) {
    match.url = 'http://' + match.url;
  },
});
md.linkify.add('//', null);

// Strikethrough as GitHub has it: two tildes (built in) or one (~text~); a
// single tilde pairs only with a single tilde, so its delimiters get a kind
// of their own.
const SINGLE_TILDE = 0x7e + 0x10000;
md.inline.ruler.before('strikethrough', 'strikethrough_single', (state, silent) => {
  if (silent || state.src.charCodeAt(state.pos) !== 0x7e) return false;
  const scanned = state.scanDelims(state.pos, true);
  if (scanned.length !== 1) return false;
  const token = state.push('text', '', 0);
  token.content = '~';
  state.delimiters.push({
    marker: SINGLE_TILDE,
    length: 0,
    token: state.tokens.length - 1,
    end: -1,
    open: scanned.can_open,
    close: scanned.can_close,
  });
  state.pos += 1;
  return true;
});
function pairSingleTildes(state, delimiters) {
  for (const d of delimiters) {
    if (d.marker !== SINGLE_TILDE || d.end === -1) continue;
    Object.assign(state.tokens[d.token], { type: 's_open', tag: 's', nesting: 1, markup: '~', content: '' });
    Object.assign(state.tokens[delimiters[d.end].token], { type: 's_close', tag: 's', nesting: -1, markup: '~', content: '' });
  }
}
md.inline.ruler2.after('strikethrough', 'strikethrough_single', (state) => {
  pairSingleTildes(state, state.delimiters);
  for (const meta of state.tokens_meta) if (meta?.delimiters) pairSingleTildes(state, meta.delimiters);
});

// Table cell alignment as classes: the policy also blocks style attributes.
md.core.ruler.push('align_classes', (state) => {
  for (const token of state.tokens) {
    if (token.type !== 'th_open' && token.type !== 'td_open') continue;
    const i = token.attrIndex('style');
    if (i < 0) continue;
    const m = /text-align:\s*(left|right|center)/.exec(token.attrs[i][1]);
    token.attrs.splice(i, 1);
    if (m) token.attrJoin('class', 'align-' + m[1]);
  }
});

// Bubbles keep white space as written (pre-wrap), so line breaks must not be
// doubled by the line feeds the renderer puts after tags.
md.renderer.rules.softbreak = () => '<br>';
md.renderer.rules.hardbreak = () => '<br>';

// A <meta http-equiv="refresh"> in a message would reload the page or open
// any address in the system browser as soon as it is shown (the policy stops
// scripts, not refreshes): meta tags of raw HTML are shown as text.
for (const rule of ['html_block', 'html_inline']) {
  md.renderer.rules[rule] = (tokens, idx) => tokens[idx].content.replace(/<(?=meta\b)/gi, '&lt;');
}

export function renderMarkdown(text) {
  if (!text) return '';
  return md.render(text).replace(/>\n+</g, '><').replace(/\n+$/, '');
}
