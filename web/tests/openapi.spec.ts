// The API document as the server serves it, held against the server's own route table,
// and its viewer under /api/swagger/ in the browser.
import SwaggerParser from '@apidevtools/swagger-parser'
import { parse } from 'yaml'
import { test, expect } from './fixtures'
import { fetchWithin } from './support/evenko'
import { asDocumented, documentedOperations, key, readRouteTable } from './support/openapi-check'

test.use({ serverOf: 'openapi' })

const tags = ['Authentication', 'Events', 'Participants', 'Winners', 'Sync', 'CarEvents', 'VoteCar', 'HTTPS', 'Service']

async function fetchDocument(url: string) {
  const r = await fetchWithin(url + '/api/openapi.yaml')
  expect(r.status).toBe(200)
  expect(r.headers.get('content-type')).toBe('application/x-yaml')
  return parse(await r.text())
}

test('the served API document is valid OpenAPI 3.0 with its tags, paths and security schemes', async ({
  evenko,
}) => {
  const doc = await fetchDocument(evenko.url)
  // validate() dereferences in place: give it a copy and keep the document as served.
  await SwaggerParser.validate(structuredClone(doc))

  expect(doc.openapi).toBe('3.0.3')
  expect(doc.info).toMatchObject({
    title: 'Evenko API',
    description: 'API for managing events and participant registrations with email verification',
    version: '1.0.0',
  })
  expect(doc.servers.length).toBeGreaterThan(0)
  expect(doc.tags.map((t: { name: string }) => t.name)).toEqual(tags)
  expect(Object.keys(doc.paths)).toHaveLength(49)

  const schemes = doc.components.securitySchemes
  expect(Object.keys(schemes)).toHaveLength(3)
  const byWhere = Object.values(schemes).map((s: any) => `${s.type} ${s.in ?? s.scheme} ${s.name ?? ''}`.trim())
  expect(byWhere.sort()).toEqual(['apiKey cookie session_id', 'apiKey header X-Sync-Token', 'http bearer'])
  const authorization = Object.values(schemes).find((s: any) => s.type === 'http') as any
  expect(authorization['x-deprecated']).toBe(true)

  // Every operation belongs to one of the nine tags.
  for (const [path, item] of Object.entries<any>(doc.paths)) {
    for (const op of Object.values<any>(item).filter((o) => o && o.responses)) {
      expect(op.tags, path).toHaveLength(1)
      expect(tags, path).toContain(op.tags[0])
    }
  }
})

test('the API document describes exactly the routes of the route table, with their access', async ({
  evenko,
}) => {
  const routes = readRouteTable().map(asDocumented)
  const ops = documentedOperations(await fetchDocument(evenko.url))

  expect(ops.map(key).sort(), 'documented operations').toEqual(routes.map(key).sort())

  const byKey = new Map(ops.map((o) => [key(o), o]))
  for (const route of routes) {
    const op = byKey.get(key(route))!
    const name = key(route)
    expect(op.operationId, name).toBe(route.handler)
    expect(op.access, name).toBe(route.access)
    if (route.access !== 'Public') expect(Object.keys(op.responses), name).toContain('401')
    if (route.only !== 'Any') {
      expect(op.description.toLowerCase(), name).toContain(`${route.only.toLowerCase()} instances only`)
    }
  }
})

test('the viewer shows the API document from this server alone', async ({ page, evenko }) => {
  const operations = documentedOperations(await fetchDocument(evenko.url)).length
  const errors: string[] = []
  page.on('console', (m) => {
    if (m.type() === 'error') errors.push(m.text())
  })
  page.on('pageerror', (e) => errors.push(e.message))

  await page.goto('/api/swagger/')
  await expect(page.getByRole('heading', { name: /Evenko API/ })).toBeVisible()
  for (const tag of tags) {
    await expect(page.locator(`h3.opblock-tag[data-tag="${tag}"]`), tag).toBeVisible()
  }
  // Every operation of the document is listed.
  await expect(page.locator('.opblock')).toHaveCount(operations)

  // Opening one operation renders its details from the document.
  await page.locator('#operations-Authentication-Login .opblock-summary-control').click()
  await expect(page.locator('#operations-Authentication-Login')).toContainText('unauthorized: invalid credentials')

  expect(errors, 'console errors').toEqual([])
})
