import { describe, expect, it } from 'vitest'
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
