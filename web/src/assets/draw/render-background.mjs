// Renders background.webp, the backdrop of the big draw screens: a deep teal-to-ink
// gradient, stage-light rays from the top, two soft glows and a fine dot grid, dark enough
// for white and gold text to read across a hall. Drawn on a canvas in Chromium and saved
// as WebP, so the picture is ours and reproducible:
//   node src/assets/draw/render-background.mjs
import { writeFileSync } from 'node:fs'
import { fileURLToPath } from 'node:url'
import { chromium } from '@playwright/test'

const W = 1920
const H = 1080
const out = fileURLToPath(new URL('./background.webp', import.meta.url))

function paint({ W, H }) {
  const c = document.createElement('canvas')
  c.width = W
  c.height = H
  const g = c.getContext('2d')

  // A seeded generator: the same picture on every run.
  let seed = 20240607
  const rnd = () => ((seed = (seed * 1664525 + 1013904223) >>> 0) / 4294967296)

  const base = g.createLinearGradient(0, 0, W, H)
  base.addColorStop(0, '#0a2a2e')
  base.addColorStop(0.55, '#0b1d2a')
  base.addColorStop(1, '#120f24')
  g.fillStyle = base
  g.fillRect(0, 0, W, H)

  const glow = (x, y, r, color) => {
    const rg = g.createRadialGradient(x, y, 0, x, y, r)
    rg.addColorStop(0, color)
    rg.addColorStop(1, 'rgba(0,0,0,0)')
    g.fillStyle = rg
    g.fillRect(0, 0, W, H)
  }
  glow(W * 0.18, H * 0.12, W * 0.55, 'rgba(38,133,110,0.42)')
  glow(W * 0.88, H * 0.95, W * 0.5, 'rgba(214,160,52,0.20)')
  glow(W * 0.5, H * 0.55, W * 0.35, 'rgba(30,80,110,0.22)')

  // Soft stage-light beams from above the top edge, fading out before the middle.
  g.save()
  g.filter = 'blur(22px)'
  g.translate(W / 2, -H * 0.2)
  for (let i = -3; i <= 3; i++) {
    const a = (i / 3) * 0.75 + (rnd() - 0.5) * 0.05
    const spread = 0.05 + rnd() * 0.03
    const len = H * 1.1
    const ray = g.createLinearGradient(0, 0, 0, len)
    ray.addColorStop(0, 'rgba(255,236,190,0.09)')
    ray.addColorStop(0.5, 'rgba(255,236,190,0.03)')
    ray.addColorStop(1, 'rgba(255,236,190,0)')
    g.save()
    g.rotate(a)
    g.fillStyle = ray
    g.beginPath()
    g.moveTo(0, 0)
    g.lineTo(Math.tan(spread) * len, len)
    g.lineTo(-Math.tan(spread) * len, len)
    g.closePath()
    g.fill()
    g.restore()
  }
  g.restore()

  // A fine dot grid, strongest at the sides, fading towards the centre where the names stand.
  const step = 28
  for (let y = step / 2; y < H; y += step) {
    for (let x = step / 2; x < W; x += step) {
      const dx = (x - W / 2) / (W / 2)
      const dy = (y - H / 2) / (H / 2)
      const edge = Math.min(1, Math.sqrt(dx * dx * 0.9 + dy * dy * 0.6))
      const alpha = 0.14 * edge * edge
      if (alpha < 0.01) continue
      g.fillStyle = `rgba(180,225,215,${alpha.toFixed(3)})`
      g.beginPath()
      g.arc(x, y, 1.3, 0, Math.PI * 2)
      g.fill()
    }
  }

  // A few blurred sparkles, like out-of-focus lights.
  g.save()
  g.filter = 'blur(6px)'
  for (let i = 0; i < 46; i++) {
    const x = rnd() * W
    const y = rnd() * H
    const dx = (x - W / 2) / (W / 2)
    const dy = (y - H / 2) / (H / 2)
    if (dx * dx + dy * dy < 0.45) continue
    const r = 4 + rnd() * 14
    const warm = rnd() < 0.5
    g.fillStyle = warm ? `rgba(245,196,81,${0.08 + rnd() * 0.12})` : `rgba(120,220,200,${0.06 + rnd() * 0.1})`
    g.beginPath()
    g.arc(x, y, r, 0, Math.PI * 2)
    g.fill()
  }
  g.restore()

  // Darken the edges a little (vignette).
  const v = g.createRadialGradient(W / 2, H / 2, H * 0.35, W / 2, H / 2, W * 0.75)
  v.addColorStop(0, 'rgba(0,0,0,0)')
  v.addColorStop(1, 'rgba(0,0,0,0.45)')
  g.fillStyle = v
  g.fillRect(0, 0, W, H)

  return c.toDataURL('image/webp', 0.8)
}

const browser = await chromium.launch({
  executablePath: process.env.CHROMIUM_PATH ?? '/usr/bin/chromium',
  args: ['--no-sandbox', '--disable-gpu'],
})
try {
  const page = await browser.newPage()
  const url = await page.evaluate(paint, { W, H })
  if (!url.startsWith('data:image/webp;base64,')) throw new Error('the browser made no WebP')
  const bytes = Buffer.from(url.slice(url.indexOf(',') + 1), 'base64')
  writeFileSync(out, bytes)
  console.log(`${out}: ${bytes.length} bytes`)
} finally {
  await browser.close()
}
