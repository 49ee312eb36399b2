// Writes a gzip twin ("<name>.gz", best compression) beside every text file of the build
// that gzip makes smaller; the server sends the twin to clients that take gzip.
import { readdirSync, readFileSync, statSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'
import { gzipSync, constants } from 'node:zlib'

const root = process.argv[2] ?? 'dist'
const compressible = /\.(html|js|mjs|css|svg|json|yaml|txt|map|webmanifest)$/

function walk(dir) {
  for (const name of readdirSync(dir)) {
    const path = join(dir, name)
    if (statSync(path).isDirectory()) walk(path)
    else if (compressible.test(name)) {
      const raw = readFileSync(path)
      const gz = gzipSync(raw, { level: constants.Z_BEST_COMPRESSION })
      // Small files gain nothing worth a second lookup.
      if (raw.length >= 512 && gz.length < raw.length * 0.9) writeFileSync(path + '.gz', gz)
    }
  }
}

walk(root)
