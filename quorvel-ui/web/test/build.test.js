// @vitest-environment node
// The built files, as the program embeds and serves them.
import { mkdtempSync, readdirSync, readFileSync, rmSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, relative } from 'node:path';
import { fileURLToPath } from 'node:url';
import { build } from 'vite';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';

const webDir = fileURLToPath(new URL('..', import.meta.url));
let out;
let files;
let indexHtml;

function walk(dir) {
  return readdirSync(dir).flatMap((name) => {
    const full = join(dir, name);
    return statSync(full).isDirectory() ? walk(full) : [full];
  });
}

beforeAll(async () => {
  out = mkdtempSync(join(tmpdir(), 'quorvel-page-'));
  await build({ root: webDir, logLevel: 'silent', build: { outDir: out, emptyOutDir: true } });
  files = walk(out).map((f) => relative(out, f)).sort();
  indexHtml = readFileSync(join(out, 'index.html'), 'utf8');
}, 60000);

afterAll(() => {
  if (out) rmSync(out, { recursive: true, force: true });
});

describe('build output', () => {
  it('holds the start document, one module, one stylesheet, the favicon and the icons', () => {
    const icons = ['break', 'close', 'comment', 'file', 'folder', 'home', 'menu', 'send'].map((n) => `img/${n}.svg`);
    const expected = ['favicon.png', 'img/icon.png', 'index.html', ...icons];
    expect(files.filter((f) => !f.startsWith('assets/'))).toEqual(expected.sort());
    const assets = files.filter((f) => f.startsWith('assets/'));
    expect(assets.filter((f) => f.endsWith('.js'))).toHaveLength(1);
    expect(assets.filter((f) => f.endsWith('.css'))).toHaveLength(1);
    expect(assets).toHaveLength(2);
  });

  it('has no inline script or style, and every script and stylesheet is a file of its own', () => {
    const scripts = [...indexHtml.matchAll(/<script\b([^>]*)>([\s\S]*?)<\/script>/g)];
    expect(scripts.length).toBeGreaterThan(0);
    for (const [, attrs, body] of scripts) {
      expect(body.trim()).toBe('');
      const src = /src="\/([^"]+)"/.exec(attrs);
      expect(src, attrs).not.toBeNull();
      expect(files).toContain(src[1]);
    }
    expect(indexHtml).not.toMatch(/<style\b/);
    expect(indexHtml).not.toMatch(/\sstyle=/);
    expect(indexHtml).not.toMatch(/\son[a-z]+=/);
    for (const [, href] of indexHtml.matchAll(/href="\/([^"]+)"/g)) expect(files).toContain(href);
  });

  it('declares a policy that allows only its own origin and no inline script', () => {
    const csp = /<meta http-equiv="Content-Security-Policy" content="([^"]+)"/.exec(indexHtml)?.[1];
    expect(csp).toBeTruthy();
    const directives = Object.fromEntries(
      csp.split(';').map((d) => d.trim().split(/\s+/)).filter((d) => d[0]).map(([name, ...values]) => [name, values]),
    );
    expect(directives['default-src']).toEqual(["'self'"]);
    expect(directives['script-src']).toEqual(["'self'"]);
    // Frames, objects and embeds in a rendered reply load nothing: a frame of
    // the page's own start document would run a second copy of the page.
    for (const name of ['frame-src', 'child-src', 'object-src']) expect(directives[name], name).toEqual(["'none'"]);
    expect(csp).not.toMatch(/unsafe-inline|unsafe-eval|https?:|\*/);
  });

  it('draws the eight icons as 512 x 512 pictograms in dark grey', () => {
    for (const f of files.filter((n) => n.endsWith('.svg'))) {
      const svg = readFileSync(join(out, f), 'utf8');
      expect(svg, f).toMatch(/viewBox="0 0 512 512"/);
      expect(svg, f).toMatch(/fill="#4B4B4B"/);
      expect(svg, f).not.toMatch(/<script|href=/);
    }
  });

  it('has a start document in UTF-8 with a device-width viewport and the favicon', () => {
    expect(indexHtml).toMatch(/<meta charset="utf-8"/i);
    expect(indexHtml).toMatch(/<meta name="viewport" content="width=device-width/);
    expect(indexHtml).toMatch(/<link rel="icon" href="\/favicon.png"/);
  });
});
