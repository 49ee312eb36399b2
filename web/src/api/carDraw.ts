// The car show's draw: the car with the most votes wins (a tie is settled at random); the
// draw stores the winner and announces it on the live screens at once (api/live.ts). It
// may be repeated: with a single leader it names the same car again and stores nothing new.
import { fill, texts } from '@/i18n'
import { ApiError, get, post } from './http'
import { errorText } from './errors'
import type { CarSticker, CarVoteResult } from './cars'

export interface CarDrawAnswer {
  car_qr: CarSticker
  votes: number
}

// The stored winner of a show: the most recently stored row when repeated draws among tied
// cars stored several.
export interface CarWinner {
  id: number
  car_event_id: number
  car_qr_id: number
  votes_count: number
  external_id?: string
  source_instance?: string
  created_at: string
  updated_at: string
  synced_at?: string
}

export const drawCar = (carEventId: number) =>
  post<CarDrawAnswer>(`/car-events/${carEventId}/draw`)

// The stored winner, or null while the show has none.
export async function carWinner(carEventId: number): Promise<CarWinner | null> {
  try {
    return await get<CarWinner>(`/car-events/${carEventId}/winner`)
  } catch (e) {
    if (e instanceof ApiError && e.status === 404) return null
    throw e
  }
}

// The cars that share the highest vote count (none while nobody has voted): the ones a
// draw picks from. Results come most votes first.
export function leadersOf(results: CarVoteResult[]): CarVoteResult[] {
  const top = results[0]?.votes ?? 0
  return top > 0 ? results.filter((r) => r.votes === top) : []
}

// What to call a car on the screens: its card's description, or its sticker number.
export function carTitle(car: { description: string; car_qr_id?: number; id?: number }): string {
  const d = car.description.trim()
  if (d) return d
  return fill(texts.draw.car.untitled, { n: car.car_qr_id ?? car.id ?? '' })
}

export function carDrawErrorText(e: unknown): string {
  if (e instanceof ApiError) {
    const known = (texts.draw.serverErrors as Record<string, string>)[e.message]
    if (known) return known
  }
  return errorText(e)
}
