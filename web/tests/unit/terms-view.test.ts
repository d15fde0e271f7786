// The terms in the desktop window: the bundled page is shown over the sign-in card (window controls,
// drag bar and the way back at the top, the typed form kept); a public page goes to the system
// browser. The frame is stood in by fake internals (the boundary to the native shell), the page's
// fetch of the terms by a fake serving the shipped public/terms.html.
import { readFileSync } from 'node:fs'
import { resolve } from 'node:path'
import { afterEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { readTerms, type TermsNode } from '../../src/lib/terms'

const TERMS_HTML = readFileSync(resolve(__dirname, '../../public/terms.html'), 'utf8')
const text = (nodes: TermsNode[]): string => nodes.map((n) => (typeof n === 'string' ? n : text(n.children))).join('')
const tags = (nodes: TermsNode[]): string[] => nodes.flatMap((n) => (typeof n === 'string' ? [] : [n.tag, ...tags(n.children)]))

describe('reading the terms page', () => {
  it('the shipped page: its heading, the eleven sections, and not its own way back to the client', () => {
    const nodes = readTerms(TERMS_HTML, 'qox://localhost/terms.html')
    const top = nodes.filter((n) => typeof n !== 'string') as Exclude<TermsNode, string>[]
    expect(top[0].tag).toBe('h1')
    expect(text([top[0]])).toBe('Пользовательское соглашение Qox')
    expect(top[1].cls).toBe('meta')
    const sections = top.filter((n) => n.tag === 'h2').map((n) => text([n]))
    expect(sections.length).toBe(11)
    expect(sections[0]).toBe('1. Термины')
    expect(sections[10]).toBe('11. Контакты')
    expect(text(nodes)).not.toContain('Открыть Qox')
  })

  it.each([
    ['a script is dropped with its text', '<main><p>a</p><script>alert(1)</script></main>', ['p'], 'a'],
    ['a style is dropped with its text', '<main><style>p{}</style><p>b</p></main>', ['p'], 'b'],
    ['handlers and styles on elements are not kept', '<main><p onclick="x()" style="color:red" id="i">c</p></main>', ['p'], 'c'],
    ['a link to a script address stays as its text only', '<main><p><a href="javascript:alert(1)">d</a></p></main>', ['p', 'span'], 'd'],
    ['an unknown element gives its content', '<main><custom-el><p>e</p></custom-el><img src="x" onerror="y()"></main>', ['p'], 'e'],
    ['an embedded object is dropped', '<main><object data="https://x.test/x.swf"><p>no</p></object><p>f</p></main>', ['p'], 'f'],
    ['no main: the body', '<body><h2>g</h2></body>', ['h2'], 'g'],
  ])('%s', (_what, html, wantTags, wantText) => {
    const nodes = readTerms(html, 'qox://localhost/terms.html')
    expect(tags(nodes)).toEqual(wantTags)
    expect(text(nodes)).toBe(wantText)
    expect(JSON.stringify(nodes)).not.toMatch(/onclick|onerror|style|javascript|alert/)
  })

  it.each([
    ['https://qox.example/privacy', 'https://qox.example/privacy'],
    ['mailto:support@qox.example', 'mailto:support@qox.example'],
    ['/privacy.html', undefined],
    ['data:text/html,x', undefined],
  ])('a link to %s keeps the address %s', (href, kept) => {
    const [p] = readTerms(`<main><p><a href="${href}">l</a></p></main>`, 'qox://localhost/terms.html') as Exclude<TermsNode, string>[]
    const a = p.children[0] as Exclude<TermsNode, string>
    expect(a.href).toBe(kept)
    expect(a.tag).toBe(kept ? 'a' : 'span')
  })
})

// Fake frame internals: the commands the page sends, answered with nothing.
function fakeFrame() {
  const calls: { cmd: string; args: any }[] = []
  const internals = {
    invoke(cmd: string, args: unknown) {
      calls.push({ cmd, args: JSON.parse(JSON.stringify(args ?? {})) })
      return Promise.resolve(cmd === 'plugin:window|is_maximized' ? false : null)
    },
    listen: () => () => {},
    channel: () => 1,
  }
  return { internals, calls }
}

async function desktopForm(termsUrl?: string) {
  vi.resetModules()
  if (termsUrl) vi.stubEnv('VITE_TERMS_URL', termsUrl)
  const frame = fakeFrame()
  ;(window as any).__QOX_INTERNALS__ = frame.internals
  const fetched: string[] = []
  vi.stubGlobal('fetch', vi.fn(async (url: string) => {
    fetched.push(String(url))
    if (String(url).endsWith('/terms.html')) return new Response(TERMS_HTML, { status: 200, headers: { 'content-type': 'text/html' } })
    return new Response('{}', { status: 200 })
  }))
  setActivePinia(createPinia())
  const { default: AuthForm } = await import('../../src/components/AuthForm.vue')
  const w = mount(AuthForm, { attachTo: document.body })
  await w.findAll('a').find((a) => a.text() === 'Зарегистрироваться')!.trigger('click')
  await w.get('input[name=username]').setValue('new_person')
  await w.get('input[name=email]').setValue('new@example.test')
  await w.get('input[name=password]').setValue('typed secret')
  await w.get('input[name=terms]').setValue(true)
  return { w, frame, fetched }
}

afterEach(() => {
  delete (window as any).__QOX_INTERNALS__
  vi.unstubAllGlobals()
  vi.unstubAllEnvs()
  document.body.innerHTML = ''
})

describe('the terms link in the desktop window', () => {
  it('the bundled page opens over the card with the window controls and the way back at the top; back, the form is as typed', async () => {
    const { w, frame, fetched } = await desktopForm()
    const before = window.location.href
    await w.get('.auth-terms a').trigger('click')
    await flushPromises()
    const view = w.get('.terms-view')
    expect(window.location.href).toBe(before)
    expect(fetched.some((u) => u.endsWith('/terms.html'))).toBe(true)
    expect(view.get('h1').text()).toBe('Пользовательское соглашение Qox')
    expect(view.findAll('h2').length).toBe(11)
    expect(view.find('a.back').exists()).toBe(false)
    // the top bar: a drag region, first the way back, then the window's own buttons
    const bar = view.get('header.terms-bar')
    expect(bar.attributes('data-qox-drag-region')).toBe('true')
    expect(bar.element.firstElementChild?.textContent).toContain('Назад к регистрации')
    expect(bar.findAll('.controls .wc').map((b) => b.attributes('title'))).toEqual(['Свернуть', 'Развернуть', 'Свернуть в трей'])
    expect((w.get('.auth-screen').element as HTMLElement).style.display).toBe('none')
    expect(frame.calls.some((c) => c.cmd === 'plugin:opener|open_url')).toBe(false)

    await view.get('.terms-back').trigger('click')
    expect(w.find('.terms-view').exists()).toBe(false)
    expect((w.get('.auth-screen').element as HTMLElement).style.display).toBe('')
    expect((w.get('input[name=username]').element as HTMLInputElement).value).toBe('new_person')
    expect((w.get('input[name=email]').element as HTMLInputElement).value).toBe('new@example.test')
    expect((w.get('input[name=password]').element as HTMLInputElement).value).toBe('typed secret')
    expect((w.get('input[name=terms]').element as HTMLInputElement).checked).toBe(true)
    w.unmount()
  })

  it('Escape also leads back', async () => {
    const { w } = await desktopForm()
    await w.get('.auth-terms a').trigger('click')
    await flushPromises()
    expect(w.find('.terms-view h1').exists()).toBe(true)
    document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }))
    await flushPromises()
    expect(w.find('.terms-view').exists()).toBe(false)
    expect((w.get('input[name=username]').element as HTMLInputElement).value).toBe('new_person')
    w.unmount()
  })

  it('a public address goes to the system browser through the opener; the card stays', async () => {
    const { w, frame, fetched } = await desktopForm('https://qox.example/terms.html')
    const ev = new MouseEvent('click', { bubbles: true, cancelable: true })
    w.get('.auth-terms a').element.dispatchEvent(ev)
    await flushPromises()
    await vi.waitFor(() => expect(frame.calls.filter((c) => c.cmd === 'plugin:opener|open_url')).toEqual([{ cmd: 'plugin:opener|open_url', args: { url: 'https://qox.example/terms.html' } }]), { timeout: 15000 })
    expect(ev.defaultPrevented).toBe(true)
    expect(w.find('.terms-view').exists()).toBe(false)
    expect(fetched.some((u) => u.includes('qox.example'))).toBe(false)
    w.unmount()
  })
})
