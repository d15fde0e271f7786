import { defineConfig } from 'vite'
import vue from '@vitejs/plugin-vue'
import { fileURLToPath } from 'node:url'
import { availableParallelism } from 'node:os'
import { cspPlugin } from './build-tools/csp.ts'
import { preloadFontsPlugin } from './build-tools/preload-fonts.ts'

export default defineConfig({
  // every component is written with setup(): Vue without the options API is less to compile at the start
  plugins: [vue({ features: { optionsAPI: false } }), cspPlugin(process.env), preloadFontsPlugin()],
  base: '/',
  resolve: { alias: [{ find: /^@\//, replacement: fileURLToPath(new URL('./src/', import.meta.url)) }] },
  build: {
    // The desktop shell's engine is Chromium 102.
    target: 'chrome102',
    outDir: 'dist',
    emptyOutDir: true,
    assetsInlineLimit: 0,
    rolldownOptions: {
      output: {
        // The desktop shell's engine takes a file in 64 KB pieces, each only after the page has read the
        // one before; Vue in chunks of its own keeps every file of the start below that, and the engine
        // compiles each as it comes instead of all at the end.
        codeSplitting: {
          groups: [
            { name: 'vue-reactivity', test: /node_modules[\\/]@vue[\\/](reactivity|shared)[\\/]/, priority: 2 },
            { name: 'vue-runtime', test: /node_modules[\\/](@vue[\\/]runtime-(core|dom)|vue)[\\/]/, priority: 1 },
          ],
        },
      },
    },
  },
  server: { host: '127.0.0.1', port: 5173, strictPort: true },
  test: {
    environment: 'happy-dom',
    include: ['tests/unit/**/*.test.ts'],
    // Time limits only end a hang: on a machine whose every core is busy, starting a server in a hook
    // or the first mount of the whole client after vi.resetModules takes many seconds.
    hookTimeout: 120_000,
    testTimeout: 120_000,
    // vi.waitFor's own default of one second is raised to the same end
    setupFiles: ['tests/unit/support/setup.ts'],
    // a worker per core: the default keeps one core back for the main process, which on two cores
    // leaves a single worker
    maxWorkers: availableParallelism(),
  },
})
