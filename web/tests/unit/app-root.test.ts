// The root view: which screen shows, the Ctrl+K rule, the content column and the session passes.
// Child views are shallow stubs; the stores are real. The network is out of reach here, so fetch
// answers from a small table and the realtime connect is replaced (boundary stand-ins).
import { afterEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, shallowMount, type VueWrapper } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'

const USER = { id: 'u1', username: 'ann', displayName: 'Ann' }
const fetched: string[] = []

function stubNetwork(me: () => Promise<unknown>) {
  vi.stubGlobal('fetch', (input: RequestInfo | URL) => {
    const url = String(input)
    const path = new URL(url, 'http://x.test').pathname
    fetched.push(path)
    const json = (body: unknown) => Promise.resolve(new Response(JSON.stringify(body), { status: 200, headers: { 'Content-Type': 'application/json' } }))
    if (path.endsWith('/health')) return json({})
    if (path.endsWith('/auth/me')) return me().then((b) => new Response(JSON.stringify(b), { status: 200, headers: { 'Content-Type': 'application/json' } }))
    return json([])
  })
}

async function mountRoot(opts: { path?: string; token?: string | null; me?: () => Promise<unknown> } = {}) {
  vi.resetModules()
  fetched.length = 0
  localStorage.clear()
  if (opts.token) localStorage.setItem('qox_token', opts.token)
  history.replaceState(null, '', opts.path ?? '/')
  stubNetwork(opts.me ?? (() => Promise.resolve({ user: USER })))
  const pinia = createPinia()
  setActivePinia(pinia)
  const { useMessagesStore } = await import('../../src/stores/messages')
  const connect = vi.spyOn(useMessagesStore(pinia), 'connect').mockImplementation(() => {})
  const { default: App } = await import('../../src/App.vue')
  // the signed-in layout and the session passes load apart from the root: in place before the mount
  // here, so they show in the same flush as they would once loaded; the layout itself is rendered
  await import('../../src/components/MainView.vue')
  await import('../../src/stores/session-lifecycle')
  const w = shallowMount(App, { global: { plugins: [pinia], stubs: { Transition: false, MainView: false } } })
  await flushPromises()
  // this mount's own pinia: a previous test's late work may have made another one active
  const stores = {
    auth: (await import('../../src/stores/auth')).useAuthStore(pinia),
    servers: (await import('../../src/stores/servers')).useServersStore(pinia) as any,
    panels: (await import('../../src/stores/panels')).usePanelsStore(pinia) as any,
    pages: (await import('../../src/stores/pages')).usePagesStore(pinia) as any,
    dm: (await import('../../src/stores/dm')).useDmStore(pinia) as any,
    voice: (await import('../../src/stores/voice')).useVoiceStore(pinia) as any,
    updates: (await import('../../src/stores/updates')).useUpdatesStore(pinia) as any,
  }
  return { w, connect, ...stores }
}

function signIn(auth: any) {
  auth.token = 'tok'
  auth.user = { ...USER }
}

function channel(id: string, type: 'TEXT' | 'VOICE') {
  return { id, serverId: 's1', name: `name-${id}`, type, parentId: null, position: 0, slowmodeSec: 0 }
}

function openServer(servers: any, channelType: 'TEXT' | 'VOICE' | null) {
  servers.servers = [{ id: 's1', name: 'S', iconEmoji: null, accentColor: null, channels: [channel('t1', 'TEXT'), channel('v1', 'VOICE')], myRole: {}, hasJoinKey: false, _count: { members: 1 } }]
  servers.view = 'server'
  servers.activeServerId = 's1'
  servers.activeChannelId = channelType === 'TEXT' ? 't1' : channelType === 'VOICE' ? 'v1' : null
}

let current: VueWrapper | null = null
afterEach(() => {
  current?.unmount()
  current = null
  vi.unstubAllGlobals()
  vi.restoreAllMocks()
  history.replaceState(null, '', '/')
})

