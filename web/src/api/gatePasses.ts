// Gate passes: an organiser lends a phone the entrance of one event without the
// administrator's password. The secret is answered once, when the pass is made; a phone
// that opens it gets a session that may scan, register on the spot and find visitors.
import { ApiError, del, get, post, request } from './http'

export interface GatePass {
  id: number
  event_id: number
  event_name: string
  label: string
  created_at: string
  expires_at: string
  // The last request of a phone signed in with it (noted at most once a minute).
  last_seen_at?: string
  revoked_at?: string
}

export interface NewGatePass extends GatePass {
  // 64 hex digits; never answered again.
  token: string
}

export const listGatePasses = (eventId: number) => get<GatePass[]>('/gate-passes', { event_id: eventId })

// `expiresAt` is RFC 3339; without it the pass lasts until the end of the server's day.
export const createGatePass = (eventId: number, label: string, expiresAt: string | null) =>
  post<NewGatePass>('/gate-passes', {
    event_id: eventId,
    label: label.trim() || undefined,
    expires_at: expiresAt ?? undefined,
  })

export const revokeGatePass = (id: number) => del<{ message: string }>(`/gate-passes/${id}`)

// Signs this browser in with a pass. The secret travels in the body, never in a URL.
export const openGatePass = (token: string) =>
  request<{ gate: GatePass }>('/gate-passes/open', { method: 'POST', json: { token }, quietUnauthorized: true })

// The path a pass's QR code opens; the secret stays in the fragment, which browsers never send.
export const gateLink = (origin: string, token: string) => `${origin.replace(/\/$/, '')}/gate#${token}`

// The box's own HTTPS listener, when it has one: the addresses phones can open (cameras need
// HTTPS) and the local authority phones trust once.
export interface TlsInfo {
  https_port: number
  urls: string[]
  fingerprint: string
  authority: boolean
}

export const tlsCertificateUrl = '/api/tls/ca.crt'

// null when the server has no HTTPS listener (or is older than this page).
export async function tlsInfo(): Promise<TlsInfo | null> {
  try {
    const info = await get<Partial<TlsInfo>>('/tls')
    if (!info || typeof info !== 'object') return null
    return {
      https_port: Number(info.https_port) || 0,
      urls: Array.isArray(info.urls) ? info.urls.filter((u) => typeof u === 'string' && /^https:\/\//.test(u)) : [],
      fingerprint: typeof info.fingerprint === 'string' ? info.fingerprint : '',
      authority: info.authority === true,
    }
  } catch (e) {
    if (e instanceof ApiError) return null
    throw e
  }
}
