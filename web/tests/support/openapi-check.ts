// The server's route table, read from its one source (src/api/routes.cpp), and the
// operations of the API document, in one shape so that the two can be compared.
import { readFileSync } from 'node:fs'
import { resolve } from 'node:path'
import { fileURLToPath } from 'node:url'

const root = resolve(fileURLToPath(new URL('.', import.meta.url)), '../../..')
export const routesFile = resolve(root, 'src/api/routes.cpp')

export type Access = 'Public' | 'Session' | 'SyncToken'

export interface Route {
  method: string // upper case
  path: string // with the /api prefix, parameters as {name}
  handler: string
  access: Access
  only: 'Any' | 'Online' | 'Offline'
}

// A Gate route is a session route whose session may also be a phone's gate pass: the API
// document names the same session cookie for both.
const documentedAccess = (a: string): Access => (a === 'Gate' ? 'Session' : (a as Access))

// A route as the API document names it: the viewer's files (/api/swagger/*) are described
// as its page, /api/swagger/.
export const asDocumented = (r: Route): Route =>
  r.path.endsWith('/*') ? { ...r, path: r.path.slice(0, -1) } : r

// One entry of the table per line:
//   {"GET", "/path", &Handler::Name, Session, Online, kTimeLimit},
// (access Public, Session, Gate or SyncToken).
// Every other line inside the table must be blank or a comment, so that a change of the
// table's format fails here instead of quietly reading fewer routes.
const entry =
  /^\s*\{"(GET|POST|PUT|DELETE|PATCH)",\s*"(\/[^"]*)",\s*&Handler::(\w+),\s*(Public|Session|Gate|SyncToken)(?:,\s*(Any|Online|Offline))?\b.*\},\s*$/

export function readRouteTable(file = routesFile): Route[] {
  const text = readFileSync(file, 'utf8')
  const start = text.indexOf('const Route kRoutes[] = {')
  const end = text.indexOf('\n};', start)
  if (start < 0 || end < 0) throw new Error(`no route table (kRoutes) in ${file}`)
  const routes: Route[] = []
  for (const line of text.slice(start, end).split('\n').slice(1)) {
    if (/^\s*(\/\/.*)?$/.test(line)) continue
    const m = entry.exec(line)
    if (!m) throw new Error(`unreadable line of the route table: ${line.trim()}`)
    routes.push({
      method: m[1],
      path: '/api' + m[2],
      handler: m[3],
      access: documentedAccess(m[4]),
      only: (m[5] ?? 'Any') as Route['only'],
    })
  }
  return routes
}

export interface Operation {
  method: string
  path: string
  operationId?: string
  access: Access | 'unknown'
  description: string
  responses: Record<string, unknown>
}

type Doc = {
  security?: Record<string, string[]>[]
  paths: Record<string, Record<string, any>>
}

const methods = ['get', 'put', 'post', 'delete', 'patch', 'options', 'head', 'trace']

// The access an operation's security requirement stands for.
function accessOf(security: Record<string, string[]>[] | undefined): Operation['access'] {
  const names = (security ?? []).flatMap((alt) => Object.keys(alt))
  if (names.length === 0) return 'Public'
  if (names.length === 1 && names[0] === 'sessionCookie') return 'Session'
  if (names.length === 1 && names[0] === 'syncToken') return 'SyncToken'
  return 'unknown'
}

export function documentedOperations(doc: Doc): Operation[] {
  const ops: Operation[] = []
  for (const [path, item] of Object.entries(doc.paths)) {
    for (const method of methods) {
      const op = item[method]
      if (!op) continue
      ops.push({
        method: method.toUpperCase(),
        path,
        operationId: op.operationId,
        access: accessOf(op.security ?? doc.security),
        description: `${op.summary ?? ''}\n${op.description ?? ''}`,
        responses: op.responses ?? {},
      })
    }
  }
  return ops
}

export const key = (o: { method: string; path: string }) => `${o.method} ${o.path}`
