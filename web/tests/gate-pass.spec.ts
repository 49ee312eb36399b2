// Phones at the entrance with a gate pass instead of the organiser's password: the
// organiser makes the pass and shows its QR code, a phone opens it and may check tickets of
// that one event and nothing else, a revoked pass signs the phone out; visitors are found by
// name at the entrance and let in.
import type { Browser, BrowserContext, Page } from '@playwright/test'
import { test, expect } from './fixtures'
import { createEvent, registerAtDesk, registration, scanBurst, shoot, signInContext, watchOrigin } from './support/gate'

test.use({ serverOf: 'gate-pass' })

const phoneSize = { viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true }
const unique = (name: string) => `${name}-${Date.now()}-${Math.floor(Math.random() * 1e6)}@example.org`

// A volunteer's phone: a browser context of its own, with no organiser cookie.
async function phoneAt(browser: Browser, baseURL: string): Promise<{ context: BrowserContext; phone: Page; foreign: () => string[] }> {
  const context = await browser.newContext({ baseURL, locale: 'ru-RU', timezoneId: 'Europe/Moscow', ...phoneSize })
  const foreign = watchOrigin(context, new URL(baseURL).origin)
  return { context, phone: await context.newPage(), foreign }
}

// The secret of a pass's link, opened on the pages under test (the link may name the box's
// HTTPS address, which these tests do not serve).
const secretOf = (link: string) => {
  expect(link).toMatch(/\/gate#[0-9a-f]{64}$/)
  return link.slice(link.indexOf('#') + 1)
}

test('a pass shown by the organiser lets a phone check tickets of its event and nothing else', async ({
  page,
  context,
  browser,
  evenko,
  baseURL,
  checkA11y,
}) => {
  const event = await createEvent(evenko, 'Ярмарка с пропусками')
  const other = await createEvent(evenko, 'Чужая ярмарка')
  const ticket = await registerAtDesk(evenko, event.id, { first_name: 'Олег', last_name: 'Пропускин', email: unique('pass') })

  await signInContext(context, evenko, baseURL!)
  await page.goto(`/event/${event.id}`)
  await page.getByRole('link', { name: 'Телефоны на входе' }).click()
  await expect(page).toHaveURL(new RegExp(`/event/${event.id}/gate-phones$`))
  await expect(page.getByTestId('gate-passes')).toContainText('Действующих пропусков нет.')
  await page.getByLabel('Название').fill('Вход 1')
  await page.getByRole('button', { name: 'Выдать пропуск' }).click()

  const made = page.getByTestId('gate-made')
  await expect(made.getByRole('img', { name: 'QR-код пропуска «Вход 1»' })).toBeVisible()
  await expect(made).toContainText('показывается только сейчас')
  const secret = secretOf((await page.getByTestId('gate-link').textContent())!.trim())
  const listed = page.getByTestId('gate-pass')
  await expect(listed).toHaveCount(1)
  await expect(listed).toContainText('Вход 1')
  await expect(listed).toContainText('ещё не открывался')
  await checkA11y(page)
  await shoot(page, 'gate-phones')

  const { context: phoneContext, phone, foreign } = await phoneAt(browser, baseURL!)
  try {
    await phone.goto(`/gate#${secret}`)
    await expect(phone).toHaveURL(new RegExp(`/event/${event.id}/scan$`))
    expect(phone.url()).not.toContain(secret)
    await expect(phone.getByTestId('gate-pass-bar')).toContainText('Пропуск: Вход 1')
    await expect(phone.getByRole('link', { name: /К мероприятию/ })).toHaveCount(0)
    await expect(phone.getByLabel('Код билета')).toBeFocused()

    // A ticket typed into the code field, as a scanner would.
    await phone.keyboard.type(ticket.code)
    await phone.keyboard.press('Enter')
    const result = phone.getByTestId('scan-result')
    await expect(result).toContainText('Вход разрешён')
    await expect(result).toContainText('Пропускин Олег')
    await expect(phone.getByTestId('event-visited-count')).toContainText('Всего пришло: 1')

    // A guest registered on the spot and let in.
    const email = unique('spot')
    await phone.getByText('Регистрация на месте').tap()
    await phone.getByLabel('Имя').fill('Алла')
    await phone.getByLabel('Фамилия').fill('Наместе')
    await phone.getByLabel('E-mail').fill(email)
    await phone.getByLabel('Возраст').fill('41')
    await phone.getByText('Женский').tap()
    await phone.getByRole('button', { name: 'Зарегистрировать' }).tap()
    await expect(phone.getByTestId('manual-ticket')).toContainText('Наместе Алла')
    await expect(result).toContainText('Вход разрешён')
    expect((await registration(evenko, event.id, email)).event_visited).toBe(true)
    await expect(phone.getByTestId('event-visited-count')).toContainText('Всего пришло: 2')
    await checkA11y(phone)

    // The organisers' API and pages are closed to it: every page leads back to its entrance.
    expect((await phone.request.get('/api/participants')).status()).toBe(403)
    for (const path of ['/', `/event/${event.id}`, `/event/${event.id}/gate-phones`, `/event/${other.id}/scan`]) {
      await phone.goto(path)
      await expect(phone, path).toHaveURL(new RegExp(`/event/${event.id}/scan$`))
    }
    await expect(phone.getByTestId('gate-pass-bar')).toBeVisible()
    expect(foreign(), 'requests that left the server').toEqual([])
  } finally {
    await phoneContext.close()
  }

  // The organiser sees the phone's activity.
  await page.reload()
  await expect(listed).toContainText('последняя активность: только что')
})

test('a revoked pass signs its phone out at the next scan', async ({ page, context, browser, evenko, baseURL }) => {
  const event = await createEvent(evenko, 'Ярмарка с отзывом')
  const ticket = await registerAtDesk(evenko, event.id, { first_name: 'Нина', last_name: 'Отозванова', email: unique('revoked') })
  const pass = await evenko.api<{ token: string }>('POST', '/gate-passes', { event_id: event.id, label: 'Вход 2' })

  const { context: phoneContext, phone } = await phoneAt(browser, baseURL!)
  try {
    await phone.goto(`/gate#${pass.token}`)
    await expect(phone.getByTestId('gate-pass-bar')).toContainText('Пропуск: Вход 2')

    await signInContext(context, evenko, baseURL!)
    await page.goto(`/event/${event.id}/gate-phones`)
    await page.getByRole('button', { name: 'Отозвать пропуск «Вход 2»' }).click()
    await page.getByRole('dialog').getByRole('button', { name: 'Отозвать' }).click()
    await expect(page.getByTestId('gate-passes')).toContainText('Действующих пропусков нет.')

    // The next scan is refused and the phone is told why; the ticket stays unused.
    await scanBurst(phone, ticket.code)
    const invalid = 'Пропуск недействителен: его отозвали или срок истёк. Попросите организатора выдать новый.'
    await expect(phone).toHaveURL(/\/gate\?ended=1$/)
    await expect(phone.getByTestId('gate-pass-problem')).toHaveText(invalid)
    expect((await registration(evenko, event.id, ticket.email)).event_visited).toBe(false)
    // Its old address and its QR link say the same.
    await phone.goto(`/event/${event.id}/scan`)
    await expect(phone.getByTestId('gate-pass-problem')).toHaveText(invalid)
    await phone.goto(`/gate#${pass.token}`)
    await expect(phone.getByTestId('gate-pass-problem')).toHaveText(invalid)
    expect(phone.url()).not.toContain(pass.token)
  } finally {
    await phoneContext.close()
  }
})

test('a visitor found by a part of the surname in any case is let in like a scanned ticket', async ({
  page,
  context,
  evenko,
  baseURL,
}) => {
  const event = await createEvent(evenko, 'Ярмарка с поиском')
  const sought = await registerAtDesk(evenko, event.id, {
    first_name: 'Мария',
    last_name: 'Петрова',
    email: unique('petrova'),
    phone: '+7 900 123-45-67',
  })
  const namesake = await registerAtDesk(evenko, event.id, { first_name: 'Илья', last_name: 'Петровский', email: unique('petrovsky') })
  await registerAtDesk(evenko, event.id, { first_name: 'Анна', last_name: 'Иванова', email: unique('ivanova') })

  await signInContext(context, evenko, baseURL!)
  await page.goto(`/event/${event.id}/scan`)
  await expect(page.getByTestId('event-visited-count')).toContainText('Всего пришло: 0')
  const search = page.getByRole('searchbox', { name: 'Найти участника' })
  await search.fill('пЕТРОВ')
  const rows = page.getByTestId('search-result')
  await expect(rows).toHaveCount(2)
  const row = rows.filter({ hasText: 'Петрова Мария' })
  await expect(row).toContainText('p•••@example.org · •••45-67')
  await shoot(page, 'gate-search')

  await row.getByRole('button', { name: 'Впустить: Петрова Мария' }).click()
  const result = page.getByTestId('scan-result')
  await expect(result).toContainText('Вход разрешён')
  await expect(result).toContainText('Петрова Мария')
  await expect(row).toContainText('Уже пришёл')
  await expect(page.getByTestId('event-visited-count')).toContainText('Всего пришло: 1')
  await expect(page.getByLabel('Код билета')).toBeFocused()
  expect((await registration(evenko, event.id, sought.email)).event_visited).toBe(true)

  // A scanner burst while the search field has the focus is a scan, not a search.
  await search.click()
  await scanBurst(page, namesake.code)
  await expect(result).toContainText('Петровский Илья')
  await expect(search).toHaveValue('пЕТРОВ')
  await expect(page.getByTestId('event-visited-count')).toContainText('Всего пришло: 2')
  await expect(rows.filter({ hasText: 'Петровский Илья' })).toContainText('Уже пришёл')
})
