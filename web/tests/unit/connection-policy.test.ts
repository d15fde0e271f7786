// @vitest-environment node
// The connection policy against the real local chat server on 127.0.0.1.
import { afterAll, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { startChatServer, type ChatServer } from '../../../chat-server/server.ts'
import { until } from './support/chat'
import { State } from '../../../chat-server/state.ts'
import { io as ioc, type Socket } from 'socket.io-client'

let srv: ChatServer
let state: State
let port = 0
let rt: typeof import('../../src/lib/realtime')
let authMod: typeof import('../../src/stores/auth')
let msgMod: typeof import('../../src/stores/messages')
const joins: string[] = []
const notices: string[] = []

// While set, handshakes wait at the server until the test lets them through (a loaded machine could
// otherwise finish one before the test acts "during" it).
let holdHandshakes = false
const heldHandshakes: (() => void)[] = []

function hooks(s: ChatServer) {
  s.io.use((_sock, next) => (holdHandshakes ? heldHandshakes.push(() => next()) : next()))
  s.ctx.onSocket('channel:join', (_sock, user, p) => {
    joins.push(`${user.username}:${p.channelId}`)
    return { channelId: p.channelId }
  })
  s.ctx.onSocket('test:silent', () => new Promise(() => {}))
  s.ctx.onSocket('test:echo', (_sock, user) => ({ user: user.username }))
  s.ctx.onNotice('read:mark', (_sock, user, p) => notices.push(`${user.username}:${p.channelId}`))
}


async function session(login: string) {
  const r = await fetch(`${srv.origin}/auth/login`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ login, password: 'password1' }),
  })
  return ((await r.json()) as { token: string }).token
}

beforeAll(async () => {
  state = new State()
  srv = await startChatServer({ state, handshakeDelayMs: 150 })
  port = srv.port
  hooks(srv)
  for (const n of ['ann', 'ben']) await state.createUser(n, `${n}@x.test`, 'password1')
  vi.stubEnv('VITE_API_ORIGIN', srv.origin)
  rt = await import('../../src/lib/realtime')
  authMod = await import('../../src/stores/auth')
  msgMod = await import('../../src/stores/messages')
  setActivePinia(createPinia())
})

afterAll(async () => {
  rt.socket.disconnect()
  await srv.close()
})

beforeEach(() => {
  msgMod.useMessagesStore().reset()
})

// Records the client manager's timers that ran, by delay: its reconnection back-off and the
// acknowledgement time-outs go through it.
function managerTimers() {
  type SetTimeoutFn = (fn: () => void, ms: number) => unknown
  const mgr = rt.socket.io as unknown as { setTimeoutFn: SetTimeoutFn }
  const own = mgr.setTimeoutFn
  const fired: number[] = []
  mgr.setTimeoutFn = (fn, ms) => own(() => {
    fired.push(ms)
    fn()
  }, ms)
  return { fired, restore: () => void (mgr.setTimeoutFn = own) }
}

function stores() {
  return { auth: authMod.useAuthStore(), msgs: msgMod.useMessagesStore() }
}

