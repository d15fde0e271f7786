// The top glow of the sign-in screen and the content pane as a small picture per theme, stretched over the
// top quarter (src/styles/glow-image.css, written by this file). The desktop engine's software raster took
// 15-25 ms of tile-worker time for the same radial gradient in the first frame, a stretched picture of it
// 2-5 ms; the glow's colours stay in global.css (--glow over --bg-content), the picture is their composite.
//   ../devserver/node_modules/.bin/tsx build-tools/glow-image.ts   (after a change of those colours)
import { readFileSync, writeFileSync } from 'node:fs'
import { dirname, join } from 'node:path'
import { rgbPng } from './png'

/** The gradient the picture stands for, in terms of the quarter it covers: an ellipse of 120% by 220% at
 * 50% -32%, the glow colour at its centre fading to nothing 60% of the way out. */
export const GLOW = { rx: 1.2, ry: 2.2, cx: 0.5, cy: -0.32, end: 0.6 }
/** Texels: the curve is a cone, so bilinear stretching of even a coarse grid stays within a level. */
export const GLOW_SIZE = { width: 128, height: 32 }

type Rgb = [number, number, number]
export interface GlowColours { glow: Rgb; alpha: number; bg: Rgb }

/** The glow and background colours of each theme in global.css: `rgb(r g b / p%)` and `#rrggbb`. */
export function themeColours(css: string): Record<string, GlowColours> {
  const out: Record<string, GlowColours> = {}
  for (const m of css.matchAll(/^:root(?:\[data-theme="([a-z]+)"\])? \{([^}]*)\}/gm)) {
    const body = m[2]
    const glow = /--glow: rgb\((\d+) (\d+) (\d+) \/ ([\d.]+)%\);/.exec(body)
    const bg = /--bg-content: #([0-9a-f]{6});/.exec(body)
    if (!glow || !bg) continue
    out[m[1] ?? 'room'] = {
      glow: [Number(glow[1]), Number(glow[2]), Number(glow[3])],
      // the engine keeps a colour's alpha in 8 bits
      alpha: Math.round((Number(glow[4]) / 100) * 255) / 255,
      bg: [0, 2, 4].map((i) => parseInt(bg[1].slice(i, i + 2), 16)) as Rgb,
    }
  }
  return out
}

/** The exact colour at (u, v) of the quarter (0..1 each): the gradient's premultiplied blend over the background. */
export function glowAt(c: GlowColours, u: number, v: number): Rgb {
  const t = Math.min(1, Math.hypot((u - GLOW.cx) / GLOW.rx, (v - GLOW.cy) / GLOW.ry) / GLOW.end)
  const a = (1 - t) * c.alpha
  return [0, 1, 2].map((k) => c.glow[k] * a + c.bg[k] * (1 - a)) as Rgb
}

/** An opaque RGB PNG of the glow, sampled at texel centres. */
export function glowPng(c: GlowColours, { width, height } = GLOW_SIZE): Buffer {
  return rgbPng(width, height, (x, y) => glowAt(c, (x + 0.5) / width, (y + 0.5) / height))
}

/** The stylesheet: --glow-image for each theme, inline so that the first frame has it without a fetch. */
export function glowStylesheet(globalCss: string): string {
  const themes = themeColours(globalCss)
  const rule = (theme: string) =>
    `${theme === 'room' ? ':root' : `:root[data-theme="${theme}"]`} {\n  --glow-image: url(data:image/png;base64,${glowPng(themes[theme]).toString('base64')});\n}\n`
  return (
    '/* Written by build-tools/glow-image.ts from the --glow and --bg-content colours of global.css: the top glow\n' +
    '   of each theme as a picture, stretched over the top quarter. */\n' +
    Object.keys(themes).map(rule).join('')
  )
}

/** global.css and glow-image.css under the web client's folder. */
export function glowFiles(webRoot: string): { globalCss: string; glowCss: string } {
  return { globalCss: join(webRoot, 'src/styles/global.css'), glowCss: join(webRoot, 'src/styles/glow-image.css') }
}

if (process.argv[1] && /glow-image\.ts$/.test(process.argv[1])) {
  const { globalCss, glowCss } = glowFiles(join(dirname(process.argv[1]), '..'))
  writeFileSync(glowCss, glowStylesheet(readFileSync(globalCss, 'utf8')))
  console.log(`written ${glowCss}`)
}