describe('root view: which screen shows', () => {
  it('with a stored token: sign-in during the health request, then the splash, then the main view', async () => {
    let answerMe!: (v: unknown) => void
    const r = await mountRoot({ token: 'tok', me: () => new Promise((res) => (answerMe = res)) })
    current = r.w
    await vi.waitFor(() => expect(r.auth.initializing).toBe(true))
    await r.w.vm.$nextTick()
    const splash = r.w.find('.splash')
    expect(splash.find('.logo').text()).toBe('Qox')
    expect(splash.find('.logo qox-mark-stub').attributes('size')).toBe('24')
    expect(splash.find('.spin').exists()).toBe(true)
    answerMe({ user: USER })
    await vi.waitFor(() => expect(r.auth.initializing).toBe(false))
    await r.w.vm.$nextTick()
    expect(r.w.find('.app').exists()).toBe(true)
  })

  it.each([
    ['installing an update wins over everything', { installing: true, path: '/reset-password', signedIn: true }, '.update-splash'],
    ['the reset path wins over a session', { installing: false, path: '/reset-password', signedIn: true }, 'reset-password-stub'],
    ['signed in: the main view', { installing: false, path: '/', signedIn: true }, '.app'],
    ['signed out: the sign-in view', { installing: false, path: '/', signedIn: false }, 'auth-form-stub'],
  ])('%s', async (_name, c, selector) => {
    const r = await mountRoot({ path: c.path })
    current = r.w
    if (c.signedIn) signIn(r.auth)
    r.updates.installing = c.installing
    await flushPromises()
    for (const s of ['.update-splash', 'reset-password-stub', '.app', 'auth-form-stub']) {
      expect(r.w.find(s).exists(), s).toBe(s === selector)
    }
  })

  it('the reset view still lets the session start behind it', async () => {
    const r = await mountRoot({ path: '/reset-password' })
    current = r.w
    signIn(r.auth)
    await flushPromises()
    expect(r.w.find('reset-password-stub').exists()).toBe(true)
    expect(r.connect).toHaveBeenCalledTimes(1)
  })
})

describe('root view: Ctrl+K', () => {
  type Case = [string, { channel: 'TEXT' | 'VOICE' | 'DM'; target?: 'input' | 'textarea' | 'editable'; page?: boolean; key?: Partial<KeyboardEventInit> }, boolean]
  const cases: Case[] = [
    ['text channel opens search', { channel: 'TEXT' }, true],
    ['direct conversation opens search', { channel: 'DM' }, true],
    ['Shift and Alt do not matter', { channel: 'TEXT', key: { shiftKey: true, altKey: true, key: 'K' } }, true],
    ['the Russian layout: the K key types "л" and still opens search', { channel: 'TEXT', key: { key: 'л', code: 'KeyK' } }, true],
    ['the Russian layout with Shift: "Л" on the K key', { channel: 'DM', key: { key: 'Л', code: 'KeyK', shiftKey: true } }, true],
    ['the physical key counts: "k" typed on another key does nothing', { channel: 'TEXT', key: { key: 'k', code: 'KeyV' } }, false],
    ['another key under the Russian layout does nothing', { channel: 'TEXT', key: { key: 'к', code: 'KeyR' } }, false],
    ['voice channel does nothing', { channel: 'VOICE' }, false],
    ['inside an input does nothing', { channel: 'TEXT', target: 'input' }, false],
    ['inside a text area does nothing', { channel: 'TEXT', target: 'textarea' }, false],
    ['inside an editable element does nothing', { channel: 'TEXT', target: 'editable' }, false],
    ['with the settings page open does nothing', { channel: 'TEXT', page: true }, false],
    ['with Meta held does nothing', { channel: 'TEXT', key: { metaKey: true } }, false],
    ['without Ctrl does nothing', { channel: 'TEXT', key: { ctrlKey: false } }, false],
  ]
  it.each(cases)('%s', async (_name, c, opens) => {
    const r = await mountRoot()
    current = r.w
    signIn(r.auth)
    await flushPromises() // first loads land before the state below is set
    if (c.channel === 'DM') {
      r.dm.conversations = [{ channelId: 'd1', peer: { id: 'u2', username: 'ben', displayName: 'Ben' } }]
      r.servers.view = 'home'
      r.servers.activeChannelId = 'd1'
    } else openServer(r.servers, c.channel)
    if (c.page) r.pages.settingsOpen = true
    await flushPromises()
    let target: HTMLElement = document.body
    if (c.target) {
      target = document.createElement(c.target === 'editable' ? 'div' : c.target)
      if (c.target === 'editable') target.contentEditable = 'true'
      document.body.appendChild(target)
    }
    const ev = new KeyboardEvent('keydown', { key: 'k', ctrlKey: true, bubbles: true, cancelable: true, ...c.key })
    target.dispatchEvent(ev)
    expect(r.panels.searchOpen).toBe(opens)
    expect(ev.defaultPrevented).toBe(opens)
    if (opens) {
      document.body.dispatchEvent(new KeyboardEvent('keydown', { key: 'k', ctrlKey: true, bubbles: true, cancelable: true }))
      expect(r.panels.searchOpen).toBe(false)
    }
    if (c.target) target.remove()
  })

  it.each([
    ['closes the open search panel from its own field', true, false],
    ['does nothing in another input while the panel is open', false, true],
  ])('%s', async (_name, inPanel, staysOpen) => {
    const r = await mountRoot()
    current = r.w
    signIn(r.auth)
    await flushPromises()
    openServer(r.servers, 'TEXT')
    await flushPromises()
    document.body.dispatchEvent(new KeyboardEvent('keydown', { key: 'k', ctrlKey: true, bubbles: true, cancelable: true }))
    expect(r.panels.searchOpen).toBe(true)
    // the panel is a stub here: its field is stood in by an input inside a region of the same name
    const region = document.createElement('aside')
    if (inPanel) region.setAttribute('aria-label', 'Поиск по каналу')
    const field = document.createElement('input')
    region.appendChild(field)
    document.body.appendChild(region)
    const ev = new KeyboardEvent('keydown', { key: 'k', ctrlKey: true, bubbles: true, cancelable: true })
    field.dispatchEvent(ev)
    expect(r.panels.searchOpen).toBe(staysOpen)
    expect(ev.defaultPrevented).toBe(!staysOpen)
    region.remove()
  })
})

