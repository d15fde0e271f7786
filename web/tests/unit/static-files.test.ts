// The files around the client: start page, manifest, logo, icons and the terms page, as shipped.
import { readFileSync } from 'node:fs'
import { resolve } from 'node:path'
import { describe, expect, it } from 'vitest'

const read = (p: string) => readFileSync(resolve(__dirname, '../..', p))
const parse = (p: string, type: DOMParserSupportedType = 'text/html') => new DOMParser().parseFromString(read(p).toString('utf8'), type)

describe('start page', () => {
  const doc = parse('index.html')
  const meta = (sel: string) => doc.querySelector(sel)?.getAttribute('content')

  it.each([
    ['meta[name=viewport]', 'width=device-width, initial-scale=1.0, viewport-fit=cover, interactive-widget=resizes-content'],
    ['meta[name=theme-color]', '#100e0d'],
    ['meta[name=color-scheme]', 'dark'],
    ['meta[name=apple-mobile-web-app-capable]', 'yes'],
    ['meta[name=apple-mobile-web-app-status-bar-style]', 'black-translucent'],
    ['meta[name=apple-mobile-web-app-title]', 'Qox'],
    ['meta[http-equiv=Content-Security-Policy]', '%QOX_CSP%'],
  ])('%s is %j', (sel, want) => expect(meta(sel)).toBe(want))

  it('language, icons, manifest, title; no inline script and an empty mount point', () => {
    expect(doc.documentElement.getAttribute('lang')).toBe('ru')
    expect(doc.querySelector('meta[charset]')?.getAttribute('charset')).toBe('UTF-8')
    expect(doc.querySelector('link[rel=icon]')?.getAttribute('href')).toBe('/logo.svg')
    expect(doc.querySelector('link[rel=icon]')?.getAttribute('type')).toBe('image/svg+xml')
    expect(doc.querySelector('link[rel=manifest]')?.getAttribute('href')).toBe('/manifest.webmanifest')
    expect(doc.querySelector('link[rel=apple-touch-icon]')?.getAttribute('href')).toBe('/icons/icon-192.png')
    expect(doc.title).toBe('Qox')
    const scripts = [...doc.querySelectorAll('script')]
    expect(scripts.length).toBeGreaterThan(0)
    for (const s of scripts) {
      expect(s.getAttribute('type')).toBe('module')
      expect(s.getAttribute('src')).toBeTruthy()
      expect(s.textContent?.trim()).toBe('')
    }
    expect([...doc.body.children].map((e) => e.outerHTML)).toEqual(['<div id="app"></div>'])
  })
})

describe('web app manifest', () => {
  it('has the fields and icons in order', () => {
    expect(JSON.parse(read('public/manifest.webmanifest').toString('utf8'))).toEqual({
      name: 'Qox',
      short_name: 'Qox',
      description: 'Голосовые каналы и сообщения',
      lang: 'ru',
      dir: 'ltr',
      display: 'standalone',
      orientation: 'any',
      start_url: '/',
      scope: '/',
      background_color: '#2b2118',
      theme_color: '#100e0d',
      icons: [
        { src: '/icons/icon-192.png', sizes: '192x192', type: 'image/png' },
        { src: '/icons/icon-512.png', sizes: '512x512', type: 'image/png' },
        { src: '/icons/maskable-192.png', sizes: '192x192', type: 'image/png', purpose: 'maskable' },
        { src: '/icons/maskable-512.png', sizes: '512x512', type: 'image/png', purpose: 'maskable' },
      ],
    })
  })

  // colour type 6 keeps the transparent corners; a maskable icon fills the square
  it.each([
    ['icon-192.png', 192, true],
    ['icon-512.png', 512, true],
    ['maskable-192.png', 192, false],
    ['maskable-512.png', 512, false],
  ])('%s is a %i px PNG (alpha %s)', (file, size, alpha) => {
    const b = read(`public/icons/${file}`)
    expect(b.subarray(1, 4).toString('latin1')).toBe('PNG')
    expect([b.readUInt32BE(16), b.readUInt32BE(20)]).toEqual([size, size])
    if (alpha) expect(b[25]).toBe(6)
  })

  it('the logo is a labelled 100×100 plate with the gradient and five bars', () => {
    const svg = parse('public/logo.svg', 'image/svg+xml').documentElement
    expect(svg.getAttribute('viewBox')).toBe('0 0 100 100')
    expect(svg.getAttribute('role')).toBe('img')
    expect(svg.getAttribute('aria-label')).toBe('Qox')
    const stops = [...svg.querySelectorAll('#qox-plate stop')].map((s) => s.getAttribute('stop-color'))
    expect(stops).toEqual(['#f2b254', '#d2912e'])
    expect(svg.querySelector('rect[fill="url(#qox-plate)"]')?.getAttribute('rx')).toBe('22')
    expect(svg.querySelectorAll('g[fill="#1d1408"] rect').length).toBe(5)
  })
})

describe('terms page', () => {
  const doc = parse('public/terms.html')
  it('carries its heads, sections in order, the figures the client relies on and the way back', () => {
    expect(doc.documentElement.getAttribute('lang')).toBe('ru')
    expect(doc.title).toBe('Пользовательское соглашение — Qox')
    expect(doc.querySelector('meta[name=robots]')?.getAttribute('content')).toBe('noindex')
    expect(doc.querySelector('script')).toBeNull()
    expect(doc.querySelector('h1')?.textContent).toBe('Пользовательское соглашение Qox')
    expect(doc.querySelector('.meta')?.textContent).toContain('[...]')
    expect([...doc.querySelectorAll('h2')].map((h) => h.textContent)).toEqual([
      '1. Термины', '2. Предмет соглашения', '3. Аккаунт и регистрация', '4. Правила использования',
      '5. Контент Пользователей', '6. Модерация', '7. Платные услуги', '8. Ответственность',
      '9. Изменение условий', '10. Прочее', '11. Контакты',
    ])
    const text = doc.body.textContent ?? ''
    for (const figure of ['14 лет', '25 МБ', '5 файл', '90 дней']) expect(text).toContain(figure)
    const back = doc.querySelector('a.back')
    expect([back?.getAttribute('href'), back?.textContent]).toEqual(['/', '← Открыть Qox'])
  })
})
