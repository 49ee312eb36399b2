// The organisers' pages on a venue (offline) server: login, the event list, one event with
// its statistics and participants, the participant lists, the mode choice, the not-found
// page. Changing events on the online server is in sync.spec.ts.
import { readFileSync } from 'node:fs'
import { test, expect } from './fixtures'
import { groupTicketCode } from '../src/api/ticketCode'
import { checkIn, createEvent, register } from './support/organiser'

test.use({ serverOf: 'organiser' })

test('login: wrong password is refused, Enter signs in and returns to the page asked for', async ({
  page,
  evenko,
  baseURL,
  checkA11y,
}) => {
  await page.goto('/participants')
  await expect(page).toHaveURL(/\/login\?next=(%2F|\/)participants$/)
  await expect(page.getByLabel('Логин')).toBeFocused()
  await checkA11y(page)

  await page.getByLabel('Логин').fill(evenko.adminLogin)
  await page.getByLabel('Пароль').fill('not-the-password')
  await page.getByRole('button', { name: 'Войти' }).click()
  await expect(page.getByRole('alert')).toContainText('Неверный логин или пароль')
  await expect(page).toHaveURL(/\/login/)
  await checkA11y(page)

  await page.getByLabel('Пароль').fill(evenko.adminPassword)
  await page.getByLabel('Пароль').press('Enter')
  await expect(page).toHaveURL(/\/participants$/)
  await expect(page.getByRole('heading', { level: 1 })).toHaveText('Участники')

  // A `next` leading to another site is not followed.
  await page.request.post('/api/logout')
  await page.goto('/login?next=' + encodeURIComponent('//example.org/x'))
  await page.getByLabel('Логин').fill(evenko.adminLogin)
  await page.getByLabel('Пароль').fill(evenko.adminPassword)
  await page.getByRole('button', { name: 'Войти' }).click()
  await expect(page).toHaveURL(baseURL + '/')
  await expect(page.getByRole('heading', { level: 1 })).toHaveText('Мероприятия')
})

test('events: create an active one through the form, delete another, no editing offline', async ({
  page,
  signIn,
  checkA11y,
}) => {
  await signIn(page)
  await expect(page.getByTestId('server-info')).toContainText('admin')
  await expect(page.getByTestId('server-info')).toContainText('офлайн')

  const create = async (name: string, active: boolean) => {
    await page.getByRole('button', { name: 'Новое мероприятие' }).click()
    const form = page.getByRole('dialog')
    await form.getByLabel('Название').fill(name)
    await form.getByLabel('Дата и время начала').fill('2026-06-07T14:45')
    await form.getByLabel('Серия').fill('Весна')
    await form.getByLabel('Описание').fill('Большой весенний фестиваль')
    if (active) await form.getByRole('checkbox', { name: 'Активное мероприятие' }).click()
    await form.getByRole('button', { name: 'Создать' }).click()
    await expect(form).toBeHidden()
  }
  await create('Фестиваль «Весна»', true)
  await create('Лишнее мероприятие', false)

  const row = (name: string) => page.getByTestId('event').filter({ hasText: name })
  await expect(row('Фестиваль «Весна»').getByTestId('active-tag')).toHaveText('Активное')
  await expect(row('Фестиваль «Весна»')).toContainText('07.06.2026, 14:45')
  await expect(row('Лишнее мероприятие').getByTestId('active-tag')).toHaveCount(0)
  // The public forwarders find the active event.
  const active = await (await page.request.get('/api/events/active')).json()
  expect(active.name).toBe('Фестиваль «Весна»')
  // An offline server cannot change events: no editing or activation offered.
  await expect(page.getByRole('button', { name: /Изменить|Сделать активным/ })).toHaveCount(0)
  // Each row links to the event's pages.
  for (const [text, path] of [
    ['Саморегистрация', '/self-signup'],
    ['Вход по билетам', '/scan'],
    ['Розыгрыш', '/draw'],
    ['Экран розыгрыша', '/draw-screen'],
  ]) {
    await expect(row('Фестиваль «Весна»').getByRole('link', { name: text, exact: true })).toHaveAttribute(
      'href',
      new RegExp(`^/event/${active.id}${path}$`),
    )
  }

  await page.getByLabel('Поиск по названию').fill('Лишнее')
  await expect(page.getByTestId('event')).toHaveCount(1)
  await page.getByLabel('Поиск по названию').fill('')
  await expect(page.getByTestId('event')).toHaveCount(2)
  await checkA11y(page)

  await row('Лишнее мероприятие').getByRole('button', { name: 'Удалить' }).click()
  await page.getByRole('dialog').getByRole('button', { name: 'Удалить' }).click()
  await expect(row('Лишнее мероприятие')).toHaveCount(0)
  await expect(page.getByTestId('event')).toHaveCount(1)
})

test('mode choice: the events page leads to it, its cards lead to events and car shows', async ({
  page,
  signIn,
  checkA11y,
}) => {
  await signIn(page)
  await page.getByRole('main').getByRole('link', { name: 'Выбор режима' }).click()
  await expect(page.getByRole('heading', { level: 1 })).toHaveText('Выберите режим')
  await checkA11y(page)
  const main = page.getByRole('main')
  await main.getByRole('link', { name: /^Мероприятия/ }).click()
  await expect(page).toHaveURL(/\/$/)
  await page.goto('/select-mode')
  await main.getByRole('link', { name: /^Автошоу/ }).click()
  await expect(page).toHaveURL(/\/auto$/)
})

