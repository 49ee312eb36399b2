// Helpers of the organisers' page tests: data made through the server's own API, and the
// pages served in front of a server other than the per-file one.
import { Evenko } from './evenko'
export { servePages } from './evenko'

export interface EventRow {
  id: number
  name: string
  is_active: boolean
}

export async function createEvent(server: Evenko, name: string, extra: Record<string, unknown> = {}) {
  return server.api<EventRow>('POST', '/events', { name, starts_at: '2026-06-07T14:45:00+03:00', ...extra })
}

// A registration the way the entrance desk makes it (no e-mail proof); answers the ticket.
export async function register(server: Evenko, eventId: number, firstName: string, email: string) {
  return server.api<{ participant_id: number; code: string }>('POST', '/register-participant-manual', {
    event_id: eventId,
    first_name: firstName,
    last_name: 'Тестова',
    email,
    phone: '+7 900 000-00-00',
    age: 30,
    sex: 'female',
  })
}

export async function checkIn(server: Evenko, eventId: number, code: string) {
  await server.api('POST', '/scan-barcode', { event_id: eventId, barcode: code })
}

