// The sign-in view's own faces, preloaded from the start page: the engine then fetches them beside
// the main chunk instead of after the first layout, which the load event and the text paint wait for.
import type { Plugin } from 'vite'

// Font files named by @fontsource: family-subset-weight-style. Only the faces the sign-in view's
// text falls into (the engine fetched exactly these before the load event).
export const FIRST_VIEW_FONTS = [
  'manrope-latin-400-normal',
  'manrope-latin-700-normal',
  'manrope-cyrillic-400-normal',
  'manrope-cyrillic-600-normal',
  'manrope-cyrillic-700-normal',
  // faces the view draws nothing in, loaded all the same: the engine looks up a system stand-in for
  // every size of a weight one of whose subsets is still unloaded
  'manrope-latin-600-normal',
  'unbounded-latin-500-normal',
  'unbounded-cyrillic-500-normal',
]

/** Preload links for the built files of `wanted` (woff2 only; a face missing from the build is skipped). */
export function fontPreloadTags(files: string[], wanted: string[] = FIRST_VIEW_FONTS): string[] {
  const tags: string[] = []
  for (const name of wanted) {
    const file = files.find((f) => {
      const base = f.split('/').pop() ?? ''
      return base.endsWith('.woff2') && base.startsWith(name + '-')
    })
    if (file) tags.push(`<link rel="preload" as="font" type="font/woff2" crossorigin href="/${file}">`)
  }
  return tags
}

export function preloadFontsPlugin(): Plugin {
  return {
    name: 'qox-preload-fonts',
    apply: 'build',
    transformIndexHtml: {
      order: 'post',
      handler(html, ctx) {
        const files = Object.keys(ctx.bundle ?? {})
        const tags = fontPreloadTags(files)
        return tags.length ? html.replace('</head>', '  ' + tags.join('\n    ') + '\n  </head>') : html
      },
    },
  }
}
