// The entrance: tickets checked in by the camera, by a keyboard-wedge scanner, and guests
// registered on the spot.
import { mkdtempSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { chromium } from '@playwright/test'
import { test, expect } from './fixtures'
import { chromiumArgs, chromiumPath } from '../playwright.config'
import { writeQrVideo } from './support/camera'
import { groupTicketCode, normalizeTicketCode } from '../src/api/ticketCode'
import {
  createEvent,
  registerAtDesk,
  registration,
  scanBurst,
  shoot,
  signInContext,
  watchOrigin,
  type EventRow,
} from './support/gate'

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
      { code: 'Z9990000000000', title: 'Билет не найден', detail: 'Z 999 0000 000000' },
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
    await expect(ticket).toContainText(/Билет [A-Z0-9]\s\d{3,}\s\d{4}\s\d{6}/)
    await expect(ticket.getByRole('img')).toBeVisible()

    // The next guest starts from an empty form.
    await page.getByRole('button', { name: 'Новая регистрация' }).tap()
    await expect(page.getByLabel('Имя')).toHaveValue('')
  })
})

// The codes of this server's tickets begin with the letter of its instance ("offline-…").
// On the ЙЦУКЕН layout that key types Щ.
function sameKeyOnRussianLayout(code: string, upper = true) {
  expect(code[0]).toBe('O')
  return (upper ? 'Щ' : 'щ') + code.slice(1)
}
const inGroups = (code: string) => `${code[0]} ${code.slice(1, -10)} ${code.slice(-10, -6)} ${code.slice(-6)}`
const fullWidth = (s: string) => s.replace(/[!-~]/g, (c) => String.fromCharCode(c.charCodeAt(0) + 0xfee0))

