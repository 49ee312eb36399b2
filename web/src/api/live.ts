// The live socket: the one WebSocket of the app, to /api/ws, which the big screens and the
// draw control pages listen on. Connecting is all the subscription there is: the server
// sends every live message to every connected page and reads nothing from it.
//
// One connection is shared by everybody who listens; it opens with the first listener and
// closes with the last. When the server or the network drops it, it comes back by itself
// after an exponentially growing, jittered pause (at once when the browser reports the
// network back), so a hall of screens does not hammer a restarting server in step.
import { socketUrl } from './socket'

// A drawn visitor, shown on the screens before the organiser confirms or skips them.
export interface DrawnInfo {
  participant_id: number
  first_name: string
  last_name: string
  email: string
  // The visitor's ticket code; empty when the visitor has no ticket.
  code: string
}

// The winning car of a car show, announced right after it was drawn and stored.
export interface CarWinnerInfo {
  car_event_id: number
  car_qr_id: number
  description: string
  token: string
  votes: number
}

export type LiveMessage =
  | { type: 'new_draw'; value: DrawnInfo }
  // A confirmed winner: the participant's id.
  | { type: 'new_winner'; value: number }
  | { type: 'car_winner'; value: CarWinnerInfo }

// closed: nobody listens. connecting: the first attempt. open: messages arrive.
// reconnecting: the connection was lost (or never made) and the next attempt is pending.
export type LiveState = 'closed' | 'connecting' | 'open' | 'reconnecting'

export interface LiveListener {
  message?: (m: LiveMessage) => void
  // Every change of state; told the current one at once when subscribing.
  state?: (s: LiveState) => void
}

const FIRST_DELAY_MS = 500
const MAX_DELAY_MS = 10_000
// A handshake that hangs (a proxy that neither answers nor fails) is given up after this.
const CONNECT_TIMEOUT_MS = 10_000

// The pause before reconnect attempt `attempt` (0 for the first retry): a ceiling doubling
// from FIRST_DELAY_MS up to MAX_DELAY_MS, and a random point in its upper half.
export function backoffDelay(attempt: number, random: () => number = Math.random): number {
  const ceiling = Math.min(MAX_DELAY_MS, FIRST_DELAY_MS * 2 ** Math.min(attempt, 20))
  return Math.round(ceiling / 2 + (random() * ceiling) / 2)
}

// The messages of one text frame: one JSON object, or several joined by line feeds when the
// server had more than one queued. Kinds this app does not know and malformed parts are
// dropped.
export function parseFrame(data: string): LiveMessage[] {
  const out: LiveMessage[] = []
  for (const line of data.split('\n')) {
    if (!line.trim()) continue
    let m: unknown
    try {
      m = JSON.parse(line)
    } catch {
      continue
    }
    if (!m || typeof m !== 'object') continue
    const { type, value } = m as { type?: unknown; value?: unknown }
    if (type === 'new_winner' && typeof value === 'number') {
      out.push({ type, value })
    } else if (type === 'new_draw' && isObject(value) && typeof value.participant_id === 'number') {
      out.push({ type, value: value as unknown as DrawnInfo })
    } else if (type === 'car_winner' && isObject(value) && typeof value.car_event_id === 'number') {
      out.push({ type, value: value as unknown as CarWinnerInfo })
    }
  }
  return out
}

function isObject(v: unknown): v is Record<string, unknown> {
  return !!v && typeof v === 'object' && !Array.isArray(v)
}

class LiveConnection {
  private readonly listeners = new Set<LiveListener>()
  private socket: WebSocket | null = null
  private state: LiveState = 'closed'
  private attempt = 0
  private retryTimer: ReturnType<typeof setTimeout> | undefined
  private connectTimer: ReturnType<typeof setTimeout> | undefined

  subscribe(listener: LiveListener): () => void {
    this.listeners.add(listener)
    if (this.listeners.size === 1) this.start()
    else listener.state?.(this.state)
    return () => {
      if (!this.listeners.delete(listener)) return
      if (this.listeners.size === 0) this.stop()
    }
  }

  private start() {
    window.addEventListener('online', this.retryNow)
    document.addEventListener('visibilitychange', this.onVisibility)
    this.attempt = 0
    this.setState('connecting')
    this.connect()
  }

  private stop() {
    window.removeEventListener('online', this.retryNow)
    document.removeEventListener('visibilitychange', this.onVisibility)
    clearTimeout(this.retryTimer)
    this.drop()
    this.setState('closed')
  }

  private connect() {
    clearTimeout(this.retryTimer)
    let ws: WebSocket
    try {
      ws = new WebSocket(socketUrl())
    } catch {
      this.scheduleRetry()
      return
    }
    this.socket = ws
    this.connectTimer = setTimeout(() => {
      if (ws.readyState === WebSocket.CONNECTING) this.lost(ws)
    }, CONNECT_TIMEOUT_MS)
    ws.onopen = () => {
      if (ws !== this.socket) return
      clearTimeout(this.connectTimer)
      this.attempt = 0
      this.setState('open')
    }
    ws.onmessage = (e) => {
      if (ws !== this.socket || typeof e.data !== 'string') return
      for (const m of parseFrame(e.data)) {
        for (const l of [...this.listeners]) l.message?.(m)
      }
    }
    // An error is always followed by close; close alone decides.
    ws.onclose = () => this.lost(ws)
  }

  private lost(ws: WebSocket) {
    if (ws !== this.socket) return
    this.drop()
    if (this.listeners.size > 0) this.scheduleRetry()
  }

  private drop() {
    clearTimeout(this.connectTimer)
    const ws = this.socket
    this.socket = null
    if (!ws) return
    ws.onopen = ws.onmessage = ws.onclose = null
    if (ws.readyState === WebSocket.CONNECTING || ws.readyState === WebSocket.OPEN) ws.close()
  }

  private scheduleRetry() {
    this.setState('reconnecting')
    clearTimeout(this.retryTimer)
    this.retryTimer = setTimeout(() => this.connect(), backoffDelay(this.attempt++))
  }

  // The network is back, or the page is looked at again: no reason to sit out the pause.
  private readonly retryNow = () => {
    if (this.state !== 'reconnecting' || this.socket) return
    this.attempt = 0
    this.connect()
  }

  private readonly onVisibility = () => {
    if (document.visibilityState === 'visible') this.retryNow()
  }

  private setState(s: LiveState) {
    if (s === this.state) return
    this.state = s
    for (const l of [...this.listeners]) l.state?.(s)
  }
}

const connection = new LiveConnection()

// Listens to the live socket until the returned function is called.
export function subscribeLive(listener: LiveListener): () => void {
  return connection.subscribe(listener)
}
