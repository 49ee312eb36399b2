// Starts a real Evenko server for the browser tests: its own folder, configuration and
// database, an SMTP sink for its mail, and a free port on 127.0.0.1.
import { spawn, spawnSync, type ChildProcess } from 'node:child_process'
import { mkdtempSync, writeFileSync, readFileSync, rmSync, existsSync } from 'node:fs'
import { createServer } from 'node:net'
import { tmpdir } from 'node:os'
import { join, resolve } from 'node:path'
import { createInterface } from 'node:readline'
import { fileURLToPath } from 'node:url'
import type { BrowserContext } from '@playwright/test'
import { preview } from 'vite'

const root = resolve(fileURLToPath(new URL('.', import.meta.url)), '../../..')
export const evenkoBin = process.env.EVENKO_BIN ?? join(root, 'build/src/evenko')
const smtpScript = join(root, 'tests/support/smtp_server.py')

// fetch with a hang guard: a server that never answers fails the call with a clear error
// instead of using up the test's whole time.
export function fetchWithin(url: string, init: RequestInit = {}, ms = 20_000): Promise<Response> {
  return fetch(url, { signal: AbortSignal.timeout(ms), ...init })
}

export async function freePort(): Promise<number> {
  return new Promise((ok, fail) => {
    const s = createServer()
    s.once('error', fail)
    s.listen(0, '127.0.0.1', () => {
      const port = (s.address() as { port: number }).port
      s.close(() => ok(port))
    })
  })
}

export interface Mail {
  subject: string | null
  to: string[]
  structure: MailPart
}
interface MailPart {
  type: string
  parts?: MailPart[]
  text?: string
  data_hex?: string
  filename?: string | null
}

// A real SMTP server (aiosmtpd) that keeps every message it accepts.
export class SmtpSink {
  readonly messages: Mail[] = []
  private waiters: (() => void)[] = []
  private constructor(
    private proc: ChildProcess,
    readonly port: number,
  ) {}

  static async start(): Promise<SmtpSink> {
    const proc = spawn('/usr/bin/python3', [smtpScript], { stdio: ['pipe', 'pipe', 'inherit'] })
    const lines = createInterface({ input: proc.stdout! })
    let sink: SmtpSink | undefined
    return new Promise((ok, fail) => {
      proc.once('exit', (c) => fail(new Error(`smtp sink exited with ${c}`)))
      lines.on('line', (line) => {
        const rec = JSON.parse(line)
        if (rec.event === 'ready') {
          sink = new SmtpSink(proc, rec.port)
          ok(sink)
        } else if (rec.event === 'message' && sink) {
          sink.messages.push(rec)
          sink.waiters.splice(0).forEach((w) => w())
        }
      })
    })
  }

  // The first message to `address` whose subject contains `subject`, waiting for it.
  async waitFor(address: string, subject: string, timeoutMs = 20_000): Promise<Mail> {
    const deadline = Date.now() + timeoutMs
    for (;;) {
      const m = this.messages.find((x) => x.to.includes(address) && (x.subject ?? '').includes(subject))
      if (m) return m
      const left = deadline - Date.now()
      if (left <= 0) throw new Error(`no mail "${subject}" to ${address}`)
      await new Promise<void>((ok) => {
        const t = setTimeout(ok, left)
        this.waiters.push(() => (clearTimeout(t), ok()))
      })
    }
  }

  // End of input stops the sink; a sink still running a second later is terminated.
  stop() {
    this.proc.stdin?.end()
    const timer = setTimeout(() => this.proc.kill('SIGTERM'), 1000)
    this.proc.once('exit', () => clearTimeout(timer))
  }
}

// The HTML text of a message.
export function htmlOf(m: Mail): string {
  const walk = (p: MailPart): string =>
    p.type === 'text/html' ? (p.text ?? '') : (p.parts ?? []).map(walk).join('')
  return walk(m.structure)
}

// The six-digit code of a verification letter.
export function verificationCode(m: Mail): string {
  const found = htmlOf(m).match(/>\s*(\d{6})\s*<\/div>/)
  if (!found) throw new Error('no code in the letter')
  return found[1]
}

