// Attachment helpers shared by the composer, the attachment cards and downloads.

export function formatFileSize(bytes: number): string {
  if (bytes < 1024) return `${bytes} Б`
  if (bytes < 1024 * 1024) return `${Math.round(bytes / 1024)} КБ`
  return `${(bytes / (1024 * 1024)).toFixed(1)} МБ`
}

const PREVIEW_TYPES = new Set(['image/png', 'image/jpeg', 'image/gif', 'image/webp', 'image/avif', 'image/bmp'])

/** Raster pictures only; SVG and everything else is a file card. */
export function isPreviewImage(mimeType: string | null | undefined): boolean {
  return typeof mimeType === 'string' && PREVIEW_TYPES.has(mimeType.toLowerCase())
}

/** A file name that is safe to save under: the last path part, without control or reserved characters. */
export function safeBaseName(name: string | null | undefined, fallback = 'file'): string {
  const last = String(name ?? '').split(/[\\/]/).pop() ?? ''
  const cleaned = last
    .replace(/[\u0000-\u001f\u007f<>:"|?*]/g, '_')
    .replace(/^[.\s]+/, '')
    .replace(/[.\s]+$/, '')
    .slice(0, 200)
  return cleaned === '' ? fallback : cleaned
}
