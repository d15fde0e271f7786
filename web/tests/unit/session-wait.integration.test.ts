// @vitest-environment node
// A stored session while the chat server cannot be reached: the real local chat server behind a
// TCP relay that is switched off and on (as a network that comes up after the app, or a proxy in
// front of a restarting server). The session is kept, the check is tried again by itself and the
// client is signed in once the server answers; a refusal still signs out with its reason.
import { afterAll, afterEach, beforeAll, describe, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { createServer as createHttpServer } from 'node:http'
import { connect, createServer, type Server, type Socket } from 'node:net'
import { startChatServer, type ChatServer } from '../../../chat-server/server.ts'
import { chatClient, until } from './support/chat'

let srv: ChatServer
let relayPort = 0
const { register } = chatClient(() => srv.origin)
let authModule: typeof import('../../src/stores/auth')

/** What listens on the client's API port: nothing, a relay to the chat server, or a failing gateway. */
let listening: Server | null = null
const open = new Set<Socket>()
function listen(server: Server): Promise<void> {
  listening = server
  return new Promise((resolve) => server.listen(relayPort, '127.0.0.1', () => resolve()))
}
function relay(): Promise<void> {
  const target = new URL(srv.origin)
  return listen(createServer((client) => {
    const up = connect(Number(target.port), target.hostname)
    for (const s of [client, up]) {
      open.add(s)
      s.on('close', () => open.delete(s))
      s.on('error', () => s.destroy())
    }
    client.pipe(up).pipe(client)
  }))
}
function badGateway(): Promise<void> {
  return listen(createHttpServer((_req, res) => res.writeHead(502, { 'content-type': 'text/html' }).end('<h1>502</h1>')) as unknown as Server)
}
async function unplug(): Promise<void> {
  const s = listening
  listening = null
  for (const c of open) c.destroy()
  if (s) await new Promise<void>((resolve) => { (s as any).closeAllConnections?.(); s.close(() => resolve()) })
}

beforeAll(async () => {
  srv = await startChatServer()
  relayPort = await new Promise<number>((resolve) => {
    const probe = createServer().listen(0, '127.0.0.1', () => {
      const p = (probe.address() as { port: number }).port
      probe.close(() => resolve(p))
    })
  })
  vi.stubEnv('VITE_API_ORIGIN', `http://127.0.0.1:${relayPort}`)
  authModule = await import('../../src/stores/auth')
})
afterEach(unplug)
afterAll(async () => {
  await unplug()
  await srv.close()
})

function freshStore(token: string) {
  setActivePinia(createPinia())
  const auth = authModule.useAuthStore()
  auth.token = token
  return auth
}

describe('a stored session at a start without the server', () => {
  it.each([
    ['no server at all', () => Promise.resolve(), 'Нет связи с сервером. Сессия сохранена'],
    ['a gateway answering 502', badGateway, 'Сервер не отвечает как надо (Ошибка 502). Сессия сохранена'],
  ])('%s: says why, keeps the session, and signs in by itself once the server answers', async (_what, before, says) => {
    const me = await register(`wait_${relayPort}_${says.length}`)
    await before()
    const auth = freshStore(me.token)
    await auth.init()
    expect(auth.initializing).toBe(false)
    expect(auth.isAuthenticated).toBe(false)
    expect(auth.token).toBe(me.token)
    expect(auth.error).toBeNull()
    expect(auth.sessionWait).toContain(says)
    await unplug()
    await relay()
    await until(() => auth.isAuthenticated, 20000)
    expect(auth.user?.id).toBe(me.user.id)
    expect(auth.sessionWait).toBeNull()
    expect(auth.error).toBeNull()
  })

  it('a session the server no longer knows, checked once it is back, signs out with the reason', async () => {
    const auth = freshStore('not-a-session')
    await auth.init()
    expect(auth.sessionWait).not.toBeNull()
    await relay()
    await until(() => auth.token === null, 20000)
    expect(auth.error).toBe(authModule.SESSION_GONE_TEXT)
    expect(auth.sessionWait).toBeNull()
  })

  it('a sign-in while waiting stops the waiting', async () => {
    const me = await register(`wait_login_${relayPort}`)
    const auth = freshStore('a-stale-session')
    await auth.init()
    expect(auth.sessionWait).not.toBeNull()
    await relay()
    expect(await auth.login(me.user.username, 'password1')).toBe(true)
    expect(auth.sessionWait).toBeNull()
    expect(auth.isAuthenticated).toBe(true)
    // the stale session's next check, had it been left planned, would end this one with a 401
    await auth.retrySession()
    expect(auth.token).not.toBe('a-stale-session')
    expect(auth.isAuthenticated).toBe(true)
  })
})