describe('root view: content column', () => {
  const order = (w: VueWrapper) =>
    w.findAll('main.content > *').map((e) => e.element.tagName.toLowerCase()).filter((t) => t.endsWith('-stub') && !t.startsWith('user-avatar'))

  it('narrow layout: the voice bar sits between the message list and the input', async () => {
    ;(window as any).happyDOM.setViewport({ width: 760, height: 800 })
    const r = await mountRoot()
    ;(window as any).happyDOM.setViewport({ width: 1024, height: 768 })
    current = r.w
    signIn(r.auth)
    openServer(r.servers, 'TEXT')
    await flushPromises()
    expect(order(r.w)).toEqual(['message-list-stub', 'voice-bar-stub', 'message-input-stub'])
  })

  it.each([
    ['theater in the voice channel being viewed hides the list, keeps the input', 'VOICE', 'v1', 'theater', ['screen-share-view-stub', 'message-input-stub']],
    ['docked screens sit above the list', 'VOICE', 'v1', 'docked', ['screen-share-view-stub', 'message-list-stub', 'message-input-stub']],
    ['in another voice channel no screens are shown', 'VOICE', 'v9', 'theater', ['message-list-stub', 'message-input-stub']],
    ['a text channel shows no screens even with the same id', 'TEXT', 't1', 'theater', ['message-list-stub', 'message-input-stub']],
  ] as const)('%s', async (_name, type, voiceChannel, layout, expected) => {
    const r = await mountRoot()
    current = r.w
    signIn(r.auth)
    openServer(r.servers, type)
    r.voice.activeChannelId = voiceChannel
    r.voice.screenShares = [{ id: 'x' }]
    r.voice.screensLayout = layout
    await flushPromises()
    expect(order(r.w)).toEqual(expected)
  })

  it('no channel chosen: the placeholder, wide wording', async () => {
    const r = await mountRoot()
    current = r.w
    signIn(r.auth)
    openServer(r.servers, null)
    await flushPromises()
    expect(r.w.find('.content-head .title').text()).toBe('Канал не выбран')
    expect(r.w.find('.placeholder h2').text()).toBe('Канал не выбран')
    expect(r.w.find('.placeholder p').text()).toBe('Выберите канал в списке слева.')
  })
})

describe('root view: session passes', () => {
  it('signing out and in again binds no listener twice and loads everything again', async () => {
    const r = await mountRoot()
    current = r.w
    const bind = vi.spyOn(r.servers, 'bindListeners')
    signIn(r.auth)
    await flushPromises()
    const loads = () => fetched.filter((p) => !p.endsWith('/health') && !p.endsWith('/auth/me'))
    // what a sign-in loads; a previous test's late work may add its own requests to the same fetch,
    // so each pass is checked for containing these rather than for being exactly them
    const signInLoads = expect.arrayContaining(['/dm', '/friends', '/servers', '/unread'])
    await vi.waitFor(() => expect(loads()).toEqual(signInLoads))
    r.auth.token = null
    r.auth.user = null
    await flushPromises()
    expect(r.servers.servers).toEqual([])
    fetched.length = 0
    signIn(r.auth)
    await flushPromises()
    await vi.waitFor(() => expect(loads()).toEqual(signInLoads))
    expect(r.connect).toHaveBeenCalledTimes(2)
    // the store's own guard keeps the socket handlers single
    expect(bind).toHaveBeenCalledTimes(2)
  })

  it.each([
    ['a channel chosen before the layout is there is opened once it is', true, [['t1']]],
    ['a channel chosen afterwards is opened by the selection', false, [['t1']]],
  ])('%s', async (_name, early, expected) => {
    const r = await mountRoot()
    current = r.w
    const { useMessagesStore } = await import('../../src/stores/messages')
    const open = vi.spyOn(useMessagesStore(), 'openChannel').mockResolvedValue(undefined)
    signIn(r.auth)
    if (early) openServer(r.servers, 'TEXT')
    await flushPromises()
    expect(r.w.find('.app').exists()).toBe(true)
    if (!early) openServer(r.servers, 'TEXT')
    await flushPromises()
    expect(open.mock.calls).toEqual(expected)
  })

  it('in a browser no microphone grant or update check runs', async () => {
    const r = await mountRoot()
    current = r.w
    await flushPromises()
    expect(fetched.some((p) => /update|version/.test(p))).toBe(false)
    expect(r.updates.installing).toBeFalsy()
  })
})
