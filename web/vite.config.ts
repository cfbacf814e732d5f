// Builds the case team's web application into dist/ with fixed file names, so that the
// executable can embed them (see backend/web/).
import { defineConfig } from 'vite';

export default defineConfig({
  base: './',
  // `npx vite` serves the page for development; its API calls go to a service on port 8000.
  server: { proxy: { '/advisors': 'http://127.0.0.1:8000', '/api': 'http://127.0.0.1:8000' } },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    target: 'es2020',
    modulePreload: false,
    assetsInlineLimit: 0,
    cssCodeSplit: false,
    reportCompressedSize: false,
    rollupOptions: {
      output: {
        entryFileNames: 'app.js',
        chunkFileNames: 'app-[name].js',
        assetFileNames: (asset) => (asset.names?.some((n) => n.endsWith('.css')) ? 'app.css' : '[name][extname]'),
        inlineDynamicImports: true,
      },
    },
  },
});
