// Helpers of the car-show browser tests.
import { randomBytes } from 'node:crypto'
import { PNG } from 'pngjs'

// A PNG of random noise: it compresses to nothing, so at this size it is far above the
// server's photo limit, as a phone camera's picture is.
export function noisyPng(width: number, height: number): Buffer {
  const png = new PNG({ width, height })
  randomBytes(width * height * 4).copy(png.data)
  for (let i = 3; i < png.data.length; i += 4) png.data[i] = 255
  return PNG.sync.write(png, { deflateLevel: 1 })
}

// Width and height of a JPEG, from its first start-of-frame segment.
export function jpegSize(bytes: Buffer): { width: number; height: number } {
  let i = 2
  while (i + 9 < bytes.length) {
    if (bytes[i] !== 0xff) throw new Error('not a JPEG segment')
    const marker = bytes[i + 1]
    const length = bytes.readUInt16BE(i + 2)
    if (marker >= 0xc0 && marker <= 0xc3) {
      return { height: bytes.readUInt16BE(i + 5), width: bytes.readUInt16BE(i + 7) }
    }
    i += 2 + length
  }
  throw new Error('no frame in the JPEG')
}

export interface Sticker {
  id: number
  token: string
  description: string
  has_photo: boolean
  filled: boolean
}

