// Helpers of the visitor and entrance tests: the active event, a staff session on a browser
// context, a watch on where a context's requests go, a second server with its pages, a
// wedge scanner's typing and screenshots for review.
import { mkdirSync } from 'node:fs'
import { join } from 'node:path'
import { expect, type BrowserContext, type Page } from '@playwright/test'
import { settled } from '../fixtures'
import { Evenko, fetchWithin, servePages, type EvenkoOptions } from './evenko'

export interface EventRow {
  id: number
  name: string
}

export interface Registered {
  participant_id: number
  code: string
  email: string
}

export function createEvent(server: Evenko, name: string, extra: Record<string, unknown> = {}) {
  return server.api<EventRow>('POST', '/events', {
    name,
    description: 'Ярмарка мастеров и розыгрыш призов',
    starts_at: '2026-06-07T11:00:00+03:00',
    ...extra,
  })
}

// The server's active event, made when there is none. One event may be active at a time and
// an offline server cannot switch it, so tests that need it share whichever is active.
export async function activeEvent(server: Evenko): Promise<EventRow> {
  const r = await fetchWithin(server.url + '/api/events/active')
  if (r.ok) return (await r.json()) as EventRow
  return createEvent(server, 'Весенняя ярмарка', { is_active: true })
}

// A registration made at the desk (no e-mail proof), answered with its ticket.
export function registerAtDesk(server: Evenko, eventId: number, person: Record<string, unknown>) {
  return server.api<Registered>('POST', '/register-participant-manual', {
    event_id: eventId,
    age: 30,
    sex: 'female',
    ...person,
  })
}

// The stored registration of `email` for the event.
export async function registration(server: Evenko, eventId: number, email: string) {
  const page = await server.api<{ data: { id: number; event_visited: boolean; first_name: string }[] }>(
    'GET',
    `/participants?event_id=${eventId}&email=${encodeURIComponent(email)}`,
  )
  expect(page.data).toHaveLength(1)
  return page.data[0]
}

// Signs the context in as the administrator through the session cookie.
export { signInByCookie as signInContext } from './evenko'

// Collects the requests of a context that leave `origin`; the per-test guard only watches
// the default context.
export function watchOrigin(context: BrowserContext, origin: string): () => string[] {
  const foreign: string[] = []
  context.on('request', (r) => {
    const url = r.url()
    if (!/^(data|blob|about):/.test(url) && new URL(url).origin !== origin) foreign.push(url)
  })
  return () => foreign
}

// A server of its own with the pages under test in front of it (EVENKO_WEB_DIST through
// Vite's preview server, as the shared fixture does, or the server's embedded pages).
export async function startSite(opts: EvenkoOptions) {
  const server = await Evenko.start(opts)
  const pages = await servePages(server)
  return {
    server,
    url: pages.url,
    stop: async () => {
      await pages.close()
      await server.stop()
    },
  }
}

// A keyboard-wedge scanner: the code four milliseconds a character, then Enter, into
// whatever has the focus. Each key carries the time the scanner sent it, as a real one's do,
// so a page kept busy by a loaded computer still sees the scanner's pace.
export async function scanBurst(page: Page, code: string) {
  const cdp = await page.context().newCDPSession(page)
  try {
    const start = Date.now() / 1000
    for (const [i, key] of [...code].entries()) {
      const timestamp = start + i * 0.004
      await cdp.send('Input.dispatchKeyEvent', { type: 'keyDown', key, text: key, unmodifiedText: key, timestamp })
      await cdp.send('Input.dispatchKeyEvent', { type: 'keyUp', key, timestamp })
    }
    const enter = { key: 'Enter', code: 'Enter', windowsVirtualKeyCode: 13, timestamp: start + code.length * 0.004 }
    await cdp.send('Input.dispatchKeyEvent', { type: 'keyDown', text: '\r', unmodifiedText: '\r', ...enter })
    await cdp.send('Input.dispatchKeyEvent', { type: 'keyUp', ...enter })
  } finally {
    await cdp.detach()
  }
}

// Screenshots of the page at a phone's and a desktop's size, kept for review when
// EVENKO_SHOTS_DIR names a folder.
export async function shoot(page: Page, name: string) {
  const dir = process.env.EVENKO_SHOTS_DIR
  if (!dir) return
  mkdirSync(dir, { recursive: true })
  const before = page.viewportSize()
  for (const [size, viewport] of [
    ['phone', { width: 390, height: 844 }],
    ['desktop', { width: 1366, height: 900 }],
  ] as const) {
    await page.setViewportSize(viewport)
    await settled(page)
    await page.screenshot({ path: join(dir, `${name}-${size}.png`) })
  }
  if (before) await page.setViewportSize(before)
}
