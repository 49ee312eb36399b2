// Prints the size of every built script and style sheet, raw and gzip-compressed (what
// the server sends), largest first, and marks the entry bundle.
import { readdirSync, readFileSync } from 'node:fs'
import { join } from 'node:path'
import { gzipSync, constants } from 'node:zlib'

const dist = process.argv[2] ?? 'dist'
const index = readFileSync(join(dist, 'index.html'), 'utf8')
const rows = []
for (const name of readdirSync(join(dist, 'assets'))) {
  if (!/\.(js|css)$/.test(name)) continue
  const raw = readFileSync(join(dist, 'assets', name))
  const gz = gzipSync(raw, { level: constants.Z_BEST_COMPRESSION }).length
  rows.push({ name, raw: raw.length, gz, entry: index.includes(name) })
}
rows.sort((a, b) => b.gz - a.gz)
const kb = (n) => (n / 1024).toFixed(1).padStart(7)
console.log('    raw KiB   gzip KiB  file')
for (const r of rows) console.log(`${kb(r.raw)}    ${kb(r.gz)}   ${r.name}${r.entry ? '  (entry)' : ''}`)
const entry = rows.filter((r) => r.entry)
console.log(`entry total: ${kb(entry.reduce((s, r) => s + r.raw, 0))} raw, ${kb(entry.reduce((s, r) => s + r.gz, 0))} gzip`)
