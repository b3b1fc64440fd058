import { describe, expect, it } from 'vitest';
import { bubbleTime, formatSessionDate, newSessionId, parseExtensions } from '../src/format.js';
import { renderMarkdown } from '../src/markdown.js';

describe('session ids and dates', () => {
  it('makes a zero-padded 15-character id from the local time', () => {
    expect(newSessionId(new Date(2025, 0, 3, 4, 5, 6))).toBe('20250103_040506');
    expect(newSessionId(new Date(2025, 11, 31, 23, 59, 59))).toBe('20251231_235959');
  });

  it.each([
    ['20250131_093005', '2025/01/31 09:30'],
    ['20250131_09300', '20250131_09300'],
    ['', ''],
    [undefined, undefined],
    ['20250131_093005_extra', '2025/01/31 09:30'],
  ])('formatSessionDate(%j) is %j', (id, shown) => {
    expect(formatSessionDate(id)).toBe(shown);
  });

  it.each([
    ['1735689600', '09:00'], // 2025-01-01 00:00 UTC, shown in Japan
    [new Date(2025, 5, 1, 9, 5).toISOString(), '09:05'],
    ['', ''],
    ['yesterday', ''],
  ])('bubble time of %j is %j', (createdAt, shown) => {
    expect(bubbleTime(createdAt)).toBe(shown);
  });
});

describe('extension field', () => {
  it.each([
    ['', null],
    ['   ', null],
    [' .md , TXT ,, ', ['md', 'TXT', '', '']],
    ['..md', ['.md']],
    ['pdf', ['pdf']],
    [',', ['', '']],
  ])('%j gives %j', (field, list) => {
    expect(parseExtensions(field)).toEqual(list);
  });
});

describe('markdown', () => {
  it.each([
    ['line breaks', 'a\nb', '<p>a<br>b</p>'],
    ['strikethrough and autolinks', '~~old~~ https://example.com', '<p><s>old</s> <a href="https://example.com">https://example.com</a></p>'],
    ['strikethrough with one tilde, paired only with one', '~one~ ~~a~ x~y~z', '<p><s>one</s> ~~a~ x<s>y</s>z</p>'],
    ['www. addresses link with http://', 'see www.example.com/a.', '<p>see <a href="http://www.example.com/a">www.example.com/a</a>.</p>'],
    ['file names and protocol-relative paths stay text', 'README.md, //host.example/x', '<p>README.md, //host.example/x</p>'],
    ['raw HTML passes through', 'x <b>bold</b>', '<p>x <b>bold</b></p>'],
    ['an inline meta refresh stays text', 'x <META http-equiv="refresh" content="0">', '<p>x &lt;META http-equiv="refresh" content="0"></p>'],
    ['a meta refresh block stays text', '<meta http-equiv=refresh content="0;url=https://example.com/">\n<b>b</b>', '&lt;meta http-equiv=refresh content="0;url=https://example.com/"><b>b</b>'],
    ['empty text', '', ''],
  ])('%s', (_name, text, html) => {
    expect(renderMarkdown(text)).toBe(html);
  });

  it('renders tables with alignment as classes, never style attributes', () => {
    const html = renderMarkdown('| a | b | c |\n|:--|:-:|--:|\n| 1 | 2 | 3 |');
    expect(html).toContain('<th class="align-left">a</th><th class="align-center">b</th><th class="align-right">c</th>');
    expect(html).not.toContain('style=');
  });

  it('renders task-list items as disabled check boxes', () => {
    const html = renderMarkdown('- [ ] todo\n- [x] done');
    expect(html.match(/<input[^>]*>/g)).toEqual([
      '<input class="task-list-item-checkbox" disabled="" type="checkbox">',
      '<input class="task-list-item-checkbox" checked="" disabled="" type="checkbox">',
    ]);
  });

  it('keeps code blocks as written', () => {
    expect(renderMarkdown('```\nif a < b:\n    go()\n```')).toBe('<pre><code>if a &lt; b:\n    go()\n</code></pre>');
  });
});