describe('connection policy against the chat server', { timeout: 120_000 }, () => {
  it('connects, and a server-side drop reconnects at once and re-joins the open channel', async () => {
    const { auth, msgs } = stores()
    auth.token = await session('ann')
    msgs.currentChannelId = 'c1'
    joins.length = 0
    msgs.connect()
    await until(() => msgs.connected && joins.length === 1)
    const timers = managerTimers()
    let attempts = 0
    const attempt = () => attempts++
    rt.socket.io.on('reconnect_attempt', attempt)
    try {
      for (const s of srv.io.of('/').sockets.values()) s.disconnect(true)
      await until(() => joins.length === 2)
      expect(msgs.connected).toBe(true)
      // at once, not through the client's back-off of at least a second: no reconnection attempt,
      // no timer of the manager ran
      expect(attempts).toBe(0)
      expect(timers.fired).toEqual([])
    } finally {
      rt.socket.io.off('reconnect_attempt', attempt)
      timers.restore()
    }
    expect(joins).toEqual(['ann:c1', 'ann:c1'])
    expect(auth.token).not.toBeNull()
  })

  it('connect called again while the handshake is under way keeps one connection; requests sent meanwhile are answered', async () => {
    const { auth, msgs } = stores()
    auth.token = await session('ann')
    const errors = vi.spyOn(console, 'error').mockImplementation(() => {})
    let conns = 0
    const count = () => conns++
    srv.io.on('connection', count)
    holdHandshakes = true
    try {
      msgs.connect()
      // the transport is open, the handshake is held at the server
      await until(() => heldHandshakes.length === 1)
      expect(rt.socket.connected).toBe(false)
      const quiet = rt.ackQuiet('[presence]', 'test:echo', {})
      msgs.connect()
      const loud = rt.ackRequest('test:echo', {}, (t) => (msgs.error = t))
      msgs.connect()
      // a second handshake, if one was sent, is given time to reach the server and be held too (if it
      // came only after the first was let through, the server would drop the connection: a failure too)
      await new Promise((r) => setTimeout(r, 300))
      holdHandshakes = false
      for (const go of heldHandshakes.splice(0)) go()
      expect(await quiet).toEqual({ user: 'ann' })
      expect(await loud).toEqual({ user: 'ann' })
      expect(msgs.error).toBeNull()
      expect(errors).not.toHaveBeenCalled()
      expect(msgs.connected).toBe(true)
      expect(conns).toBe(1)
      expect(srv.io.of('/').sockets.size).toBe(1)
    } finally {
      holdHandshakes = false
      for (const go of heldHandshakes.splice(0)) go()
      srv.io.off('connection', count)
      errors.mockRestore()
    }
  })

  it('signing out while the handshake is under way leaves no connection of the old session', async () => {
    const { auth, msgs } = stores()
    auth.token = await session('ann')
    let conns = 0
    const count = () => conns++
    srv.io.on('connection', count)
    holdHandshakes = true
    try {
      msgs.connect()
      await until(() => heldHandshakes.length === 1)
      auth.clearSession()
      msgs.reset()
      // the transport is closed by the client; the handshake goes on at the server only after that, and
      // a connection it made would show well within the wait below
      await until(() => srv.io.engine.clientsCount === 0)
      holdHandshakes = false
      for (const go of heldHandshakes.splice(0)) go()
      await new Promise((r) => setTimeout(r, 600))
      expect(conns).toBe(0)
      expect(rt.socket.active).toBe(false)
      expect(msgs.connected).toBe(false)
    } finally {
      holdHandshakes = false
      for (const go of heldHandshakes.splice(0)) go()
      srv.io.off('connection', count)
    }
  })

  it('a refused handshake with the current token ends the session once', async () => {
    const { auth, msgs } = stores()
    auth.token = await session('ann')
    msgs.connect()
    await until(() => msgs.connected)
    // revoke the session on the server, then drop the channel: the reconnect is refused
    state.sessions.delete(auth.token!)
    for (const s of srv.io.of('/').sockets.values()) s.disconnect(true)
    await until(() => auth.token === null)
    expect(msgs.error).toBe('Сессия недействительна')
    // the sign-out reset clears the store's text: the sign-in form shows the auth store's, which says why
    msgs.reset()
    expect(auth.error).toBe('Сессия завершена: сервер её больше не знает (возможно, он перезапускался). Войдите снова.')
    expect(rt.socket.active).toBe(false)
  })

  it('a handshake refused for too many connections keeps the session, says why and connects once one closes', async () => {
    const { auth, msgs } = stores()
    auth.token = await session('ben')
    const cap = srv.ctx.abuseLimits.socketsPerAccount
    const others = await Promise.all(
      Array.from({ length: cap }, () => {
        const s = ioc(srv.origin, { auth: { token: auth.token }, reconnection: false, transports: ['websocket'], forceNew: true })
        return new Promise<Socket>((resolve, reject) => {
          s.once('connect', () => resolve(s))
          s.once('connect_error', reject)
        })
      }),
    )
    try {
      msgs.connect()
      const text = `Слишком много подключений к аккаунту: не больше ${cap} одновременно. Закройте лишние вкладки или окна`
      await until(() => msgs.error === text)
      expect(auth.token).not.toBeNull()
      expect(msgs.connected).toBe(false)
      // refused again and again while the others stay: still signed in
      const before = rt.lastSentToken()
      let tries = 0
      const count = () => tries++
      srv.io.engine.on('connection', count)
      await until(() => tries >= 2, 20000)
      srv.io.engine.off('connection', count)
      expect(rt.lastSentToken()).toBe(before)
      expect(auth.token).not.toBeNull()
      others.pop()!.close()
      await until(() => msgs.connected, 20000)
      expect(msgs.error).toBeNull()
      expect(auth.token).not.toBeNull()
    } finally {
      for (const s of others) s.close()
    }
  })

  it('a refused handshake that carried a stale token reconnects with the new one', async () => {
    const { auth, msgs } = stores()
    const fresh = await session('ben')
    auth.token = 'stale-token'
    msgs.connect()
    await until(() => rt.lastSentToken() === 'stale-token', 8000, 2)
    // the token changes while the refused handshake is on its way
    auth.token = fresh
    await until(() => msgs.connected)
    expect(rt.lastSentToken()).toBe(fresh)
    expect(auth.token).toBe(fresh)
  })

  it('a request out when the connection drops fails at once with the loud text', async () => {
    const { auth, msgs } = stores()
    auth.token = await session('ann')
    msgs.connect()
    await until(() => msgs.connected)
    let text = ''
    const timers = managerTimers()
    try {
      const pending = rt.ackRequest('test:silent', {}, (t) => (text = t))
      await new Promise((r) => setTimeout(r, 100))
      for (const s of srv.io.of('/').sockets.values()) s.disconnect(true)
      expect(await pending).toBeNull()
      expect(text).toBe('Сервер не ответил')
      // the drop failed it, not its time-out
      expect(timers.fired).not.toContain(rt.LOUD_TIMEOUT_MS)
    } finally {
      timers.restore()
    }
    await until(() => msgs.connected)
  })

  it('a quiet request that is never answered yields null after its time-out with a console line', async () => {
    const { auth, msgs } = stores()
    auth.token = await session('ann')
    msgs.connect()
    await until(() => msgs.connected)
    const spy = vi.spyOn(console, 'error').mockImplementation(() => {})
    expect(await rt.ackQuiet('[presence]', 'test:silent', {})).toBeNull()
    expect(spy).toHaveBeenCalledWith('[presence] test:silent: сервер не ответил')
    spy.mockRestore()
  }, 120_000)

  it('server restart: transport failures keep retrying with the text, then recovery re-joins', async () => {
    const { auth, msgs } = stores()
    auth.token = await session('ann')
    msgs.currentChannelId = 'c2'
    msgs.connect()
    await until(() => msgs.connected)
    joins.length = 0
    await srv.close()
    await until(() => !msgs.connected)
    await until(() => msgs.error === 'Нет связи с сервером', 10000)
    expect(auth.token).not.toBeNull()
    srv = await startChatServer({ state, port })
    hooks(srv)
    await until(() => msgs.connected && joins.length === 1, 15000)
    expect(joins).toEqual(['ann:c2'])
    // the connection is back: its failure text goes with it
    expect(msgs.error).toBeNull()
    expect(auth.token).not.toBeNull()
  }, 120_000)

  it('sign-out drops notifications queued while down; the next account never receives them', async () => {
    const { auth, msgs } = stores()
    auth.token = await session('ann')
    msgs.connect()
    await until(() => msgs.connected)
    await srv.close()
    await until(() => !msgs.connected)
    rt.socket.emit('read:mark', { channelId: 'secret' })
    await auth.logout()
    msgs.reset()
    notices.length = 0
    srv = await startChatServer({ state, port })
    hooks(srv)
    auth.token = await session('ben')
    rt.socket.disconnect()
    msgs.connect()
    await until(() => msgs.connected, 15000)
    rt.socket.emit('read:mark', { channelId: 'after' })
    await until(() => notices.length > 0)
    expect(notices).toEqual(['ben:after'])
  }, 120_000)
})
