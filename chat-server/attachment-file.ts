// Rules: what the server learns from an uploaded file itself: a name safe to offer on download and, for
// pictures, their size in pixels (so a preview takes its place before the image has loaded).

import { cleanName } from './names.ts'

export const MAX_NAME = 200

/** Control and direction characters go, path separators become "_"; a long name is cut before its extension. */
export function cleanFileName(raw: string): string {
  let name = cleanName((raw ?? '').replace(/[/\\]/g, '_'))
  if (!name || /^\.+$/.test(name)) name = 'file'
  const chars = [...name]
  if (chars.length <= MAX_NAME) return name
  const dot = name.lastIndexOf('.')
  const ext = dot > 0 ? [...name.slice(dot)] : []
  if (ext.length < 2 || ext.length > 16) return chars.slice(0, MAX_NAME).join('')
  return chars.slice(0, MAX_NAME - ext.length).join('') + ext.join('')
}

const ok = (w: number, h: number) => (w > 0 && h > 0 && w <= 65535 && h <= 65535 ? { width: w, height: h } : null)

/** Width and height of a PNG, GIF, JPEG, WebP or BMP picture from its header; null when unknown. */
export function imageSize(b: Buffer): { width: number; height: number } | null {
  try {
    if (b.length >= 24 && b.readUInt32BE(0) === 0x89504e47 && b.toString('latin1', 12, 16) === 'IHDR') return ok(b.readUInt32BE(16), b.readUInt32BE(20))
    if (b.length >= 10 && b.toString('latin1', 0, 4) === 'GIF8') return ok(b.readUInt16LE(6), b.readUInt16LE(8))
    if (b.length >= 26 && b.toString('latin1', 0, 2) === 'BM') return ok(b.readInt32LE(18), Math.abs(b.readInt32LE(22)))
    if (b.length >= 30 && b.toString('latin1', 0, 4) === 'RIFF' && b.toString('latin1', 8, 12) === 'WEBP') {
      const kind = b.toString('latin1', 12, 16)
      if (kind === 'VP8X') return ok(1 + b.readUIntLE(24, 3), 1 + b.readUIntLE(27, 3))
      if (kind === 'VP8 ') return ok(b.readUInt16LE(26) & 0x3fff, b.readUInt16LE(28) & 0x3fff)
      if (kind === 'VP8L') {
        const bits = b.readUInt32LE(21)
        return ok((bits & 0x3fff) + 1, ((bits >> 14) & 0x3fff) + 1)
      }
      return null
    }
    if (b.length >= 4 && b[0] === 0xff && b[1] === 0xd8) {
      let i = 2
      while (i + 9 < b.length) {
        if (b[i] !== 0xff) return null
        const marker = b[i + 1]
        if (marker === 0xff) { i++; continue }
        const len = b.readUInt16BE(i + 2)
        // start-of-frame markers, not the huffman (C4), arithmetic (CC) or JPG extension (C8) ones
        if (marker >= 0xc0 && marker <= 0xcf && marker !== 0xc4 && marker !== 0xc8 && marker !== 0xcc) return ok(b.readUInt16BE(i + 7), b.readUInt16BE(i + 5))
        if (len < 2) return null
        i += 2 + len
      }
    }
  } catch {
    return null
  }
  return null
}
