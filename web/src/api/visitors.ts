// Visitors and the entrance: the active event, e-mail codes, registration both ways, the
// check-in scan and the ticket PDF.
import { texts, fill } from '@/i18n'
import { errorText } from './errors'
import { ApiError, apiUrl, get, post, request } from './http'
import type { EventRecord as EventInfo } from './events'
import type { Participant } from './participants'

// The event as the visitors' pages see it, and a registration as the scan reports it.
export type { EventRecord as EventInfo } from './events'
export type { Participant } from './participants'

export type Sex = 'male' | 'female'

// What a visitor tells about themselves; the same for both ways of registering.
export interface PersonFields {
  first_name: string
  last_name: string
  sur_name: string
  phone: string
  age: number | null
  sex: Sex | ''
  children_count: number | null
}

export const emptyPerson = (): PersonFields => ({
  first_name: '',
  last_name: '',
  sur_name: '',
  phone: '',
  age: null,
  sex: '',
  children_count: null,
})

export type PersonErrors = Partial<Record<keyof PersonFields | 'email', string>>

const length = (s: string) => [...s.trim()].length

// The server's rules for a person, checked before sending so that the visitor sees every
// problem at once. The first name may be longer on the visitors' own page (150) than in the
// staff form (100).
export function personErrors(p: PersonFields, firstNameMax: number): PersonErrors {
  const f = texts.visitor.fields
  const out: PersonErrors = {}
  const tooLong = (max: number) => fill(f.tooLong, { max })
  if (!p.first_name.trim()) out.first_name = f.firstNameRequired
  else if (length(p.first_name) > firstNameMax) out.first_name = tooLong(firstNameMax)
  if (length(p.last_name) > 100) out.last_name = tooLong(100)
  if (length(p.sur_name) > 100) out.sur_name = tooLong(100)
  if (length(p.phone) > 100) out.phone = tooLong(100)
  if (p.age === null || p.age < 1 || p.age > 150) out.age = f.ageRange
  if (p.sex !== 'male' && p.sex !== 'female') out.sex = f.sexRequired
  return out
}

export const looksLikeEmail = (s: string) => /^[^\s@]+@[^\s@]+\.[^\s@]+$/.test(s.trim())

export interface Ticket {
  participantId: number
  code: string
  email: string
}

// The event the public pages register visitors for; null when none is active.
export async function activeEvent(): Promise<EventInfo | null> {
  try {
    return await get<EventInfo>('/events/active')
  } catch (e) {
    if (e instanceof ApiError && e.status === 404) return null
    throw e
  }
}

// One event by id, or null when there is no such event. The active event is asked first:
// it is one small answer, and the one a visitor almost always opens.
export async function findEvent(id: number): Promise<EventInfo | null> {
  const active = await activeEvent()
  if (active?.id === id) return active
  const all = await get<EventInfo[]>('/events')
  return all.find((e) => e.id === id) ?? null
}

export const requestCode = (email: string) =>
  post<{ message: string; email: string }>('/request-email-verification', { email })

export async function verifyCode(email: string, code: string): Promise<string> {
  const r = await post<{ message: string; verification_token: string }>('/verify-email', { email, code })
  return r.verification_token
}

function personBody(f: PersonFields) {
  return {
    first_name: f.first_name,
    last_name: f.last_name,
    sur_name: f.sur_name,
    phone: f.phone,
    age: f.age ?? 0,
    sex: f.sex,
    children_count: f.children_count ?? 0,
  }
}

// Whether public registration needs a proven address. The server says so by refusing a
// registration without a token before anything else about the visitor; with age 0 such a
// request is refused either way, so nobody is ever registered by asking.
export async function addressProofRequired(eventId: number): Promise<boolean> {
  try {
    await post('/register-participant', { event_id: eventId, first_name: '-', age: 0 })
  } catch (e) {
    if (e instanceof ApiError && e.status === 400) return /verification_token/.test(e.message)
  }
  return true
}

// Public registration. The server takes the address from the token when it asks for a
// proven address and from `email` when it does not; both are sent.
export async function register(
  eventId: number,
  person: PersonFields,
  proof: { token: string; email: string },
): Promise<Ticket> {
  const r = await post<{ participant_id: number; qr_code: string; email: string }>('/register-participant', {
    event_id: eventId,
    ...personBody(person),
    email: proof.email,
    verification_token: proof.token,
  })
  return { participantId: r.participant_id, code: r.qr_code, email: r.email }
}

