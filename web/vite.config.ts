import { readFileSync } from 'node:fs'
import { createRequire } from 'node:module'
import { dirname, join } from 'node:path'
import { fileURLToPath, URL } from 'node:url'
import { defineConfig, type Plugin } from 'vite'
import vue from '@vitejs/plugin-vue'

// During development the pages are served by Vite and the API by a running server
// (EVENKO_URL, default http://localhost:8080), the live socket included.
const server = process.env.EVENKO_URL ?? 'http://localhost:8080'

// The API viewer the server shows under /api/swagger/: Swagger UI from the swagger-ui-dist
// package with our own page and start script (web/swagger), written to dist/api/swagger/.
// The server's static file handler refuses every path under /api, so these files are
// reached only through the viewer's route. Source map references are cut off: the maps
// are not shipped.
function apiViewer(): Plugin {
  const swaggerDist = dirname(createRequire(import.meta.url).resolve('swagger-ui-dist/package.json'))
  const ownDir = fileURLToPath(new URL('./swagger', import.meta.url))
  const files: [dir: string, name: string][] = [
    [swaggerDist, 'swagger-ui-bundle.js'],
    [swaggerDist, 'swagger-ui-bundle.js.LICENSE.txt'],
    [swaggerDist, 'swagger-ui.css'],
    [ownDir, 'index.html'],
    [ownDir, 'init.js'],
    [ownDir, 'viewer.css'],
  ]
  return {
    name: 'evenko-api-viewer',
    apply: 'build',
    generateBundle() {
      for (const [dir, name] of files) {
        const text = readFileSync(join(dir, name), 'utf8').replace(/\n?\/[*/]# sourceMappingURL=\S+?(\s*\*\/)?\s*$/, '\n')
        this.emitFile({ type: 'asset', fileName: `api/swagger/${name}`, source: text })
      }
    },
  }
}

export default defineConfig({
  plugins: [vue(), apiViewer()],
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