test('event page: statistics, participants with filter, details, ticket PDF and deletion', async ({
  page,
  evenko,
  signIn,
  checkA11y,
}) => {
  const ev = await createEvent(evenko, 'Ярмарка мастеров', { description: 'Поделки и угощения' })
  const anna = await register(evenko, ev.id, 'Анна', 'anna@example.org')
  await register(evenko, ev.id, 'Белла', 'bella@example.org')
  await register(evenko, ev.id, 'Вера', 'vera@example.org')
  await checkIn(evenko, ev.id, anna.code)

  await signIn(page)
  await page.goto(`/event/${ev.id}`)
  await expect(page.getByRole('heading', { level: 1 })).toHaveText('Ярмарка мастеров')
  await expect(page.getByText('Поделки и угощения')).toBeVisible()
  const stats = page.getByTestId('stats')
  await expect(stats.getByTestId('stat-total')).toHaveText('3')
  await expect(stats.getByTestId('stat-visited')).toHaveText('1')
  await expect(stats.getByTestId('stat-rate')).toHaveText('33%')
  await expect(stats.getByRole('img', { name: 'Диаграмма: пришли 1 из 3' })).toBeVisible()

  const rows = page.getByTestId('participant')
  await expect(rows).toHaveCount(3)
  // Sorted by check-in: the one who came is first.
  await page.getByLabel('Сортировка').selectOption('event_visited')
  await expect(rows.first()).toContainText('anna@example.org')
  await expect(rows.first()).toContainText('Да')

  // A part of a Cyrillic name in another case, then a part of an address.
  const search = page.getByLabel('Поиск участника')
  await search.fill('БЕЛ')
  await page.getByRole('button', { name: 'Найти' }).click()
  await expect(rows).toHaveCount(1)
  await expect(rows.first()).toContainText('bella@example.org')
  await search.fill('ANNA@example')
  await page.getByRole('button', { name: 'Найти' }).click()
  await expect(rows).toHaveCount(1)
  await expect(rows.first()).toContainText(groupTicketCode(anna.code))
  await checkA11y(page)

  const download = page.waitForEvent('download')
  await rows.first().getByRole('link', { name: `Скачать билет ${anna.code} (PDF)` }).click()
  const pdf = await download
  expect(pdf.suggestedFilename()).toBe(`ticket-${anna.code}.pdf`)
  expect(readFileSync(await pdf.path()).subarray(0, 5).toString()).toBe('%PDF-')

  await rows.first().getByRole('button', { name: /Подробнее/ }).click()
  const details = page.getByTestId('participant-details')
  await expect(details).toContainText('anna@example.org')
  await expect(details).toContainText('Ярмарка мастеров')
  await expect(details).toContainText('пришёл')
  await page.keyboard.press('Escape')
  await expect(details).toBeHidden()

  await page.getByRole('button', { name: 'Сбросить' }).click()
  await expect(rows).toHaveCount(3)
  await rows.filter({ hasText: 'vera@example.org' }).getByRole('checkbox').check()
  await rows.filter({ hasText: 'bella@example.org' }).getByRole('checkbox').check()
  await page.getByRole('button', { name: 'Удалить выбранных (2)' }).click()
  await page.getByRole('dialog').getByRole('button', { name: 'Удалить' }).click()
  await expect(rows).toHaveCount(1)
  await expect(stats.getByTestId('stat-total')).toHaveText('1')
  await expect(stats.getByTestId('stat-rate')).toHaveText('100%')
})

test.describe('on a phone', () => {
  test.use({ viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true })

  test('participant lists fit the screen and link to each event', async ({ page, evenko, signIn }) => {
    const first = await createEvent(evenko, 'Лекторий')
    const second = await createEvent(evenko, 'Кинопоказ')
    await register(evenko, first.id, 'Дарья', 'darya@example.org')
    await register(evenko, second.id, 'Дарья', 'darya@example.org')
    await register(evenko, second.id, 'Ева', 'eva@example.org')

    await signIn(page)
    await page.goto('/participants')
    // One row per address over all events: Дарья once, with her newer registration.
    const darya = page.getByTestId('participant').filter({ hasText: 'darya@example.org' })
    await expect(darya).toHaveCount(1)
    await expect(darya.getByRole('link', { name: 'Кинопоказ' })).toHaveAttribute('href', `/event/${second.id}`)

    await page.goto(`/event/${second.id}/participants`)
    await expect(page.getByRole('heading', { level: 1 })).toHaveText('Участники: Кинопоказ')
    await expect(page.getByTestId('participant')).toHaveCount(2)
    for (const path of ['/', `/event/${second.id}`, `/event/${second.id}/participants`]) {
      await page.goto(path)
      await expect(page.getByRole('heading', { level: 1 })).toBeVisible()
      const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth)
      expect(overflow, `horizontal overflow on ${path}`).toBeLessThanOrEqual(0)
    }
  })
})

test('an unknown address shows the not-found page with a way home', async ({ page, checkA11y }) => {
  await page.goto('/no/such/page')
  await expect(page.getByRole('heading', { level: 1 })).toHaveText('Страница не найдена')
  await checkA11y(page)
  await page.getByRole('link', { name: 'На главную' }).click()
  // Home needs a login.
  await expect(page).toHaveURL(/\/login/)
})
