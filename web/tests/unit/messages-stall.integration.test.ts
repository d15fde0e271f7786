// @vitest-environment node
// A chat server frozen past the acknowledgement time (SIGSTOP), then resumed: the send reported as
// failed and sent again is posted once, and its late arrival ends the failed state. The server runs as
// its own process so that it can be frozen; the sender is the web client's messages store.
import { afterAll, beforeAll, expect, it, vi } from 'vitest'
import { spawn, type ChildProcess } from 'node:child_process'
import { createPinia, setActivePinia } from 'pinia'
import { io as ioc, type Socket } from 'socket.io-client'
import { chatClient, until } from './support/chat'

let child: ChildProcess
let origin = ''
let rt: typeof import('../../src/lib/realtime')
const { rest, register } = chatClient(() => origin)
let watcher: Socket | null = null

beforeAll(async () => {
  const devserver = new URL('../../../devserver/', import.meta.url).pathname
  child = spawn(process.execPath, ['--import', 'tsx', '../chat-server/main.ts', '--port', '0'], { cwd: devserver, stdio: ['ignore', 'pipe', 'inherit'] })
  origin = await new Promise<string>((resolve, reject) => {
    let out = ''
    child.stdout!.on('data', (d) => {
      out += d
      const m = out.match(/listening on (http:\/\/\S+)/)
      if (m) resolve(m[1])
    })
    child.once('exit', () => reject(new Error(`chat server exited: ${out}`)))
  })
  vi.stubEnv('VITE_API_ORIGIN', origin)
  rt = await import('../../src/lib/realtime')
  setActivePinia(createPinia())
}, 120_000)
afterAll(() => {
  watcher?.disconnect()
  rt?.socket.disconnect()
  child.kill('SIGCONT')
  child.kill('SIGTERM')
})

it('a send that timed out while the server was frozen and was sent again arrives once, and the failure clears', async () => {
  const alice = await register('stall_alice')
  const bob = await register('stall_bob')
  const made = await rest('POST', '/servers', { name: 'Заморозка' }, alice.token)
  await rest('POST', '/servers/join', { name: 'Заморозка', key: made.body.joinKey }, bob.token)
  const channelId = made.body.server.channels[0].id

  const auth = (await import('../../src/stores/auth')).useAuthStore()
  const msgs = (await import('../../src/stores/messages')).useMessagesStore()
  auth.token = alice.token
  auth.user = alice.user
  await msgs.openChannel(channelId)
  expect(msgs.connected).toBe(true)

  watcher = ioc(origin, { auth: { token: bob.token }, reconnection: false, transports: ['websocket'] })
  await new Promise((r) => watcher!.once('presence:ready', r))
  expect((await watcher.timeout(3000).emitWithAck('channel:join', { channelId })).ok).toBe(true)
  const seen: string[] = []
  watcher.on('message:new', (m) => seen.push(m.content))

  child.kill('SIGSTOP')
  try {
    expect(await msgs.send('пока сервер спит')).toBe(false)
    expect(msgs.error).toBe('Сервер не ответил')
    // the person sends the same text again, still before the server wakes up
    const again = msgs.send('пока сервер спит')
    child.kill('SIGCONT')
    expect(await again).toBe(true)
  } finally {
    child.kill('SIGCONT')
  }
  await until(() => msgs.messages.some((m) => m.content === 'пока сервер спит'))
  await until(() => seen.length >= 1)
  // anything still in flight lands within this round trip
  await rest('GET', '/health')
  await new Promise((r) => setTimeout(r, 200))
  expect(seen).toEqual(['пока сервер спит'])
  expect(msgs.messages.filter((m) => m.content === 'пока сервер спит')).toHaveLength(1)
  const history = await rest('GET', `/channels/${channelId}/messages`, undefined, bob.token)
  expect(history.body.messages.map((m: any) => m.content)).toEqual(['пока сервер спит'])
  expect(msgs.error).toBeNull()
}, 120_000)

it('a send that timed out and is not sent again: its late arrival clears the error and is marked as sent late', async () => {
  const auth = (await import('../../src/stores/auth')).useAuthStore()
  const msgs = (await import('../../src/stores/messages')).useMessagesStore()
  expect(auth.user).toBeTruthy()
  child.kill('SIGSTOP')
  try {
    expect(await msgs.send('дойдёт позже')).toBe(false)
    expect(msgs.error).toBe('Сервер не ответил')
  } finally {
    child.kill('SIGCONT')
  }
  await until(() => msgs.sentLate?.content === 'дойдёт позже')
  expect(msgs.error).toBeNull()
  expect(msgs.messages.filter((m) => m.content === 'дойдёт позже')).toHaveLength(1)
}, 120_000)

it('a send whose connection dropped while the server was frozen: the sync after the reconnect finds it, and it is not reported as not sent', async () => {
  const msgs = (await import('../../src/stores/messages')).useMessagesStore()
  const { NOT_SENT_OFFLINE } = await import('../../src/stores/messages')
  child.kill('SIGSTOP')
  try {
    expect(await msgs.send('сквозь обрыв')).toBe(false)
    expect(msgs.error).toBe('Сервер не ответил')
    // the client gives the connection up, as its ping timeout does, while the server still sleeps
    rt.socket.io.engine.close()
    await until(() => !msgs.connected)
    // Enter again while there is no connection
    expect(await msgs.send('сквозь обрыв')).toBe(false)
    expect(msgs.error).toBe(NOT_SENT_OFFLINE)
  } finally {
    child.kill('SIGCONT')
  }
  // on waking the server reads the send still waiting in its buffer; the client connects again and syncs
  await until(() => msgs.connected && msgs.messages.some((m) => m.content === 'сквозь обрыв'), 60_000)
  await until(() => msgs.sentLate?.content === 'сквозь обрыв')
  expect(msgs.error).toBeNull()
  expect(msgs.messages.filter((m) => m.content === 'сквозь обрыв')).toHaveLength(1)
}, 120_000)
