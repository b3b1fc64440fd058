// Build and unit-test settings of the page.
// The build writes plain static files (index.html, hashed modules and one
// stylesheet, the icons of public/) that the program embeds and serves.
import { defineConfig } from 'vite';

// Unit tests run in a time zone away from UTC, so that local times show.
if (process.env.VITEST) process.env.TZ = 'Asia/Tokyo';

export default defineConfig({
  base: '/',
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
