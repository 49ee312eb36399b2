import { apiUrl, del, get, post, put } from './http'

// An event as the server keeps it. Times are RFC 3339 texts; a time never set is the
// zero time (year 1), see isZeroTime.
export interface EventRecord {
  id: number
  name: string
  description: string
  starts_at: string
  series: string
  is_active: boolean
  registration_enabled: boolean
  participants_count: number
  created_at: string
  updated_at: string
}

// What an organiser fills in; the server sets the rest.
export interface EventDraft {
  name: string
  description: string
  series: string
  starts_at: string | null
  is_active: boolean
  registration_enabled: boolean
}

export interface EventStats {
  event_name: string
  event_description: string
  starts_at: string
  total_participants: number
  visited_count: number
  visit_rate: number
}

export type EventSortKey = 'starts_at' | 'name' | 'series' | 'created_at'

export interface EventQuery {
  search?: string
  series?: string
  sort_by?: EventSortKey
  // Newest (or last in the alphabet) first unless false.
  sort_desc?: boolean
}

export const listEvents = (q: EventQuery = {}, signal?: AbortSignal) =>
  get<EventRecord[]>(
    '/events',
    {
      search: q.search?.trim(),
      series: q.series?.trim(),
      sort_by: q.sort_by,
      sort_desc: q.sort_desc === undefined ? undefined : String(q.sort_desc),
    },
    signal,
  )

export const activeEvent = () => get<EventRecord>('/events/active')

// Events are created with registration open; `is_active` is refused by the server while
// another event is active (activation of an existing event goes through updateEvent).
export const createEvent = (draft: EventDraft) => post<EventRecord>('/events', body(draft))

// Replaces every field of the event (a field left out is stored empty). Online instances
// only: an offline instance gets its events from the online one.
export const updateEvent = (id: number, draft: EventDraft) =>
  put<EventRecord>('/events', { id, ...body(draft) })

export const deleteEvent = (id: number) => del<void>('/events', { id })

export const eventStats = (id: number) => get<EventStats>(`/events/${id}/stats`)

// The ticket of one registration as a PDF, public by event and code.
export const ticketPdfUrl = (eventId: number, code: string) =>
  apiUrl(`/events/${eventId}/tickets/${encodeURIComponent(code)}`)

export function draftOf(e: EventRecord): EventDraft {
  return {
    name: e.name,
    description: e.description,
    series: e.series,
    starts_at: isZeroTime(e.starts_at) ? null : e.starts_at,
    is_active: e.is_active,
    registration_enabled: e.registration_enabled,
  }
}

function body(d: EventDraft) {
  return {
    name: d.name.trim(),
    description: d.description.trim(),
    series: d.series.trim(),
    starts_at: d.starts_at ?? ZERO_TIME,
    is_active: d.is_active,
    registration_enabled: d.registration_enabled,
  }
}

export const ZERO_TIME = '0001-01-01T00:00:00Z'

export function isZeroTime(t: string | null | undefined): boolean {
  return !t || t.startsWith('0001-01-01')
}

const dateTimeFormat = new Intl.DateTimeFormat('ru-RU', {
  day: '2-digit',
  month: '2-digit',
  year: 'numeric',
  hour: '2-digit',
  minute: '2-digit',
})

// A server time for reading ("07.06.2026, 14:45"), empty for the zero time.
export function formatTime(t: string | null | undefined): string {
  if (isZeroTime(t)) return ''
  const d = new Date(t!)
  return Number.isNaN(d.getTime()) ? '' : dateTimeFormat.format(d)
}

const pad = (n: number) => String(n).padStart(2, '0')

// The value of an <input type="datetime-local"> for a server time, in the browser's zone.
export function toLocalInput(t: string | null): string {
  if (isZeroTime(t)) return ''
  const d = new Date(t!)
  if (Number.isNaN(d.getTime())) return ''
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}T${pad(d.getHours())}:${pad(d.getMinutes())}`
}

// An <input type="datetime-local"> value as RFC 3339 with the browser's offset, so the
// server keeps the organiser's wall-clock time; null when empty or malformed.
export function fromLocalInput(v: string): string | null {
  if (!v) return null
  const d = new Date(v)
  if (Number.isNaN(d.getTime())) return null
  const off = -d.getTimezoneOffset()
  const sign = off >= 0 ? '+' : '-'
  const abs = Math.abs(off)
  return (
    `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}` +
    `T${pad(d.getHours())}:${pad(d.getMinutes())}:00` +
    `${sign}${pad(Math.floor(abs / 60))}:${pad(abs % 60)}`
  )
}
