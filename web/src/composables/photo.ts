// Photos taken on a phone are far larger than the server keeps (and slow to send from a
// field at the venue): they are redrawn in the browser as a JPEG whose longest side is at
// most `maxSide` pixels, lowering the quality, then the size, until it fits `limit` bytes.
// Redrawing also drops the camera's metadata (location and the like).
import { onBeforeUnmount, ref, watch, type Ref } from 'vue'

export interface ReduceOptions {
  limit: number
  maxSide?: number
}

export class PhotoError extends Error {
  constructor(readonly reason: 'unreadable' | 'too-large') {
    super(reason)
    this.name = 'PhotoError'
  }
}

const QUALITIES = [0.85, 0.75, 0.65, 0.55, 0.45]
const SHRINK = 0.75
const SMALLEST_SIDE = 320

interface Decoded {
  source: CanvasImageSource
  width: number
  height: number
  release: () => void
}

// createImageBitmap turns the picture upright after its orientation tag; an <img> is the
// fallback for browsers that cannot decode the file that way.
async function decode(file: Blob): Promise<Decoded> {
  try {
    const bitmap = await createImageBitmap(file, { imageOrientation: 'from-image' })
    return { source: bitmap, width: bitmap.width, height: bitmap.height, release: () => bitmap.close() }
  } catch {
    const url = URL.createObjectURL(file)
    const img = new Image()
    img.src = url
    try {
      await img.decode()
    } catch {
      URL.revokeObjectURL(url)
      throw new PhotoError('unreadable')
    }
    return {
      source: img,
      width: img.naturalWidth,
      height: img.naturalHeight,
      release: () => URL.revokeObjectURL(url),
    }
  }
}

function toJpeg(canvas: HTMLCanvasElement, quality: number): Promise<Blob> {
  return new Promise((resolve, reject) =>
    canvas.toBlob(
      (b) => (b ? resolve(b) : reject(new PhotoError('unreadable'))),
      'image/jpeg',
      quality,
    ),
  )
}

export async function reducePhoto(file: Blob, opts: ReduceOptions): Promise<Blob> {
  const img = await decode(file)
  try {
    if (!img.width || !img.height) throw new PhotoError('unreadable')
    let scale = Math.min(1, (opts.maxSide ?? 1600) / Math.max(img.width, img.height))
    const canvas = document.createElement('canvas')
    for (;;) {
      canvas.width = Math.max(1, Math.round(img.width * scale))
      canvas.height = Math.max(1, Math.round(img.height * scale))
      const ctx = canvas.getContext('2d')
      if (!ctx) throw new PhotoError('unreadable')
      // JPEG has no transparency: transparent parts become white, not black.
      ctx.fillStyle = '#fff'
      ctx.fillRect(0, 0, canvas.width, canvas.height)
      ctx.drawImage(img.source, 0, 0, canvas.width, canvas.height)
      for (const q of QUALITIES) {
        const jpeg = await toJpeg(canvas, q)
        if (jpeg.size <= opts.limit) return jpeg
      }
      if (Math.max(canvas.width, canvas.height) <= SMALLEST_SIDE) throw new PhotoError('too-large')
      scale *= SHRINK
    }
  } finally {
    img.release()
  }
}

// An object URL showing a blob (a chosen photo), released when the blob changes or the
// component goes away.
export function useObjectUrl(blob: Ref<Blob | null>): Ref<string | null> {
  const url = ref<string | null>(null)
  watch(
    blob,
    (b) => {
      if (url.value) URL.revokeObjectURL(url.value)
      url.value = b ? URL.createObjectURL(b) : null
    },
    { immediate: true },
  )
  onBeforeUnmount(() => {
    if (url.value) URL.revokeObjectURL(url.value)
  })
  return url
}
