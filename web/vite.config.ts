import { fileURLToPath, URL } from 'node:url'
import { defineConfig } from 'vite'
import vue from '@vitejs/plugin-vue'

// During development the pages are served by Vite and the API by a running server
// (EVENKO_URL, default http://localhost:8080), the live socket included.
const server = process.env.EVENKO_URL ?? 'http://localhost:8080'

export default defineConfig({
  plugins: [vue()],
  resolve: {
    alias: { '@': fileURLToPath(new URL('./src', import.meta.url)) },
  },
  build: {
    outDir: 'dist',
    assetsDir: 'assets',
    // The venue's phones are recent enough for native modules; no legacy bundle.
    target: 'es2020',
    chunkSizeWarningLimit: 700,
    reportCompressedSize: true,
  },
  server: {
    port: Number(process.env.VITE_PORT ?? 5173),
    strictPort: true,
    proxy: {
      '/api': { target: server, changeOrigin: false, ws: true },
    },
  },
})