export interface EvenkoOptions {
  instanceType?: 'offline' | 'online'
  // PostgreSQL DSN for an online instance; SQLite in the server's folder otherwise.
  dsn?: string
  smtpPort?: number
  // Further top-level YAML appended to the configuration.
  extraYaml?: string
  // The server's own limits per client and address (its defaults when true); by default a
  // test server mails a verification code as often as it is asked, so that pages whose
  // clock a test moves on can ask again at once.
  realLimits?: boolean
  instanceId?: string
  // Further environment of the server process (libfaketime's, for a computer whose clock
  // is wrong).
  env?: Record<string, string>
}

export class Evenko {
  readonly adminLogin = 'admin'
  readonly adminPassword = 'correct-horse-battery'
  readonly syncToken = 'web-test-sync-token-0123456789'
  private output = ''
  private constructor(
    private proc: ChildProcess,
    readonly port: number,
    readonly dir: string,
    private env: Record<string, string> = {},
  ) {
    this.watch(proc)
  }

  private watch(proc: ChildProcess) {
    proc.stdout?.on('data', (d) => (this.output += d))
    proc.stderr?.on('data', (d) => (this.output += d))
  }

  private static spawnIn(dir: string, env: Record<string, string> = {}): ChildProcess {
    return spawn(evenkoBin, ['-config', 'config.yml'], {
      cwd: dir,
      stdio: ['ignore', 'pipe', 'pipe'],
      env: { ...process.env, ...env },
    })
  }

  get url() {
    return `http://127.0.0.1:${this.port}`
  }

  static async start(opts: EvenkoOptions = {}): Promise<Evenko> {
    if (!existsSync(evenkoBin)) throw new Error(`no server at ${evenkoBin}: build it first`)
    const dir = mkdtempSync(join(tmpdir(), 'evenko-web-'))
    const port = await freePort()
    const type = opts.instanceType ?? 'offline'
    const dsn = opts.dsn ?? 'file:evenko.db?_journal_mode=WAL&_synchronous=NORMAL'
    const mailJobs = opts.smtpPort !== undefined
    const yaml = [
      `instance_id: "${opts.instanceId ?? type + '-web-test'}"`,
      `instance_type: ${type}`,
      `dsn: "${dsn}"`,
      'log_level: info',
      `http_port: ${port}`,
      'admin:',
      '  login: admin',
      `  password: "correct-horse-battery"`,
      '  bcrypt_cost: 4',
      'session:',
      '  max_age: 24h',
      'email:',
      '  host: 127.0.0.1',
      `  port: ${opts.smtpPort ?? 1}`,
      '  from_email: tickets@example.org',
      '  sender_name: Организаторы',
      '  emails_per_minute: -1',
      '  retry_delay: 100ms',
      'jobs:',
      `  send_barcode_emails: {enabled: ${mailJobs}, name: send_barcode_emails, interval: 200ms, timeout: 1m}`,
      `  send_verification_emails: {enabled: ${mailJobs}, name: send_verification_emails, interval: 200ms, timeout: 1m}`,
      opts.realLimits ? '' : 'limits: {verification_interval: 1ms}',
      opts.extraYaml ?? '',
    ].join('\n')
    writeFileSync(join(dir, 'config.yml'), yaml + '\n', { mode: 0o600 })
    const server = new Evenko(Evenko.spawnIn(dir, opts.env), port, dir, opts.env)
    await server.waitHealthy()
    return server
  }

  private async waitHealthy() {
    const deadline = Date.now() + 20_000
    while (Date.now() < deadline) {
      if (this.proc.exitCode !== null) break
      try {
        const r = await fetchWithin(this.url + '/api/health')
        if (r.ok) return
      } catch {
        // not listening yet
      }
      await new Promise((ok) => setTimeout(ok, 50))
    }
    throw new Error('server did not start:\n' + this.output + this.appLog())
  }

  appLog(): string {
    const f = join(this.dir, 'app.log')
    return existsSync(f) ? readFileSync(f, 'utf8') : ''
  }

