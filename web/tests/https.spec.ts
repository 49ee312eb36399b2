// Phones at the entrance reach the box over the venue's network: browsers give the camera
// only to secure pages, so the box serves HTTPS with an authority it makes on first start.
// A phone that trusts that authority once (downloaded from the organiser's phones page)
// scans by camera on the box's network address; over plain HTTP the page says why the
// camera is not offered.
import { spawnSync } from 'node:child_process'
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs'
import { networkInterfaces, tmpdir } from 'node:os'
import { join } from 'node:path'
import { chromium, test, expect } from '@playwright/test'
import { chromiumArgs, chromiumPath } from '../playwright.config'
import { writeQrVideo } from './support/camera'
import { Evenko, freePort, signInByCookie } from './support/evenko'
import { createEvent, registerAtDesk } from './support/gate'

const phone = { viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true, locale: 'ru-RU' }

// The first IPv4 address of this machine other than loopback, as a phone on the same
// network would use it.
function lanAddress(): string | undefined {
  for (const list of Object.values(networkInterfaces())) {
    for (const a of list ?? []) if (a.family === 'IPv4' && !a.internal) return a.address
  }
  return undefined
}

function run(cmd: string, args: string[]) {
  const r = spawnSync(cmd, args, { encoding: 'utf8' })
  if (r.status !== 0) throw new Error(`${cmd} ${args.join(' ')}: ${r.stderr}`)
}

test('a phone that trusts the box once scans by camera over its HTTPS address', async ({ browser }) => {
  const lan = lanAddress()
  test.skip(!lan, 'this machine has no address besides loopback')
  const httpsPort = await freePort()
  const evenko = await Evenko.start({ extraYaml: `https_port: ${httpsPort}` })
  const dir = mkdtempSync(join(tmpdir(), 'evenko-https-'))
  try {
    const event = await createEvent(evenko, 'Ярмарка по https')
    const ticket = await registerAtDesk(evenko, event.id, {
      first_name: 'Вера',
      last_name: 'Защищённая',
      email: `https-${Date.now()}@example.org`,
    })

    // The organiser downloads the box's authority from the phones page.
    const desk = await browser.newContext({ baseURL: evenko.url, locale: 'ru-RU' })
    await signInByCookie(desk, evenko, evenko.url)
    const page = await desk.newPage()
    await page.goto(`/event/${event.id}/gate-phones`)
    await expect(page.getByTestId('gate-tls')).toContainText(`https://${lan}:${httpsPort}`)
    const downloading = page.waitForEvent('download')
    await page.getByRole('link', { name: 'Скачать сертификат сервера' }).click()
    const authority = join(dir, 'evenko-ca.crt')
    await (await downloading).saveAs(authority)
    await desk.close()

    // The phone's browser trusts it, as a user installs it once.
    const home = join(dir, 'home')
    const nss = join(home, '.pki', 'nssdb')
    mkdirSync(nss, { recursive: true })
    run('certutil', ['-N', '-d', `sql:${nss}`, '--empty-password'])
    run('certutil', ['-A', '-d', `sql:${nss}`, '-n', 'Evenko', '-t', 'C,,', '-i', authority])

    const video = join(dir, 'ticket.y4m')
    writeQrVideo(video, ticket.code)
    const phoneBrowser = await chromium.launch({
      executablePath: chromiumPath,
      env: { ...process.env, HOME: home },
      args: [
        ...chromiumArgs,
        '--use-fake-ui-for-media-stream',
        '--use-fake-device-for-media-stream',
        `--use-file-for-fake-video-capture=${video}`,
      ],
    })
    try {
      const secure = `https://${lan}:${httpsPort}`
      const context = await phoneBrowser.newContext({ ...phone })
      await signInByCookie(context, evenko, secure)
      const scan = await context.newPage()
      // The page asked over plain HTTP on the network address is sent to HTTPS.
      await scan.goto(`http://${lan}:${evenko.port}/event/${event.id}/scan`)
      expect(scan.url()).toBe(`${secure}/event/${event.id}/scan`)
      expect(await scan.evaluate(() => window.isSecureContext)).toBe(true)
      const result = scan.getByTestId('scan-result')
      await expect(result).toContainText('Вход разрешён', { timeout: 30_000 })
      await expect(result).toContainText('Защищённая Вера')
    } finally {
      await phoneBrowser.close()
    }
  } finally {
    await evenko.stop()
    rmSync(dir, { recursive: true, force: true })
  }
})

test('over plain HTTP on the network the scan page says why there is no camera', async ({ browser }) => {
  const lan = lanAddress()
  test.skip(!lan, 'this machine has no address besides loopback')
  const evenko = await Evenko.start()
  try {
    const event = await createEvent(evenko, 'Ярмарка без https')
    const context = await browser.newContext({ ...phone })
    const plain = `http://${lan}:${evenko.port}`
    await signInByCookie(context, evenko, plain)
    const page = await context.newPage()
    await page.goto(`${plain}/event/${event.id}/scan`)
    expect(await page.evaluate(() => window.isSecureContext)).toBe(false)
    await expect(page.getByText(/Браузер даёт камеру только страницам, открытым по https/)).toBeVisible()
    await context.close()
  } finally {
    await evenko.stop()
  }
})
