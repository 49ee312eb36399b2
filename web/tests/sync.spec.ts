// An online server (PostgreSQL) and a venue server synchronising with it: the pages that
// exist only online (changing and activating events, the conflict report) and the venue's
// sync button and link status.
import { readFileSync } from 'node:fs'
import { test as base, expect } from './fixtures'
import { Evenko, fetchWithin, freshPostgres } from './support/evenko'
import { createEvent, register, servePages } from './support/organiser'

// The token both servers share; the online one refuses sync requests without it.
const syncToken = 'web-test-sync-token-0123456789'

// The sync section of a venue's configuration: to `online`, only when asked (the periodic
// job stays off, so every sync in these tests is the button's or the test's).
const venueSync = (online: Evenko) =>
  ['sync:', '  enabled: false', `  remote_url: "${online.url}/api"`, `  sync_token: "${syncToken}"`, '  http_timeout: 20s'].join('\n')

// Debian's libfaketime: a server started with it lives by a clock that is wrong.
const libfaketime = '/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1'

// A push to the online server as a venue sends it, made by hand.
async function push(online: Evenko, body: unknown) {
  const r = await fetchWithin(online.url + '/api/sync/push', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', 'X-Sync-Token': syncToken },
    body: JSON.stringify(body),
  })
  if (!r.ok) throw new Error(`push: ${r.status} ${await r.text()}`)
}

interface Servers {
  // The online server, or null without a PostgreSQL test cluster.
  online: Evenko | null
  onlinePages: string | null
}
interface Options {
  // Whose pages the test opens.
  side: 'venue' | 'online'
}

const test = base.extend<Options, Servers>({
  side: ['venue', { option: true }],
  online: [
    async ({}, use) => {
      const dsn = freshPostgres('web_sync')
      if (!dsn) return use(null)
      const server = await Evenko.start({
        instanceType: 'online',
        dsn,
        instanceId: 'hub-web-test',
        extraYaml: ['sync:', `  sync_token: "${syncToken}"`].join('\n'),
      })
      await use(server)
      await server.stop()
    },
    { scope: 'worker' },
  ],
  // The venue server pulls from and pushes to the online one, only when asked.
  evenko: [
    async ({ smtp, online }, use) => {
      const server = await Evenko.start({
        smtpPort: smtp.port,
        instanceId: 'venue-web-test',
        extraYaml: online ? venueSync(online) : '',
      })
      await use(server)
      await server.stop()
    },
    { scope: 'worker' },
  ],
  onlinePages: [
    async ({ online }, use) => {
      if (!online) return use(null)
      const pages = await servePages(online)
      await use(pages.url)
      await pages.close()
    },
    { scope: 'worker' },
  ],
  baseURL: async ({ side, pagesURL, onlinePages }, use) =>
    use(side === 'online' && onlinePages ? onlinePages : pagesURL),
})

test.use({ serverOf: 'sync' })

test.beforeEach(({ online }) => {
  if (online) return
  const why = 'EVENKO_TEST_PG_DSN is not set: the online server needs the PostgreSQL test cluster (scripts/pg-test-cluster)'
  if (process.env.CI) throw new Error(why)
  test.skip(true, why)
})

