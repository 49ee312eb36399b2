// The entrance: tickets checked in by the camera, by a keyboard-wedge scanner, and guests
// registered on the spot.
import { mkdtempSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { chromium } from '@playwright/test'
import { test, expect } from './fixtures'
import { chromiumArgs, chromiumPath } from '../playwright.config'
import { writeQrVideo } from './support/camera'
import { createEvent, registerAtDesk, registration, signInContext, watchOrigin, type EventRow } from './support/gate'

test.use({ serverOf: 'gate' })

const phone = { viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true }
const unique = (name: string) => `${name}-${Date.now()}-${Math.floor(Math.random() * 1e6)}@example.org`

let event: EventRow
test.beforeAll(async ({ evenko }) => {
  event = await createEvent(evenko, 'Ярмарка у входа')
})

test('a ticket held up to the camera checks its visitor in', async ({ evenko, baseURL }) => {
  const email = unique('camera')
  const ticket = await registerAtDesk(evenko, event.id, { first_name: 'Ольга', last_name: 'Камерова', email })

  const dir = mkdtempSync(join(tmpdir(), 'evenko-camera-'))
  const video = join(dir, 'ticket.y4m')
  writeQrVideo(video, ticket.code)
  const browser = await chromium.launch({
    executablePath: chromiumPath,
    args: [
      ...chromiumArgs,
      '--use-fake-ui-for-media-stream',
      '--use-fake-device-for-media-stream',
      `--use-file-for-fake-video-capture=${video}`,
    ],
  })
  try {
    const context = await browser.newContext({ baseURL, locale: 'ru-RU', ...phone })
    const foreign = watchOrigin(context, new URL(baseURL!).origin)
    await signInContext(context, evenko, baseURL!)
    const page = await context.newPage()
    await page.goto(`/event/${event.id}/scan`)

    const result = page.getByTestId('scan-result')
    await expect(result).toContainText('Вход разрешён', { timeout: 30_000 })
    await expect(result).toContainText('Камерова Ольга')
    await expect(page.getByTestId('checked-in-count')).toContainText('1')
    expect((await registration(evenko, event.id, email)).event_visited).toBe(true)

    // Leaving the page releases the camera.
    await page.evaluate(() => {
      const w = window as unknown as { cameraTrack?: MediaStreamTrack }
      w.cameraTrack = (document.querySelector('video')!.srcObject as MediaStream).getVideoTracks()[0]
    })
    await page.getByRole('link', { name: /К мероприятию/ }).tap()
    await expect(page).toHaveURL(new RegExp(`/event/${event.id}$`))
    await expect
      .poll(() =>
        page.evaluate(() => {
          const w = window as unknown as { cameraTrack?: MediaStreamTrack }
          return w.cameraTrack!.readyState
        }),
      )
      .toBe('ended')
    expect(foreign(), 'requests that left the server').toEqual([])
  } finally {
    await browser.close()
    rmSync(dir, { recursive: true, force: true })
  }
})

test.describe('on a phone without a camera', () => {
  test.use(phone)

  test('a wedge scanner types codes into the always-focused field', async ({ page, context, evenko, baseURL, checkA11y }) => {
      const fresh = await registerAtDesk(evenko, event.id, { first_name: 'Пётр', last_name: 'Сканов', email: unique('wedge') })
    const gone = await registerAtDesk(evenko, event.id, { first_name: 'Вера', last_name: 'Удалова', email: unique('gone') })
    await evenko.api('DELETE', '/participants', { ids: [gone.participant_id] })

    await signInContext(context, evenko, baseURL!)
    await page.goto(`/event/${event.id}/scan`)
    const field = page.getByLabel('Код билета')
    await expect(field).toBeFocused()
    // No camera here: the reader says so, and the scanner field works all the same.
    await expect(page.getByTestId('camera-problem')).toContainText(/камер/i)
    await checkA11y(page)

    const result = page.getByTestId('scan-result')
    const cases = [
      { code: fresh.code, title: 'Вход разрешён', detail: 'Сканов Пётр' },
      { code: fresh.code, title: 'Билет уже использован', detail: 'Участник уже зарегистрирован!' },
      { code: gone.code, title: 'Регистрация удалена', detail: 'Участник был удален' },
      { code: 'Z9990000000000', title: 'Билет не найден', detail: 'Z9990000000000' },
    ]
    for (const c of cases) {
      // A tap elsewhere on the page leaves the field ready for the scanner.
      await page.getByRole('heading', { name: 'Последние проверки' }).tap()
      await expect(field).toBeFocused()
      await page.keyboard.type(c.code)
      await page.keyboard.press('Enter')
      await expect(result).toContainText(c.title)
      await expect(result).toContainText(c.detail)
      await expect(field).toHaveValue('')
    }
    await expect(page.getByTestId('checked-in-count')).toContainText('1')
    await expect(page.getByRole('listitem')).toHaveCount(cases.length)
    await checkA11y(page)
  })

  test('a guest without a ticket is registered and let in on the spot', async ({ page, context, evenko, baseURL, checkA11y }) => {
      const email = unique('desk')
    await signInContext(context, evenko, baseURL!)
    await page.goto(`/event/${event.id}/scan`)

    await page.getByText('Регистрация на месте').tap()
    await page.getByLabel('Имя').fill('Анна')
    await page.getByLabel('Фамилия').fill('Гостева')
    await page.getByLabel('E-mail').fill(email)
    await page.getByLabel('Возраст').fill('34')
    await page.getByText('Женский').tap()
    await checkA11y(page)
    await page.getByRole('button', { name: 'Зарегистрировать' }).tap()

    const ticket = page.getByTestId('manual-ticket')
    await expect(ticket).toContainText('Гостева Анна')
    await expect(page.getByTestId('scan-result')).toContainText('Вход разрешён')
    const stored = await registration(evenko, event.id, email)
    expect(stored.event_visited).toBe(true)
    await expect(ticket).toContainText(/Билет [A-Z0-9]\d{3}\d+/)
    await expect(ticket.getByRole('img')).toBeVisible()

    // The next guest starts from an empty form.
    await page.getByRole('button', { name: 'Новая регистрация' }).tap()
    await expect(page.getByLabel('Имя')).toHaveValue('')
  })
})
