// Shared fixtures of the browser tests.
//  - `evenko`: a server started once per test file (offline, SQLite, mail to `smtp`); a
//    file that names itself with `test.use({ serverOf })` shares it with no other file;
//  - `smtp`: the SMTP sink its mail goes to;
//  - every page is watched: a request that leaves the server's own origin fails the test
//    (`allowedOrigins` names others a test opens on purpose);
//  - `signIn(page)`: logs in through the login form;
//  - `checkA11y(page)`: axe-core, no serious or critical violations, once every finite
//    animation and transition on the page has ended (messages and dialogs fully shown).
import { test as base, expect, type Page } from '@playwright/test'
import AxeBuilder from '@axe-core/playwright'
import { Evenko, SmtpSink, servePages } from './support/evenko'

interface WorkerFixtures {
  // Each test file names itself here (`test.use({ serverOf: 'gate' })`): files with
  // different names run in different workers, so every file gets servers of its own
  // and no file sees another's events.
  serverOf: string
  smtp: SmtpSink
  evenko: Evenko
  pagesURL: string
}
interface TestFixtures {
  allowedOrigins: string[]
  sameOrigin: void
  signIn: (page: Page) => Promise<void>
  checkA11y: (page: Page) => Promise<void>
}

// Waits until no finite animation or transition runs on the page: colours and opacity are
// then the ones the user is left looking at. Endless ones (a live dot) are not waited for.
export async function settled(page: Page) {
  await page.waitForFunction(() =>
    document.getAnimations().every((a) => {
      const end = a.effect?.getComputedTiming().endTime
      return a.playState !== 'running' || end === Infinity
    }),
  )
}

export const test = base.extend<TestFixtures, WorkerFixtures>({
  serverOf: ['shared', { scope: 'worker', option: true }],
  smtp: [
    async ({}, use) => {
      const sink = await SmtpSink.start()
      await use(sink)
      sink.stop()
    },
    { scope: 'worker' },
  ],
  evenko: [
    async ({ smtp }, use) => {
      const server = await Evenko.start({ smtpPort: smtp.port })
      await use(server)
      await server.stop()
    },
    { scope: 'worker' },
  ],
  // The pages come from the server itself, or from a build under work (servePages).
  pagesURL: [
    async ({ evenko }, use) => {
      const pages = await servePages(evenko)
      await use(pages.url)
      await pages.close()
    },
    { scope: 'worker' },
  ],
  baseURL: async ({ pagesURL }, use) => use(pagesURL),
  allowedOrigins: async ({}, use) => use([]),
  sameOrigin: [
    async ({ context, baseURL, allowedOrigins }, use) => {
      const seen: string[] = []
      context.on('request', (r) => {
        const url = r.url()
        if (!/^(data|blob|about):/.test(url)) seen.push(url)
      })
      await use()
      const own = [new URL(baseURL!).origin, ...allowedOrigins]
      const foreign = seen.filter((u) => !own.includes(new URL(u).origin))
      expect(foreign, 'requests that left the server').toEqual([])
    },
    { auto: true },
  ],
  signIn: async ({ evenko }, use) => {
    await use(async (page: Page) => {
      await page.goto('/login')
      await page.getByLabel('Логин').fill(evenko.adminLogin)
      await page.getByLabel('Пароль').fill(evenko.adminPassword)
      await page.getByRole('button', { name: 'Войти' }).click()
      await page.waitForURL((u) => !u.pathname.startsWith('/login'))
    })
  },
  checkA11y: async ({}, use) => {
    await use(async (page: Page) => {
      await settled(page)
      const result = await new AxeBuilder({ page }).analyze()
      const bad = result.violations.filter((v) => v.impact === 'serious' || v.impact === 'critical')
      expect(
        bad.map((v) => `${v.id}: ${v.help} (${v.nodes.map((n) => n.target.join(' ')).join(', ')})`),
        'serious or critical accessibility violations',
      ).toEqual([])
    })
  },
})

export { expect }