test.describe('online server', () => {
  test.use({ side: 'online' })

  test('events are edited and activation moves from one event to another', async ({
    page,
    online,
    signIn,
    checkA11y,
  }) => {
    await createEvent(online!, 'Городской забег')
    await createEvent(online!, 'Ночной забег')
    await signIn(page)
    const row = (name: string) => page.getByTestId('event').filter({ hasText: name })
    await expect(page.getByTestId('server-info')).toContainText('онлайн')

    await row('Городской забег').getByRole('button', { name: 'Изменить' }).click()
    const form = page.getByRole('dialog')
    await expect(form.getByLabel('Название')).toHaveValue('Городской забег')
    await form.getByLabel('Название').fill('Городской забег 2026')
    await form.getByRole('checkbox', { name: 'Регистрация открыта' }).click()
    await checkA11y(page)
    await form.getByRole('button', { name: 'Сохранить' }).click()
    await expect(form).toBeHidden()
    await expect(row('Городской забег 2026')).toContainText('Регистрация закрыта')

    const activeName = async () => (await online!.api<{ name: string }>('GET', '/events/active')).name
    await row('Городской забег 2026').getByRole('button', { name: 'Сделать активным' }).click()
    await expect(row('Городской забег 2026').getByTestId('active-tag')).toBeVisible()
    await row('Ночной забег').getByRole('button', { name: 'Сделать активным' }).click()
    await expect(row('Ночной забег').getByTestId('active-tag')).toBeVisible()
    await expect(row('Городской забег 2026').getByTestId('active-tag')).toHaveCount(0)
    expect(await activeName()).toBe('Ночной забег')

    // A new event made active while another is: the online server switches over.
    await page.getByRole('button', { name: 'Новое мероприятие' }).click()
    await form.getByLabel('Название').fill('Забег для детей')
    await form.getByRole('checkbox', { name: 'Активное мероприятие' }).click()
    await form.getByRole('button', { name: 'Создать' }).click()
    await expect(row('Забег для детей').getByTestId('active-tag')).toBeVisible()
    await expect(page.getByTestId('active-tag')).toHaveCount(1)
    expect(await activeName()).toBe('Забег для детей')
  })

  test('the conflict report of an event lists a ticket code another instance sent for another visitor', async ({
    page,
    online,
    signIn,
    checkA11y,
  }) => {
    const fest = await createEvent(online!, 'Фестиваль красок')
    const ticket = await register(online!, fest.id, 'Ирина', 'irina@example.org')
    await signIn(page)
    await page.goto(`/event/${fest.id}`)
    const report = page.getByTestId('sync-conflicts')
    await expect(report.getByRole('heading', { name: 'Конфликты синхронизации' })).toBeVisible()
    await expect(report).toContainText('Конфликтов нет')

    // Another instance sends its own registration of another visitor with the same code.
    const at = new Date().toISOString()
    await push(online!, {
      instance_id: 'kiosk-web-test',
      participants: [
        {
          id: 1, event_id: fest.id, event_visited: false, first_name: 'Павел', last_name: 'Тестов', sur_name: '',
          email: 'pavel@example.org', phone: '', age: 40, children_count: 0, sex: 'male', is_winner: false,
          external_id: 'kiosk-web-test-p1', source_instance: 'kiosk-web-test', created_at: at, updated_at: at,
        },
      ],
      barcodes: [
        {
          id: 1, event_id: fest.id, participant_id: 1, participant_email: 'pavel@example.org', code: ticket.code,
          email_status: 'sent', email_error: '', created_at: at, updated_at: at,
        },
      ],
    })
    await report.getByRole('button', { name: 'Обновить' }).click()
    const conflict = report.getByTestId('conflict')
    await expect(conflict).toHaveCount(1)
    await expect(conflict).toContainText('Код билета уже занят')
    await expect(conflict).toContainText(ticket.code)
    await expect(conflict).toContainText('hub-web-test')
    await expect(conflict).toContainText('kiosk-web-test')
    await expect(conflict).toContainText('pavel@example.org')
    await checkA11y(page)

    const [download] = await Promise.all([
      page.waitForEvent('download'),
      report.getByRole('link', { name: 'Скачать CSV' }).click(),
    ])
    const csv = readFileSync(await download.path(), 'utf8').split(/\r?\n/)
    expect(csv[0]).toBe('kind,key,first_instance,first_at,first_detail,second_instance,second_at,second_detail')
    expect(csv[1]).toMatch(new RegExp(`^ticket_code,${ticket.code},hub-web-test,.*,kiosk-web-test,`))

    // A car show has a report of its own, beside its results.
    const show = await online!.api<{ id: number }>('POST', '/car-events', { name: 'Ретро-парад', description: '' })
    await page.goto(`/auto/event/${show.id}/results`)
    await expect(page.getByTestId('sync-conflicts')).toContainText('Конфликтов нет')
  })
})

