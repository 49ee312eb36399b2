// An online server (PostgreSQL) and a venue server synchronising with it: the pages that
// exist only online (changing and activating events) and the venue's sync button.
import { test as base, expect } from './fixtures'
import { Evenko, freshPostgres } from './support/evenko'
import { createEvent, register, servePages } from './support/organiser'


// The token both servers share; the online one refuses sync requests without it.
const syncToken = 'web-test-sync-token-0123456789'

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
  // The venue server pulls from and pushes to the online one, only when asked: the
  // periodic job stays off, so every sync in these tests is the button's.
  evenko: [
    async ({ smtp, online }, use) => {
      const server = await Evenko.start({
        smtpPort: smtp.port,
        instanceId: 'venue-web-test',
        extraYaml: online
          ? ['sync:', '  enabled: false', `  remote_url: "${online.url}/api"`, `  sync_token: "${syncToken}"`, '  http_timeout: 20s'].join('\n')
          : '',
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
