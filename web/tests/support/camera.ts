// A video for Chromium's fake camera (--use-file-for-fake-video-capture): a QR code, black on
// white with its quiet zone, in the middle of every frame of a YUV4MPEG2 (4:2:0) file.
import { writeFileSync } from 'node:fs'
import QRCode from 'qrcode'

export interface QrVideoOptions {
  width?: number
  height?: number
  // Side of the code with its quiet zone, in pixels (rounded down to whole modules).
  side?: number
  frames?: number
}

export function writeQrVideo(file: string, text: string, opts: QrVideoOptions = {}) {
  const { width = 640, height = 480, side = 360, frames = 5 } = opts
  const { modules } = QRCode.create(text, { errorCorrectionLevel: 'M' })
  const quiet = 4
  const cells = modules.size + 2 * quiet
  const scale = Math.max(1, Math.floor(side / cells))
  const left = (width - cells * scale) >> 1
  const top = (height - cells * scale) >> 1

  const luma = Buffer.alloc(width * height, 255)
  for (let row = 0; row < modules.size; row++) {
    for (let col = 0; col < modules.size; col++) {
      if (!modules.get(row, col)) continue
      const x = left + (col + quiet) * scale
      const y = top + (row + quiet) * scale
      for (let line = y; line < y + scale; line++) luma.fill(0, line * width + x, line * width + x + scale)
    }
  }
  const chroma = Buffer.alloc((width / 2) * (height / 2) * 2, 128)
  const frame = Buffer.concat([Buffer.from('FRAME\n'), luma, chroma])
  const header = Buffer.from(`YUV4MPEG2 W${width} H${height} F10:1 Ip A1:1 C420jpeg\n`)
  writeFileSync(file, Buffer.concat([header, ...Array<Buffer>(frames).fill(frame)]))
}