test.describe('venue server', () => {
  test('the sync button brings the online events and sends the venue registrations', async ({
    page,
    evenko,
    online,
    signIn,
  }) => {
    const fair = await createEvent(online!, 'Ярмарка на площади')
    await register(online!, fair.id, 'Ольга', 'olga@example.org')
    await signIn(page)
    const row = page.getByTestId('event').filter({ hasText: 'Ярмарка на площади' })
    await expect(page.getByTestId('server-info')).toContainText('офлайн')
    await expect(row).toHaveCount(0)

    const sync = page.getByRole('button', { name: 'Синхронизировать' })
    await sync.click()
    await expect(page.getByText(/Синхронизация завершена/)).toBeVisible()
    await expect(row).toHaveCount(1)
    await expect(row).toContainText('Участников: 1')

    // A registration made at the venue reaches the online server with the next sync.
    await register(evenko, fair.id, 'Вика', 'vika@example.org')
    await sync.click()
    await expect(page.getByText(/Синхронизация завершена/).first()).toBeVisible()
    await expect(sync).toBeEnabled()
    const onlineList = await online!.api<{ total: number }>('GET', `/participants?event_id=${fair.id}`)
    expect(onlineList.total).toBe(2)
  })

  test('the link status tells the last run, and what waits to be sent; a run shows its progress', async ({
    page,
    evenko,
    online,
    signIn,
    checkA11y,
  }) => {
    const fair = await createEvent(online!, 'Книжный развал')
    await register(online!, fair.id, 'Анна', 'anna@example.org')
    await signIn(page)
    const panel = page.getByTestId('sync-status')
    await expect(panel.getByRole('heading', { name: 'Связь с онлайн-сервером' })).toBeVisible()
    await expect(panel.getByTestId('sync-next')).toHaveText('автоматическая синхронизация выключена')

    const done = page.getByText(/Синхронизация завершена/)
    await page.getByRole('button', { name: 'Синхронизировать' }).click()
    await expect(done).toBeVisible()
    await expect(panel.getByTestId('sync-last-run')).toContainText('успешно')
    await expect(panel.getByTestId('sync-last-success')).toContainText(/\d\d:\d\d/)
    await expect(panel.getByTestId('sync-rows')).toHaveText(/отправлено \d+ · получено [1-9]\d*/)
    await expect(panel.getByTestId('sync-waiting')).toHaveText('0')
    await expect(panel.getByTestId('sync-last-error')).toHaveCount(0)
    await checkA11y(page)

    // A registration at the venue: two rows to send, the registration and its ticket.
    await register(evenko, fair.id, 'Вера', 'vera@example.org')
    await panel.getByRole('button', { name: 'Обновить' }).click()
    await expect(panel.getByTestId('sync-waiting')).toHaveText('2')

    // While the online server keeps the run waiting, the button tells how far it has got.
    online!.freeze()
    try {
      await page.getByRole('button', { name: 'Синхронизировать' }).click()
      await expect(page.getByTestId('sync-button')).toHaveText(/Отправлено \d+ · получено \d+/)
      await expect(panel.getByTestId('sync-running')).toContainText('Идёт синхронизация')
    } finally {
      online!.proceed()
    }
    await expect(page.getByTestId('sync-button')).toHaveText('Синхронизировать')
    await expect(panel.getByTestId('sync-waiting')).toHaveText('0')
    await expect(panel.getByTestId('sync-running')).toBeEmpty()
  })

  test('a venue whose id begins with the letter of another venue, on a computer three hours slow, is told both', async ({
    browser,
    evenko,
    online,
    signIn,
    checkA11y,
  }) => {
    // This file's venue pushes a car show of its own, and so takes the letter V.
    await evenko.api('POST', '/car-events', { name: 'Выставка у реки', description: '' })
    await evenko.api('POST', '/sync/trigger')
    const vega = await Evenko.start({
      instanceId: 'vega-web-test',
      extraYaml: venueSync(online!),
      env: { LD_PRELOAD: libfaketime, FAKETIME: '-3h', FAKETIME_DONT_FAKE_MONOTONIC: '1' },
    })
    // Something of its own to push: a car show made at this venue.
    await vega.api('POST', '/car-events', { name: 'Парад на набережной', description: '' })
    const pages = await servePages(vega)
    const context = await browser.newContext({ baseURL: pages.url })
    try {
      const page = await context.newPage()
      await signIn(page)
      await page.getByRole('button', { name: 'Синхронизировать' }).click()
      const failure = page.getByRole('dialog').filter({ hasText: 'Синхронизация не удалась' })
      await expect(failure).toBeVisible()
      await failure.getByRole('button', { name: 'Закрыть' }).click()
      const panel = page.getByTestId('sync-status')
      await expect(panel.getByTestId('sync-last-run')).toContainText('с ошибкой')
      await expect(panel.getByTestId('sync-last-error')).toHaveText(
        'instance letter V is already used by venue-web-test: give this instance an id that begins with another letter',
      )
      await expect(panel.getByTestId('sync-last-success')).toHaveText('ещё не было')
      // The online server's answer set this venue's clock, and the organiser is warned.
      await expect(page.getByTestId('clock-warning')).toContainText(
        'Часы этого компьютера расходятся с онлайн-сервером на 3 ч',
      )
      await expect(panel.getByTestId('sync-clock')).toHaveText('отстают на 3 ч')
      await checkA11y(page)
    } finally {
      await context.close()
      await pages.close()
      await vega.stop()
    }
  })

  test('a failed sync shows why', async ({ page, online, signIn }) => {
    await signIn(page)
    await online!.halt()
    try {
      await page.getByRole('button', { name: 'Синхронизировать' }).click()
      const failure = page.getByRole('dialog').filter({ hasText: 'Синхронизация не удалась' })
      await expect(failure).toBeVisible()
      // The server's own account of the failed step.
      await expect(failure.getByTestId('sync-failure')).toContainText('sync')
      await expect(page.getByRole('button', { name: 'Синхронизировать' })).toBeEnabled()
    } finally {
      await online!.resume()
    }
  })
})
