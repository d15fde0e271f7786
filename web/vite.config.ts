import { defineConfig } from 'vite'
import vue from '@vitejs/plugin-vue'
import { fileURLToPath } from 'node:url'
import { cspPlugin } from './build-tools/csp.ts'
import { preloadFontsPlugin } from './build-tools/preload-fonts.ts'

export default defineConfig({
  plugins: [vue(), cspPlugin(process.env), preloadFontsPlugin()],
  base: '/',
  resolve: { alias: [{ find: /^@\//, replacement: fileURLToPath(new URL('./src/', import.meta.url)) }] },
  build: {
    // The desktop shell's engine is Chromium 102.
    target: 'chrome102',
    outDir: 'dist',
    emptyOutDir: true,
    assetsInlineLimit: 0,
  },
  server: { host: '127.0.0.1', port: 5173, strictPort: true },
  test: {
    environment: 'happy-dom',
    include: ['tests/unit/**/*.test.ts'],
    // Starting a server in a hook can take seconds when every core is busy.
    hookTimeout: 30000,
    // The first mount of the whole client after vi.resetModules transforms it anew: seconds when every core is busy.
    testTimeout: 30000,
  },
})
