import { del, get } from './http'

// One registration of a visitor for an event, with its ticket code when it has one.
export interface Participant {
  id: number
  event_id: number
  event_visited: boolean
  first_name: string
  last_name: string
  sur_name: string
  email: string
  phone: string
  age: number
  children_count: number
  sex: string
  code?: string
  is_winner: boolean
  external_id?: string
  source_instance: string
  created_at: string
  updated_at: string
  synced_at?: string
  deleted_at?: string
}

export interface ParticipantPage {
  data: Participant[]
  total: number
  page: number
  per_page: number
  total_pages: number
}

export type ParticipantSortKey = 'created_at' | 'event_visited'

export interface ParticipantQuery {
  // Without an event the list holds one row per address, its newest registration.
  event_id?: number | null
  email?: string
  // A part of a name, an address or a phone number, in any letter case.
  search?: string
  sort_by?: ParticipantSortKey
  sort_desc?: boolean
  page?: number
  // 1 to 100.
  limit?: number
}

export interface ParticipantEventInfo {
  event_id: number
  event_name: string
  event_visited: boolean
  registered_at: string
}

export interface ParticipantWinInfo {
  event_id: number
  event_name: string
  prize_number: number
  won_at: string
}

export interface ParticipantInfo {
  participant: Participant
  events: ParticipantEventInfo[]
  wins: ParticipantWinInfo[]
}

export const listParticipants = (q: ParticipantQuery, signal?: AbortSignal) =>
  get<ParticipantPage>(
    '/participants',
    {
      event_id: q.event_id ?? undefined,
      email: q.email?.trim(),
      search: q.search?.trim() || undefined,
      sort_by: q.sort_by,
      sort_desc: q.sort_desc === undefined ? undefined : String(q.sort_desc),
      page: q.page,
      limit: q.limit,
    },
    signal,
  )

// Soft deletion: the rows stay for the records but leave every list and count.
export const deleteParticipants = (ids: number[]) =>
  del<{ deleted_count: number; message: string }>('/participants', undefined, { ids })

export const participantInfo = (id: number) => get<ParticipantInfo>(`/participants/${id}/info`)

export function fullName(p: Pick<Participant, 'first_name' | 'last_name' | 'sur_name'>): string {
  return [p.last_name, p.first_name, p.sur_name].filter((s) => s && s.trim()).join(' ')
}
