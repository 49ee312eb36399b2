// Time from navigation to a usable entrance scan page on a throttled phone: a mid-range
// phone's CPU (4x slower than this machine) on a venue Wi-Fi/slow 4G link (150 ms round
// trip, 1.6 Mbit/s down, 750 kbit/s up). "Usable" means the scanner's code field is on the
// screen and focused. First visit (empty cache) and a second visit (cached assets).
import { test, chromium } from '@playwright/test'
import { chromiumArgs, chromiumPath } from '../playwright.config'
import { Evenko } from '../tests/support/evenko'

const runs = Number(process.env.RUNS ?? 5)

test('scan page: navigation to usable on a throttled phone', async () => {
  const evenko = await Evenko.start()
  try {
    const event = await evenko.api<{ id: number }>('POST', '/events', { name: 'Замер' })
    const cookie = (await evenko.sessionCookie()).split('=')
    const browser = await chromium.launch({ executablePath: chromiumPath, args: chromiumArgs })
    const cold: number[] = []
    const warm: number[] = []
    for (let i = 0; i < runs; i++) {
      const context = await browser.newContext({
        viewport: { width: 390, height: 844 },
        isMobile: true,
        hasTouch: true,
        deviceScaleFactor: 3,
      })
      await context.addCookies([{ name: cookie[0], value: cookie[1], url: evenko.url }])
      const page = await context.newPage()
      const cdp = await context.newCDPSession(page)
      await cdp.send('Network.enable')
      await cdp.send('Network.emulateNetworkConditions', {
        offline: false,
        latency: 150,
        downloadThroughput: (1.6 * 1024 * 1024) / 8,
        uploadThroughput: (750 * 1024) / 8,
      })
      await cdp.send('Emulation.setCPUThrottlingRate', { rate: 4 })
      for (const list of [cold, warm]) {
        const start = Date.now()
        await page.goto(`${evenko.url}/event/${event.id}/scan`)
        await page.waitForFunction(() => {
          const el = document.activeElement as HTMLElement | null
          return !!el && el.tagName === 'INPUT' && el.offsetParent !== null
        })
        list.push(Date.now() - start)
      }
      await context.close()
    }
    await browser.close()
    const median = (xs: number[]) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)]
    console.log(`scan page usable, first visit:  median ${median(cold)} ms  (${cold.join(', ')})`)
    console.log(`scan page usable, second visit: median ${median(warm)} ms  (${warm.join(', ')})`)
  } finally {
    await evenko.stop()
  }
})
