// The prize draw of an event: drawing a checked-in visitor at random, confirming or skipping
// them, the winners and the size of the pool. Drawing and confirming also go out to the
// live screens (api/live.ts); skipping does not.
import { texts } from '@/i18n'
import { ApiError, get, post, request } from './http'
import { errorText } from './errors'
import type { Participant } from './participants'

// A confirmed winner, newest first in the list.
export interface WinnerInfo {
  participant_id: number
  first_name: string
  last_name: string
  email: string
  code: string
  won_at: string
}

// The most recent registrations a draw can be limited to.
export const DRAW_LIMIT_MAX = 10_000

// Picks a visitor from the pool (checked in, neither won nor skipped), or from the `limit`
// who registered last. Nothing is stored: the visitor stays in the pool until confirmed
// or skipped. The answer carries no ticket code; the live message of the draw does.
export const drawParticipant = (eventId: number, limit?: number) =>
  request<Participant>(`/events/${eventId}/draw`, { method: 'POST', query: { limit } })

export const confirmWinner = (eventId: number, participantId: number) =>
  post<{ message: string }>('/winners', { event_id: eventId, participant_id: participantId })

export const skipParticipant = (eventId: number, participantId: number) =>
  post<{ message: string }>('/winners/skip', { event_id: eventId, participant_id: participantId })

export const listWinners = (eventId: number) => get<WinnerInfo[]>(`/events/${eventId}/winners`)

export const eligibleCount = (eventId: number) =>
  get<{ count: number }>(`/events/${eventId}/eligible`).then((r) => r.count)

// "Имя Фамилия" of a drawn visitor or a winner.
export function displayName(p: { first_name: string; last_name: string }): string {
  return [p.first_name, p.last_name].map((s) => s.trim()).filter(Boolean).join(' ')
}

// The server's refusals of the draw, in words for the organiser.
export function drawErrorText(e: unknown): string {
  if (e instanceof ApiError) {
    const known = (texts.draw.serverErrors as Record<string, string>)[e.message]
    if (known) return known
  }
  return errorText(e)
}
