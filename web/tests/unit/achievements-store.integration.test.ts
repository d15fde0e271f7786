// @vitest-environment node
// The achievements store against the real local chat server, which awards and announces; only the
// sound player is replaced (no audio output in node) and the toast clock is faked.
import { afterAll, afterEach, beforeAll, describe, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { startChatServer, type ChatServer } from '../../../chat-server/server.ts'
import { chatClient, until } from './support/chat'

const played = vi.hoisted(() => [] as string[])
vi.mock('../../src/lib/sounds', async (orig) => ({
  ...(await orig<typeof import('../../src/lib/sounds')>()),
  playSound: (name: string) => {
    played.push(name)
    return Promise.resolve()
  },
}))

// Waits in real time while the faked clock creeps on by 1 ms steps: the in-process server's
// delivery itself takes a zero-delay timer. Stops as soon as the condition holds.
const realSetTimeout = globalThis.setTimeout
async function arrived(cond: () => boolean, ms = 15000) {
  const end = Date.now() + ms
  while (!cond()) {
    if (Date.now() > end) throw new Error('condition not reached')
    vi.advanceTimersByTime(1)
    await new Promise((r) => realSetTimeout(r, 5))
  }
}

let srv: ChatServer
let rt: typeof import('../../src/lib/realtime')
const { register } = chatClient(() => srv.origin)

beforeAll(async () => {
  srv = await startChatServer()
  vi.stubEnv('VITE_API_ORIGIN', srv.origin)
  rt = await import('../../src/lib/realtime')
  setActivePinia(createPinia())
})
afterEach(() => {
  vi.useRealTimers()
})
afterAll(async () => {
  rt.socket.disconnect()
  await srv.close()
})

async function signedIn(name: string) {
  const me = await register(name)
  const auth = (await import('../../src/stores/auth')).useAuthStore()
  const store = (await import('../../src/stores/achievements')).useAchievementsStore()
  store.reset()
  auth.token = me.token
  auth.user = me.user
  rt.socket.disconnect()
  rt.setTokenReader(() => me.token)
  store.bindListeners()
  rt.socket.connect()
  await until(() => rt.socket.connected)
  // the server's room for this user holds the socket once it said ready
  await new Promise((r) => setTimeout(r, 50))
  return { me, store }
}
const emitTo = (userId: string, payload: unknown) => srv.io.to(`user:${userId}`).emit('achievement:unlocked', payload)
const tierOf = (store: any, id: string) => store.mine.find((a: any) => a.id === id)?.tier

describe('achievements store against the chat server', () => {
  it('loads the own list; three unlocks within the gathering make three toasts in turn, each with its sound', async () => {
    const { me, store } = await signedIn('ach_three')
    await store.fetchMine()
    expect(store.mineLoaded).toBe(true)
    expect(store.mine.find((a) => a.id === 'messages')).toMatchObject({ kind: 'tiered', tier: 0, progress: 0, tiers: [10, 100, 1000] })
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] })
    played.length = 0
    srv.ctx.achievements!.add(me.user.id, 'messages', 10)
    srv.ctx.achievements!.add(me.user.id, 'pins', 1)
    srv.ctx.achievements!.add(me.user.id, 'voice-hours', 40000)
    // the list follows at once; the toasts wait for the gathering, counted from the last arrival
    await arrived(() => tierOf(store, 'messages') === 1 && tierOf(store, 'pins') === 1 && tierOf(store, 'voice-hours') === 2)
    vi.advanceTimersByTime(599)
    expect(store.current).toBeNull()
    vi.advanceTimersByTime(1)
    expect(store.current).toMatchObject({ kind: 'achievement', previousTier: 0, achievement: { achievementId: 'messages', tier: 1, title: 'Собеседник' } })
    expect(store.queue.map((t: any) => t.achievement.achievementId)).toEqual(['pins', 'voice-hours'])
    expect(played).toEqual(['achievement'])
    const firstId = store.current!.id
    vi.advanceTimersByTime(4999)
    expect(store.current!.id).toBe(firstId)
    vi.advanceTimersByTime(1)
    expect(store.current).toMatchObject({ achievement: { achievementId: 'pins' } })
    expect(store.current!.id).toBe(firstId + 1)
    store.dismiss()
    expect(store.current).toMatchObject({ achievement: { achievementId: 'voice-hours', tier: 2 }, previousTier: 0 })
    expect(played.length).toBe(3)
    store.dismiss()
    expect([store.current, store.queue.length]).toEqual([null, 0])
    console.log('before wait', store.mineLoading)
    vi.useRealTimers()
    // the list was loaded, so it is loaded again after the gathering
    await until(() => !store.mineLoading)
    console.log('after wait')
    expect(store.mine.find((a) => a.id === 'voice-hours')!.progress).toBe(40000)
  }, 120_000)

  it('five unlocks make one collapsed toast shown 6.5 s; invalid payloads are dropped; an equal tier is shown but changes nothing', async () => {
    const { me, store } = await signedIn('ach_five')
    await store.fetchMine()
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] })
    for (const p of [null, 'x', { achievementId: 'pins', title: 'Х', tier: 1, kind: 'secret' }, { achievementId: 'pins', tier: 1, kind: 'single' }]) emitTo(me.user.id, p)
    for (const id of ['first-message', 'messages', 'pins', 'voice-hours', 'stream-hours']) srv.ctx.achievements!.add(me.user.id, id, 100000)
    await arrived(() => tierOf(store, 'stream-hours') === 2)
    vi.advanceTimersByTime(600)
    expect(store.current).toMatchObject({ kind: 'collapsed', count: 5 })
    expect(store.queue).toEqual([])
    vi.advanceTimersByTime(6499)
    expect(store.current).not.toBeNull()
    vi.advanceTimersByTime(1)
    expect(store.current).toBeNull()

    // the stored tier is already 3: shown, the list untouched
    const before = store.mine.find((a) => a.id === 'messages')!
    const at = before.unlockedAt
    let seen = false
    rt.socket.once('achievement:unlocked', () => (seen = true))
    emitTo(me.user.id, { achievementId: 'messages', title: 'Собеседник', tier: 2, kind: 'tiered', tiers: [10, 100, 1000], unlockedAt: '2020-01-01T00:00:00.000Z' })
    await arrived(() => seen)
    vi.advanceTimersByTime(600)
    expect(store.current).toMatchObject({ kind: 'achievement', previousTier: 3, achievement: { tier: 2 } })
    expect([store.mine.find((a) => a.id === 'messages')!.tier, store.mine.find((a) => a.id === 'messages')!.unlockedAt]).toEqual([3, at])

    // sign-out stops the toasts and forgets the list
    store.reset()
    vi.advanceTimersByTime(10000)
    expect([store.current, store.queue, store.mine, store.mineLoaded]).toEqual([null, [], [], false])
  }, 120_000)

  it('a load under way at sign-out fills nothing; a refused load keeps the list and shows the server text', async () => {
    const { store } = await signedIn('ach_reset')
    const pending = store.fetchMine()
    store.reset()
    await pending
    expect([store.mine, store.mineLoaded, store.mineLoading]).toEqual([[], false, false])
    await store.fetchMine()
    const kept = store.mine.length
    expect(kept).toBeGreaterThan(0)
    const auth = (await import('../../src/stores/auth')).useAuthStore()
    auth.token = 'forged'
    await store.fetchMine()
    expect([store.mineError, store.mine.length, store.mineLoading]).toEqual(['Нет авторизации', kept, false])
  }, 120_000)
})
