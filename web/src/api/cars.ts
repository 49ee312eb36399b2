// Car shows: the shows themselves, their QR stickers (cards with a description and a
// photo), the images to print, the vote results and the visitors' voting.
import { texts } from '@/i18n'
import { ApiError, apiUrl, del, get, post, put, reportUnauthorized, request } from './http'
import { errorText } from './errors'

export interface CarEvent {
  id: number
  name: string
  description: string
  is_active: boolean
  external_id?: string
  source_instance?: string
  created_at: string
  updated_at: string
  synced_at?: string
}

// A sticker as it leaves the server: its card (description, whether it has a photo) and the
// public token printed in its QR code.
export interface CarSticker {
  id: number
  car_event_id: number
  token: string
  description: string
  has_photo: boolean
  filled: boolean
  created_at: string
  updated_at: string
}

export interface CarVoteResult {
  car_qr_id: number
  description: string
  has_photo: boolean
  token: string
  updated_at: string
  votes: number
}

export interface VoteCarInfo {
  car_qr: CarSticker
  has_voted: boolean
  voted_for_qr_id?: number
}

export interface VoteCarAnswer {
  accepted: boolean
  already_voted: boolean
  voted_for_qr_id: number
}

// The largest photo the server keeps, in bytes (a JPEG).
export const PHOTO_LIMIT = 2 * 1024 * 1024
// The most stickers made in one batch.
export const STICKER_BATCH_LIMIT = 500

export const listCarEvents = () => get<CarEvent[]>('/car-events')

// One show, from the list: the server has no single-show read.
export async function getCarEvent(id: number): Promise<CarEvent> {
  const found = (await listCarEvents()).find((e) => e.id === id)
  if (!found) throw new ApiError(404, 'car event not found')
  return found
}

export const createCarEvent = (name: string, description: string) =>
  post<CarEvent>('/car-events', { name, description })

// Replaces name (a blank one keeps the old), description and the active flag; activating a
// show deactivates every other one.
export const updateCarEvent = (
  id: number,
  change: { name: string; description: string; is_active: boolean },
) => put<void>(`/car-events/${id}`, change)

export const deleteCarEvent = (id: number) => del<void>(`/car-events/${id}`)

export const generateStickers = (eventId: number, count: number) =>
  request<CarSticker[]>(`/car-events/${eventId}/qrs`, { method: 'POST', query: { count } })

export const listStickers = (eventId: number) => get<CarSticker[]>(`/car-events/${eventId}/qrs`)

export const deleteSticker = (id: number) => del<void>(`/car-qrs/${id}`)

// Saves a sticker's card: the description always, the photo (a JPEG) only when given, so
// that a card saved without one keeps its stored photo. Sent with XMLHttpRequest, the one
// way to follow an upload's progress (fraction 0..1) on a slow link.
export function saveCard(
  id: number,
  description: string,
  photo?: Blob | null,
  onProgress?: (fraction: number) => void,
): Promise<void> {
  const form = new FormData()
  form.append('description', description)
  if (photo) form.append('photo', photo, 'photo.jpg')
  return new Promise((resolve, reject) => {
    const xhr = new XMLHttpRequest()
    xhr.open('PUT', apiUrl(`/car-qrs/${id}`))
    xhr.setRequestHeader('Accept', 'application/json')
    xhr.upload.onprogress = (e) => {
      if (e.lengthComputable && onProgress) onProgress(e.loaded / e.total)
    }
    xhr.onload = () => {
      if (xhr.status >= 200 && xhr.status < 300) {
        onProgress?.(1)
        resolve()
        return
      }
      let message = xhr.statusText
      try {
        const body = JSON.parse(xhr.responseText)
        if (body && typeof body.error === 'string') message = body.error
      } catch {
        if (xhr.responseText.trim()) message = xhr.responseText.trim()
      }
      if (xhr.status === 401) reportUnauthorized()
      reject(new ApiError(xhr.status, message))
    }
    xhr.onerror = () => reject(new ApiError(0, 'network'))
    xhr.send(form)
  })
}

export const carResults = (eventId: number) =>
  get<CarVoteResult[]>(`/car-events/${eventId}/results`)

// The visitor's side: the car of a sticker and whether this browser has voted in its show
// (the server names the voter by a cookie of its own), and the vote itself.
export const voteInfo = (token: string) =>
  get<VoteCarInfo>(`/vote-car/${encodeURIComponent(token)}`)
export const vote = (token: string) =>
  request<VoteCarAnswer>(`/vote-car/${encodeURIComponent(token)}`, { method: 'POST' })

// Image addresses. The photo is cached by the browser for a minute, so its address carries
// the card's change time to show a new photo at once.
export const stickerPhotoUrl = (token: string, version?: string) =>
  apiUrl(`/car-qrs/${encodeURIComponent(token)}/photo`, { v: version })
export const stickerPrintUrl = (token: string) =>
  apiUrl(`/car-qrs/${encodeURIComponent(token)}/print-qr.png`)
export const managerQrUrl = (eventId: number) => apiUrl(`/car-events/${eventId}/manager-qr.png`)

// The token of a sticker from what its QR code holds (the voting link .../vote-car/<token>)
// or from a token typed by hand; null when the text is neither.
export function stickerToken(text: string): string | null {
  const s = text.trim()
  if (!s) return null
  const link = s.match(/\/vote-car\/([^/?#\s]+)/)
  const token = link ? decodeURIComponent(link[1]) : s
  return /^[A-Za-z0-9._~-]+$/.test(token) ? token : null
}

// The text of a failure of a car-show request, in the user's language where it is known.
export function carErrorText(e: unknown): string {
  const t = texts.cars.errors
  if (e instanceof ApiError) {
    const known: [string, string][] = [
      ['car event not found', t.eventNotFound],
      ['car qr not found', t.stickerNotFound],
      ['car event is inactive', t.inactive],
      ['car event already has winners', t.hasWinners],
      ['photo exceeds size limit', t.photoTooLarge],
      ['photo must be image/jpeg', t.photoNotJpeg],
      ['multipart form too large or malformed', t.formTooLarge],
      ['name is required', t.nameRequired],
      ['delete car_qr', t.stickerIsWinner],
      ['count must be', t.countRange],
      ['count query param', t.countRange],
    ]
    for (const [server, text] of known) if (e.message.includes(server)) return text
  }
  return errorText(e)
}
