// Build and unit-test settings of the page.
// The build writes plain static files (index.html, hashed modules and one
// stylesheet, the icons of public/) that the program embeds and serves.
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { defineConfig } from 'vite';

// The application icon (also the window's and the tray's) is the program's
// own; the page serves it as its favicon, the assistant's avatar and the
// welcome picture.
const APP_ICON = fileURLToPath(new URL('../icons/icon.png', import.meta.url));

function appIcon() {
  return {
    name: 'quorvel-app-icon',
    configureServer(server) {
      server.middlewares.use((req, res, next) => {
        if (req.url !== '/favicon.png' && req.url !== '/img/icon.png') return next();
        res.setHeader('Content-Type', 'image/png');
        res.end(readFileSync(APP_ICON));
      });
    },
    generateBundle() {
      const source = readFileSync(APP_ICON);
      this.emitFile({ type: 'asset', fileName: 'favicon.png', source });
      this.emitFile({ type: 'asset', fileName: 'img/icon.png', source });
    },
  };
}

// Unit tests run in a time zone away from UTC, so that local times show.
if (process.env.VITEST) process.env.TZ = 'Asia/Tokyo';

export default defineConfig({
  base: '/',
  plugins: [appIcon()],
  oxc: {
    jsx: { runtime: 'automatic', importSource: 'preact' },
  },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    // Everything is served from memory under the app's own origin: no inline
    // assets (the content-security policy allows no data: scripts or styles).
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    sourcemap: false,
    target: 'es2022',
  },
  test: {
    environment: 'happy-dom',
    include: ['test/**/*.test.{js,jsx}'],
    restoreMocks: true,
  },
});
