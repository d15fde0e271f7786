// The top glow is a picture of the radial gradient it replaced, made from the theme colours of global.css.
import { describe, expect, it } from 'vitest'
import { readFileSync } from 'node:fs'
import { join } from 'node:path'
import { pngPixels } from '../../build-tools/png'
import { GLOW_SIZE, glowAt, glowFiles, glowStylesheet, themeColours } from '../../build-tools/glow-image'

const web = join(__dirname, '../..')
const files = glowFiles(web)
const globalCss = readFileSync(files.globalCss, 'utf8')
const glowCss = readFileSync(files.glowCss, 'utf8')

/** The texels of a PNG, each as [r, g, b]. */
function texels(png: Buffer): { width: number; height: number; at: (x: number, y: number) => number[] } {
  const { width, height, rgba } = pngPixels(png)
  return { width, height, at: (x, y) => [0, 1, 2].map((k) => rgba[(y * width + x) * 4 + k]) }
}

/** The picture stretched over a w × h quarter, bilinear as the engine draws it, at pixel (x, y). */
function stretched(t: ReturnType<typeof texels>, w: number, h: number, x: number, y: number): number[] {
  const clamp = (v: number, n: number) => Math.max(0, Math.min(n - 1, v))
  const fx = ((x + 0.5) / w) * t.width - 0.5, fy = ((y + 0.5) / h) * t.height - 0.5
  const x0 = Math.floor(fx), y0 = Math.floor(fy), ax = fx - x0, ay = fy - y0
  const px = (i: number, j: number) => t.at(clamp(i, t.width), clamp(j, t.height))
  return [0, 1, 2].map((k) =>
    (1 - ay) * ((1 - ax) * px(x0, y0)[k] + ax * px(x0 + 1, y0)[k]) + ay * ((1 - ax) * px(x0, y0 + 1)[k] + ax * px(x0 + 1, y0 + 1)[k]),
  )
}

const pictures = () =>
  Object.fromEntries(
    [...glowCss.matchAll(/^(:root(?:\[data-theme="([a-z]+)"\])?) \{\n {2}--glow-image: url\(data:image\/png;base64,([A-Za-z0-9+/=]+)\);\n\}/gm)].map((m) => [
      m[2] ?? 'room',
      Buffer.from(m[3], 'base64'),
    ]),
  )

describe('the top glow picture', () => {
  it('reads both themes\' colours from global.css, alpha in 8 bits as the engine keeps it', () => {
    expect(themeColours(globalCss)).toEqual({
      room: { glow: [255, 205, 130], alpha: 26 / 255, bg: [43, 33, 24] },
      black: { glow: [255, 255, 255], alpha: 10 / 255, bg: [22, 22, 22] },
    })
  })

  it('glow-image.css is what the colours of global.css make (written again after a change of them)', () => {
    expect(glowCss).toBe(glowStylesheet(globalCss))
  })

  // window sizes from the smallest the shell allows to a large monitor: the stretched picture stays within
  // one level of the gradient at every pixel, and is the plain background where the gradient has ended
  it.each([
    ['room', 760, 480],
    ['room', 1100, 700],
    ['black', 1100, 700],
    ['room', 2560, 1440],
  ])('%s theme at %d × %d: within a level of the gradient', (theme, w, screenH) => {
    const colours = themeColours(globalCss)[theme]
    const t = texels(pictures()[theme])
    expect([t.width, t.height]).toEqual([GLOW_SIZE.width, GLOW_SIZE.height])
    const h = screenH / 4
    let worst = 0
    for (let y = 0; y < h; y += 3)
      for (let x = 0; x < w; x += 7) {
        const want = glowAt(colours, (x + 0.5) / w, (y + 0.5) / h)
        const got = stretched(t, w, h, x, y)
        for (let k = 0; k < 3; k++) worst = Math.max(worst, Math.abs(got[k] - want[k]))
      }
    expect(worst).toBeLessThanOrEqual(1)
    // the bottom row of the quarter, under the ellipse's end, meets the background without a seam
    expect(stretched(t, w, h, Math.round(w / 2), Math.floor(h) - 1).map(Math.round)).toEqual(colours.bg)
    // the centre of the top edge glows
    expect(stretched(t, w, h, Math.round(w / 2), 0)[0]).toBeGreaterThan(colours.bg[0] + 10 * colours.alpha * 2)
  })

  it('the sign-in screen and the content pane draw the picture, not a gradient', () => {
    const authCard = readFileSync(join(web, 'src/components/auth-card.css'), 'utf8')
    const mainView = readFileSync(join(web, 'src/components/MainView.vue'), 'utf8')
    for (const css of [authCard, mainView]) {
      expect(css).toContain('background: var(--glow-image) top / 100% 25% no-repeat, var(--bg-content);')
      expect(css).not.toMatch(/radial-gradient\([^)]*var\(--glow\)/)
    }
    expect(globalCss).toMatch(/^@import '\.\/glow-image\.css';$/m)
  })
})