// Staff registration at the entrance: no proof of the address, the ticket is not mailed.
export async function registerManual(eventId: number, person: PersonFields, email: string): Promise<Ticket> {
  const r = await post<{ participant_id: number; code: string; email: string }>('/register-participant-manual', {
    event_id: eventId,
    ...personBody(person),
    email,
  })
  return { participantId: r.participant_id, code: r.code, email: r.email }
}

export type ScanStatus = 'ok' | 'already_used' | 'deleted' | 'not_found'

export interface ScanOutcome {
  status: ScanStatus
  code: string
  // The server's own words (Russian for refusals).
  message: string
  participant?: Participant
  event?: EventInfo
}

// How long the entrance waits for an answer before it tells the gatekeeper the outcome is
// unknown: a visitor is standing there, and the scans queued behind must not stall.
const SCAN_TIMEOUT_MS = 8_000

// Checks a ticket in. Refusals of a known ticket (used before, deleted registration) and an
// unknown code are outcomes, not errors; anything else (no network, session ended) throws.
export async function scan(eventId: number, code: string): Promise<ScanOutcome> {
  try {
    const r = await request<{ message: string; participant: Participant; event: EventInfo }>('/scan-barcode', {
      method: 'POST',
      json: { barcode: code, event_id: eventId },
      signal: typeof AbortSignal.timeout === 'function' ? AbortSignal.timeout(SCAN_TIMEOUT_MS) : undefined,
    })
    return { status: 'ok', code, message: r.message, participant: r.participant, event: r.event }
  } catch (e) {
    if (!(e instanceof ApiError)) throw e
    const body = e.body as { status?: string; participant?: Participant; event?: EventInfo } | undefined
    if ((e.status === 409 || e.status === 410) && body && typeof body === 'object' && body.participant) {
      const status: ScanStatus = body.status === 'deleted' || e.status === 410 ? 'deleted' : 'already_used'
      return { status, code, message: e.message, participant: body.participant, event: body.event }
    }
    if (e.status === 404) return { status: 'not_found', code, message: e.message }
    throw e
  }
}

export const ticketPdfUrl = (eventId: number, code: string) =>
  apiUrl(`/events/${eventId}/tickets/${encodeURIComponent(code)}`)

export const policyUrl = () => apiUrl('/policy')

export function fullName(p: Pick<Participant, 'first_name' | 'last_name' | 'sur_name'>): string {
  return [p.last_name, p.first_name, p.sur_name].map((s) => s?.trim()).filter(Boolean).join(' ')
}

// The server's answer never came (no connection, timed out, a gateway that could not reach
// it): whatever was asked may or may not have been done.
export function noAnswer(e: unknown): boolean {
  return e instanceof ApiError && (e.status === 0 || (e.status >= 502 && e.status <= 504))
}

// A failure in the user's words. A gateway in front of the server that cannot reach it
// answers 502 to 504 with its own English status: for the user that is no connection.
export function failureText(e: unknown): string {
  if (e instanceof ApiError && e.status >= 502 && e.status <= 504) return texts.common.errors.network
  return errorText(e)
}

// A refused registration in the visitor's words. `proofLost` is set when the address must be
// proven again (the token is unknown, expired or was replaced by a newer code).
export function registrationError(e: unknown): { text: string; proofLost?: boolean } {
  const t = texts.visitor.errors
  if (!(e instanceof ApiError) || e.status === 0) return { text: failureText(e) }
  const m = e.message
  if (e.status === 403) return { text: t.closed }
  if (e.status === 409) return { text: t.wasDeleted }
  if (e.status === 410 || /verification by token/.test(m) || (e.status === 400 && m === 'validation error')) {
    return { text: t.proofExpired, proofLost: true }
  }
  if (e.status === 404 || /event_id is required/.test(m)) return { text: t.eventMissing }
  if (e.status === 400) {
    const rules: [RegExp, string][] = [
      [/invalid email address/, t.invalidEmail],
      [/first_name/, fill(t.firstName, { max: Number(m.match(/exceed (\d+)/)?.[1] ?? 100) })],
      [/last_name/, t.lastName],
      [/sur_name/, t.surName],
      [/phone/, t.phone],
      [/email/, t.email],
      [/age/, t.age],
      [/sex/, t.sex],
    ]
    for (const [re, text] of rules) if (re.test(m)) return { text }
    return { text: fill(t.checkForm, { detail: m }) }
  }
  if (e.status >= 502 && e.status <= 504) return { text: texts.common.errors.network }
  if (e.status >= 500) return { text: t.server }
  return { text: errorText(e) }
}