test('the page reads a typed code as the server does', async ({ evenko }) => {
  // Every Russian letter key in both cases, every separator, full-width and lower-case Latin
  // characters: the server names the code it looked up when it finds no ticket.
  const range = (from: number, to: number) => Array.from({ length: to - from + 1 }, (_, i) => String.fromCharCode(from + i))
  const typed = [
    'Z',
    ...range(0x430, 0x44f), 'ё',
    ...range(0x410, 0x42f), 'Ё',
    ' -\t\u00a0\u2010\u2011\u2012\u2013\u2014\u2212\u3000\uff0d',
    fullWidth('Q7x-'), 'abc', ' ',
  ].join('')
  const r = await fetch(evenko.url + '/api/scan-barcode', {
    method: 'POST',
    headers: { Cookie: await evenko.sessionCookie(), 'Content-Type': 'application/json' },
    body: JSON.stringify({ barcode: typed, event_id: event.id }),
  })
  expect(r.status).toBe(404)
  const { error } = (await r.json()) as { error: string }
  expect(error).toContain(`code ${normalizeTicketCode(typed)}`)
  expect(normalizeTicketCode(typed)).toMatch(/^Z[A-Z`[\];',.]{66}Q7XABC$/)
  expect(groupTicketCode('O0010240692008')).toBe('O 001 0240 692008')
  expect(groupTicketCode('O12340240692008')).toBe('O 1234 0240 692008')
  expect(groupTicketCode('AB12CD34E')).toBe('AB12 CD34 E')
})

test.describe('at the entrance desk', () => {
  test.beforeEach(async ({ page, context, evenko, baseURL }) => {
    await signInContext(context, evenko, baseURL!)
    await page.goto(`/event/${event.id}/scan`)
    await expect(page.getByLabel('Код билета')).toBeFocused()
  })

  test('a code is admitted however the scanner or a person typed it', async ({ page, evenko }) => {
    const rows: { last_name: string; typed: (code: string) => string }[] = [
      { last_name: 'Раскладкина', typed: (c) => sameKeyOnRussianLayout(c) },
      { last_name: 'Капслокова', typed: (c) => sameKeyOnRussianLayout(c, false) },
      { last_name: 'Строчнова', typed: (c) => c.toLowerCase() },
      { last_name: 'Группова', typed: inGroups },
      { last_name: 'Дефисова', typed: (c) => `${c.slice(0, 4)}-${c.slice(4, 8)}-${c.slice(8)}` },
      { last_name: 'Ширинова', typed: (c) => ` ${fullWidth(c.slice(0, 8))}\u00a0${c.slice(8, 11)}\u2011${c.slice(11)} ` },
    ]
    const result = page.getByTestId('scan-result')
    for (const row of rows) {
      const ticket = await registerAtDesk(evenko, event.id, { first_name: 'Инна', last_name: row.last_name, email: unique('typed') })
      await page.keyboard.type(row.typed(ticket.code))
      await page.keyboard.press('Enter')
      await expect(result, row.last_name).toContainText('Вход разрешён')
      await expect(result).toContainText(`${row.last_name} Инна`)
      // The code as stored, in groups for reading.
      await expect(result).toContainText(`Код: ${inGroups(ticket.code)}`)
    }
  })

  test('a scanner burst is checked wherever the focus is', async ({ page, evenko }) => {
    const result = page.getByTestId('scan-result')
    const field = page.getByLabel('Код билета')
    const toggle = async (name: string, key: string) => {
      const button = page.getByRole('button', { name })
      const was = await button.getAttribute('aria-pressed')
      await button.focus()
      await page.keyboard.press(key)
      await expect(button).not.toHaveAttribute('aria-pressed', was!)
    }
    const places: { where: string; before: () => Promise<void>; after?: () => Promise<void> }[] = [
      { where: 'the page itself', before: () => page.evaluate(() => (document.activeElement as HTMLElement).blur()) },
      { where: 'the camera toggle pressed with Enter', before: () => toggle('Камера', 'Enter') },
      { where: 'the sound toggle pressed with Space', before: () => toggle('Звук', ' ') },
      { where: 'the keyboard toggle pressed with Enter', before: () => toggle('Клавиатура', 'Enter') },
      // The scanner's Enter checks the code rather than follow the focused link.
      { where: 'the link back to the event', before: () => page.getByRole('link', { name: /К мероприятию/ }).focus() },
      {
        where: 'the registration opened and its form filled from the keyboard',
        before: async () => {
          await page.getByText('Регистрация на месте').focus()
          await page.keyboard.press('Enter')
          await page.getByLabel('Имя').fill('Анна')
          await page.getByLabel('Фамилия').fill('Гостева')
          await page.getByLabel('E-mail').fill(unique('desk-burst'))
          await page.getByLabel('Возраст').fill('34')
          await page.getByText('Женский').click()
          await page.getByLabel('Возраст').press('Enter')
          await expect(page.getByTestId('manual-ticket')).toContainText('Гостева Анна')
          await expect(result).toContainText('Гостева Анна')
        },
      },
      {
        where: 'the registration folded away',
        before: async () => {
          await page.getByText('Регистрация на месте').focus()
          await page.keyboard.press('Enter')
          await expect(page.getByTestId('manual-ticket')).toBeHidden()
        },
      },
      // Staff typing a name keep the focus and what they typed; the scan is checked all the same.
      {
        where: 'the name field of the next registration',
        before: async () => {
          await page.getByText('Регистрация на месте').click()
          await page.getByRole('button', { name: 'Новая регистрация' }).click()
          await page.getByLabel('Имя').fill('Ан')
        },
        after: async () => {
          await expect(page.getByLabel('Имя')).toBeFocused()
          await expect(page.getByLabel('Имя')).toHaveValue('Ан')
        },
      },
    ]
    for (const [i, place] of places.entries()) {
      const ticket = await registerAtDesk(evenko, event.id, { first_name: 'Сергей', last_name: `Потоков ${i + 1}`, email: unique('burst') })
      await place.before()
      await scanBurst(page, ticket.code)
      await expect(result, place.where).toContainText('Вход разрешён')
      await expect(result, place.where).toContainText(`Потоков ${i + 1} Сергей`)
      await (place.after ?? (() => expect(field, place.where).toBeFocused()))()
      await expect(field).toHaveValue('')
    }
    await expect(page).toHaveURL(new RegExp(`/event/${event.id}/scan$`))
  })

  test('a scan the server never answered is told as unknown, and its rescan as admitted a moment ago', async ({
    page,
    evenko,
    checkA11y,
  }) => {
    const email = unique('slow')
    const ticket = await registerAtDesk(evenko, event.id, { first_name: 'Глеб', last_name: 'Медленный', email })
    const result = page.getByTestId('scan-result')
    evenko.freeze()
    try {
      await scanBurst(page, ticket.code)
      await expect(result).toContainText('Проверяем билет…')
      await expect(result).toContainText(`Код: ${inGroups(ticket.code)}`)
      await expect(result).toContainText('Ответ не получен', { timeout: 20_000 })
      await expect(result).toContainText(`неизвестно, отмечен ли билет ${inGroups(ticket.code)}`)
      await expect(result).toContainText('повторная проверка покажет результат')
      await expect(result).not.toContainText('не проверен')
      await checkA11y(page)
      await shoot(page, 'unknown-outcome')
    } finally {
      evenko.proceed()
    }
    // Awake, the server answers what it was sent: the ticket is checked in.
    await expect.poll(async () => (await registration(evenko, event.id, email)).event_visited).toBe(true)

    await scanBurst(page, ticket.code)
    await expect(result).toContainText('Впущен этим входом только что')
    await expect(result).toContainText('Медленный Глеб')
    await expect(result.locator('[data-status]')).toHaveAttribute('data-status', 'recent')
    await checkA11y(page)
    await shoot(page, 'admitted-a-moment-ago')

    // Once told, the ticket is like any other used one.
    await scanBurst(page, ticket.code)
    await expect(result).toContainText('Билет уже использован')
  })

  test('scans made while one is answered wait in a queue', async ({ page, evenko, checkA11y }) => {
    const tickets = []
    for (const n of ['Первов', 'Второв', 'Третьев']) {
      const ticket = await registerAtDesk(evenko, event.id, { first_name: 'Иван', last_name: n, email: unique('queue') })
      tickets.push({ ...ticket, name: `${n} Иван` })
    }
    const result = page.getByTestId('scan-result')
    const queue = page.getByTestId('scan-queue')
    evenko.freeze()
    try {
      for (const t of tickets) await scanBurst(page, t.code)
      await expect(result).toContainText('Проверяем билет…')
      await expect(result).toContainText(`Код: ${inGroups(tickets[0].code)}`)
      await expect(queue).toContainText('В очереди: 2')
      for (const t of tickets.slice(1)) await expect(queue).toContainText(inGroups(t.code))
      await checkA11y(page)
      await shoot(page, 'queue')
    } finally {
      evenko.proceed()
    }
    await expect(queue).toBeHidden()
    await expect(result).toContainText('Вход разрешён')
    await expect(result).toContainText(tickets[2].name)
    for (const t of tickets) expect((await registration(evenko, event.id, t.email)).event_visited).toBe(true)
  })
})
