import { describe, expect, it } from 'vitest'
import fs from 'node:fs'
import path from 'node:path'
import { fileURLToPath } from 'node:url'
import { FIRST_VIEW_FONTS, fontPreloadTags } from '../../build-tools/preload-fonts'

describe('start page font preloads', () => {
  const files = [
    'assets/index-R7U14MpU.js',
    'assets/manrope-latin-400-normal-PaqtzbVb.woff2',
    'assets/manrope-latin-400-normal-Dq1.woff',
    'assets/manrope-latin-ext-400-normal-Xy1.woff2',
    'assets/manrope-cyrillic-700-normal-Dw_fZAg2.woff2',
    'assets/unbounded-latin-500-normal-4slEIF53.woff2',
  ]
  it.each([
    [['manrope-latin-400-normal'], ['/assets/manrope-latin-400-normal-PaqtzbVb.woff2']],
    // a subset whose name starts like another is not taken for it
    [['manrope-latin-ext-400-normal'], ['/assets/manrope-latin-ext-400-normal-Xy1.woff2']],
    [['unbounded-latin-500-normal', 'manrope-cyrillic-700-normal'], ['/assets/unbounded-latin-500-normal-4slEIF53.woff2', '/assets/manrope-cyrillic-700-normal-Dw_fZAg2.woff2']],
    // a face missing from the build, or only as woff, gives no link
    [['manrope-greek-400-normal'], []],
    [['manrope-latin-600-normal'], []],
  ])('%j', (wanted, hrefs) => {
    const tags = fontPreloadTags(files, wanted)
    expect(tags.map((t) => /href="([^"]+)"/.exec(t)?.[1])).toEqual(hrefs)
    for (const t of tags) expect(t).toMatch(/^<link rel="preload" as="font" type="font\/woff2" crossorigin href="\/assets\/[^"]+\.woff2">$/)
  })
  it('the default list names fonts only', () => {
    expect(FIRST_VIEW_FONTS.length).toBeGreaterThan(0)
    for (const name of FIRST_VIEW_FONTS) expect(name).toMatch(/^(manrope|unbounded)-[a-z-]+-\d{3}-normal$/)
  })
})

// The start stylesheet declares the Latin and Cyrillic faces only, the rest after the first paint: a
// weight the first view uses with any of its subsets unloaded has the engine look up system stand-in
// fonts at every size of it during the first layout.
describe('font faces at start and after the first paint', () => {
  const here = path.dirname(fileURLToPath(import.meta.url))
  const sheet = (file: string) => fs.readFileSync(path.join(here, '../../src/styles', file), 'utf8')
  const imports = (file: string) => [...sheet(file).matchAll(/@import '@fontsource\/([a-z]+)\/([a-z0-9-]+)\.css';/g)].map(([, f, name]) => `${f}-${name}`)
  const first = imports('fonts-start.css'), rest = imports('fonts-rest.css')
  const weightOf = (face: string) => face.replace(/-[a-z-]+-(\d{3})$/, '-$1')

  it('the start has Latin and Cyrillic of each weight, Latin last; the rest all subsets of the same weights', () => {
    expect(sheet('global.css')).toMatch(/^(\/\*[^]*?\*\/\s*)?@import '\.\/fonts-start\.css';/)
    for (const face of first) expect(face).toMatch(/^[a-z]+-(latin|cyrillic)-\d{3}$/)
    const weights = [...new Set(first.map(weightOf))]
    for (const w of weights) expect(first.filter((f) => weightOf(f) === w).map((f) => f.replace(/^[a-z]+-|-\d{3}$/g, ''))).toEqual(['cyrillic', 'latin'])
    expect(rest.sort()).toEqual(weights.sort())
  })
  it('every weight the first view loads has all its start subsets preloaded', () => {
    for (const name of FIRST_VIEW_FONTS) {
      const [, family, weight] = /^([a-z]+)-[a-z-]+-(\d{3})-normal$/.exec(name)!
      for (const subset of ['latin', 'cyrillic']) expect(FIRST_VIEW_FONTS).toContain(`${family}-${subset}-${weight}-normal`)
    }
  })
})