  // A session cookie header of the administrator, for API calls made by the test itself.
  async sessionCookie(): Promise<string> {
    const r = await fetchWithin(this.url + '/api/login', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ login: this.adminLogin, password: this.adminPassword }),
    })
    if (!r.ok) throw new Error('login failed: ' + r.status)
    const set = r.headers.get('set-cookie') ?? ''
    return set.split(';')[0]
  }

  // An API call as the administrator (the test's own shortcut around the pages).
  async api<T = unknown>(method: string, path: string, body?: unknown): Promise<T> {
    const cookie = await this.sessionCookie()
    const r = await fetchWithin(this.url + '/api' + path, {
      method,
      headers: { Cookie: cookie, ...(body === undefined ? {} : { 'Content-Type': 'application/json' }) },
      body: body === undefined ? undefined : JSON.stringify(body),
    })
    const text = await r.text()
    if (!r.ok) throw new Error(`${method} ${path}: ${r.status} ${text}`)
    return (text ? JSON.parse(text) : undefined) as T
  }

  // Stops the process (SIGKILL when `crash`), keeping its folder and database.
  async halt(crash = false) {
    if (this.proc.exitCode !== null) return
    const exited = new Promise((ok) => this.proc.once('exit', ok))
    this.proc.kill(crash ? 'SIGKILL' : 'SIGTERM')
    await exited
  }

  // Freezes the process (SIGSTOP): its port still takes connections, and what is sent
  // to it waits, unanswered, until `proceed`.
  freeze() {
    this.proc.kill('SIGSTOP')
  }
  proceed() {
    this.proc.kill('SIGCONT')
  }

  // Starts the server again on the same port, folder and database.
  async resume() {
    this.proc = Evenko.spawnIn(this.dir, this.env)
    this.watch(this.proc)
    await this.waitHealthy()
  }

  async stop() {
    if (this.proc.exitCode === null) {
      const exited = new Promise((ok) => this.proc.once('exit', ok))
      this.proc.kill('SIGTERM')
      await Promise.race([exited, new Promise((ok) => setTimeout(ok, 5000))])
      if (this.proc.exitCode === null) this.proc.kill('SIGKILL')
    }
    rmSync(this.dir, { recursive: true, force: true })
  }
}

// A fresh PostgreSQL database on the test cluster (EVENKO_TEST_PG_DSN), or undefined.
export function freshPostgres(name: string): string | undefined {
  const base = process.env.EVENKO_TEST_PG_DSN
  if (!base) return undefined
  const url = new URL(base)
  const db = `${name}_${process.pid}_${Date.now() % 100000}`
  const admin = new URL(base)
  admin.pathname = '/postgres'
  const r = spawnSync('psql', ['-q', admin.toString(), '-c', `CREATE DATABASE ${db}`], { encoding: 'utf8' })
  if (r.status !== 0) throw new Error('create database: ' + r.stderr)
  url.pathname = '/' + db
  return url.toString()
}

// The pages for `server`: its own embedded ones, or, while pages are being worked on, a
// separate build (EVENKO_WEB_DIST=folder) served by Vite's preview server in front of it.
export async function servePages(server: Evenko): Promise<{ url: string; close: () => Promise<void> }> {
  const dist = process.env.EVENKO_WEB_DIST
  if (!dist) return { url: server.url, close: async () => {} }
  const p = await preview({
    configFile: false,
    build: { outDir: dist },
    preview: {
      host: '127.0.0.1',
      port: await freePort(),
      strictPort: true,
      proxy: { '/api': { target: server.url, ws: true } },
    },
    logLevel: 'warn',
  })
  return { url: p.resolvedUrls!.local[0].replace(/\/$/, ''), close: () => p.close() }
}

// The organiser's session cookie on a browser context, without going through the form.
export async function signInByCookie(context: BrowserContext, server: Evenko, url: string) {
  const [name, value] = (await server.sessionCookie()).split('=')
  await context.addCookies([{ name, value, url }])
}
