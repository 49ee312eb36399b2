// Test data for the draw pages, made through the server's own API: an event whose visitors
// are registered and checked in at the entrance, and a car show with cards and votes.
import { fetchWithin, type Evenko } from './evenko'

export { signInByCookie } from './evenko'

export interface Visitor {
  id: number
  code: string
  name: string
}

let serial = 0

// An event with visitors registered at the desk and checked in with their tickets.
export async function eventWithCheckedInVisitors(
  evenko: Evenko,
  names: [first: string, last: string][],
): Promise<{ eventId: number; visitors: Visitor[] }> {
  const event = await evenko.api<{ id: number }>('POST', '/events', {
    name: `Розыгрыш ${++serial}`,
    description: 'Призы для гостей',
  })
  const visitors: Visitor[] = []
  for (const [first, last] of names) {
    const reg = await evenko.api<{ participant_id: number; code: string }>(
      'POST',
      '/register-participant-manual',
      {
        event_id: event.id,
        first_name: first,
        last_name: last,
        email: `guest${serial}-${visitors.length}@example.org`,
        age: 30,
        sex: 'female',
      },
    )
    await evenko.api('POST', '/scan-barcode', { event_id: event.id, barcode: reg.code })
    visitors.push({ id: reg.participant_id, code: reg.code, name: `${first} ${last}` })
  }
  return { eventId: event.id, visitors }
}

// Draws until `who` comes up, then confirms them: the organiser's two steps, via the API.
export async function drawAndConfirm(evenko: Evenko, eventId: number, who: Visitor) {
  for (let i = 0; i < 200; i++) {
    const drawn = await evenko.api<{ id: number }>('POST', `/events/${eventId}/draw`)
    if (drawn.id === who.id) {
      await evenko.api('POST', '/winners', { event_id: eventId, participant_id: who.id })
      return
    }
  }
  throw new Error(`${who.name} never came up`)
}

export interface Car {
  id: number
  token: string
  description: string
}

// An open car show with one card per entry, each voted for `votes` times by different
// visitors (a voter is named by the vote_token cookie).
export async function carShowWithVotes(
  evenko: Evenko,
  entries: { description: string; votes: number }[],
): Promise<{ showId: number; cars: Car[] }> {
  const show = await evenko.api<{ id: number }>('POST', '/car-events', {
    name: `Автошоу ${++serial}`,
    description: '',
  })
  await evenko.api('PUT', `/car-events/${show.id}`, { name: '', description: '', is_active: true })
  const stickers = await evenko.api<{ id: number; token: string }[]>(
    'POST',
    `/car-events/${show.id}/qrs?count=${entries.length}`,
  )
  const cookie = await evenko.sessionCookie()
  const cars: Car[] = []
  for (const [i, entry] of entries.entries()) {
    const sticker = stickers[i]
    const form = new FormData()
    form.append('description', entry.description)
    const r = await fetchWithin(`${evenko.url}/api/car-qrs/${sticker.id}`, {
      method: 'PUT',
      headers: { Cookie: cookie },
      body: form,
    })
    if (!r.ok) throw new Error(`card ${sticker.id}: ${r.status} ${await r.text()}`)
    for (let v = 0; v < entry.votes; v++) {
      const vote = await fetchWithin(`${evenko.url}/api/vote-car/${sticker.token}`, {
        method: 'POST',
        headers: { Cookie: `vote_token=voter-${serial}-${i}-${v}` },
      })
      if (!vote.ok) throw new Error(`vote: ${vote.status} ${await vote.text()}`)
    }
    cars.push({ id: sticker.id, token: sticker.token, description: entry.description })
  }
  return { showId: show.id, cars }
}
