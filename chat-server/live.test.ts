// The state several processes share: the same behaviour in memory and in a real Redis (started here),
// and two chat servers on one Redis reaching each other's sockets and sharing an account's caps.
import { after, before, describe, test } from 'node:test'
import assert from 'node:assert/strict'
import { io as ioc, type Socket } from 'socket.io-client'
import { Redis } from 'ioredis'
import { memoryLive, redisLive, type Live } from './live.ts'
import { missing, startRedis, type Service } from './test-services.ts'
import { startChatServer, type ChatServer } from './server.ts'
import { State } from './state.ts'
import { restCaller, ROOMY_LIMITS } from './test-support.ts'
import { Buckets } from './limits.ts'

const noRedis = missing('redis')
let redis: Service | null = null
before(async () => {
  if (!noRedis) redis = await startRedis()
})
after(async () => {
  await redis?.stop()
})

const kinds: [string, () => Live][] = [
  ['in memory', () => memoryLive()],
  ['in Redis', () => redisLive(redis!.url, `t${Math.random().toString(36).slice(2)}:`)],
]

for (const [name, open] of kinds) {
  describe(`the shared state ${name}`, { skip: name === 'in Redis' && noRedis ? noRedis : false }, () => {
    test('a bucket gives its burst, then refuses, then refills at its rate', async () => {
      const live = open()
      const rate = { burst: 3, perMinute: 60 } // one a second
      const t0 = 1_000_000
      const left = []
      for (let i = 0; i < 4; i++) left.push(await live.spend('acc', rate, t0))
      assert.deepEqual(left, [2, 1, 0, 0])
      assert.equal(await live.spend('acc', rate, t0 + 1500), 0.5)
      assert.equal(await live.spend('other', rate, t0), 2, 'each key has a bucket of its own')
      await live.close()
    })

    test('a claim goes to one caller until released or run out; only its holder releases it', async () => {
      const a = open()
      const got = await Promise.all([a.claim('nonce', 60_000), a.claim('nonce', 60_000), a.claim('nonce', 60_000)])
      assert.deepEqual(got.filter(Boolean).length, 1)
      await a.release('nonce')
      assert.equal(await a.claim('nonce', 30), true)
      await new Promise((r) => setTimeout(r, 60))
      assert.equal(await a.claim('nonce', 60_000), true, 'a claim runs out')
      await a.close()
    })

    test('a tally adds unless a check would pass its limit, moves between keys at once, and runs out', async () => {
      const live = open()
      const t0 = 1_000_000
      const within = (key: string, base: number, limit: number) => ({ keys: [key], base, limit })
      assert.equal(await live.tally('h1', 5, t0, [{ key: 'in', until: t0 + 60_000 }], [within('in', 2, 10)]), -1)
      assert.equal(await live.tally('h2', 4, t0, [{ key: 'in', until: t0 + 60_000 }], [within('other', 0, 100), within('in', 2, 10)]), 1, '2 + 5 + 4 passes 10')
      assert.deepEqual(await live.tallied('in', t0), [{ amount: 5, until: t0 + 60_000 }], 'a refused one adds nothing')
      assert.equal(await live.tally('h2', 3, t0, [{ key: 'in', until: t0 + 30_000 }], [within('in', 2, 10)]), -1)
      // out of one key into two others, in one step
      assert.equal(await live.tally('h1', 5, t0, [{ key: 'kept', until: t0 + 90_000 }, { key: 'rate', until: t0 + 120_000 }], [], { handle: 'h1', keys: ['in'] }), -1)
      assert.deepEqual(await live.tallied('in', t0), [{ amount: 3, until: t0 + 30_000 }])
      assert.equal(await live.tally('h3', 1, t0, [{ key: 'x', until: t0 + 1000 }], [{ keys: ['in', 'kept'], base: 2, limit: 10 }]), 0, 'a check sums all its keys: 2 + 3 + 5 + 1')
      // one replacing another: the old one does not count against the new, and stays when the new is refused
      assert.equal(await live.tally('h4', 8, t0, [{ key: 'in', until: t0 + 30_000 }], [within('in', 2, 10)], { handle: 'h2', keys: ['in'] }), -1)
      assert.equal(await live.tally('h5', 9, t0, [{ key: 'in', until: t0 + 30_000 }], [within('in', 2, 10)], { handle: 'h4', keys: ['in'] }), 0)
      assert.deepEqual(await live.tallied('in', t0), [{ amount: 8, until: t0 + 30_000 }])
      assert.deepEqual(await live.tallied('in', t0 + 30_000), [], 'run out')
      await live.untally('h1', ['kept'])
      assert.deepEqual(await live.tallied('kept', t0), [])
      assert.deepEqual(await live.tallied('rate', t0), [{ amount: 5, until: t0 + 120_000 }], 'only the keys named are untallied')
      await live.close()
    })

    test('a time stamp stands for its gap; an undone one gives the previous back', async () => {
      const live = open()
      assert.equal(await live.stamp('slow', 1000, 5000), 1000)
      assert.equal(await live.stamp('slow', 3000, 5000), 1000, 'within the gap the old stamp stands')
      assert.equal(await live.stamp('slow', 6000, 5000), 6000)
      await live.unstamp('slow', 1000)
      assert.equal(await live.stamp('slow', 5500, 5000), 1000)
      await live.unstamp('slow', null)
      assert.equal(await live.stamp('slow', 5600, 5000), 5600)
      await live.close()
    })
  })
}

test('a process\'s bucket follows the shared level from answers that later takes overtook (the shared store\'s answers held back by the test)', async () => {
  const pending: ((left: number) => void)[] = []
  const slow = { ...memoryLive(), shared: true, spend: () => new Promise<number>((resolve) => pending.push(resolve)) }
  const bucket = new Buckets({ burst: 6, perMinute: 0.001 }, () => 1_000_000, slow, 'events')
  // the other processes took five of the six already: the shared level after this take is 0
  assert.equal(bucket.take('acc'), 0)
  assert.equal(bucket.take('acc'), 0, 'on its own count the process lets the second through')
  pending[0](0)
  await Promise.resolve()
  assert.ok(bucket.take('acc') > 0, 'the first answer, less the take sent since, leaves nothing')
  // an answer older than the one applied changes nothing
  pending[2](0)
  await Promise.resolve()
  pending[1](5)
  await Promise.resolve()
  assert.ok(bucket.peek('acc') > 0)
})

describe('two chat servers on one Redis', { skip: noRedis ?? false }, () => {
  // one account on both: the same accounts and sessions, as a shared database gives them
  const state = new State()
  let a: ChatServer
  let b: ChatServer
  const sockets: Socket[] = []
  const connect = (srv: ChatServer, token: string) => {
    const s = ioc(srv.origin, { auth: { token }, reconnection: false, transports: ['websocket'] })
    sockets.push(s)
    return new Promise<Socket>((resolve) => s.once('presence:ready', () => resolve(s)))
  }
  const limits = { ...ROOMY_LIMITS, eventsPerAccount: { burst: 6, perMinute: 0.001 }, loginFreePerAccount: 3 }
  before(async () => {
    a = await startChatServer({ state, redisUrl: redis!.url, abuseLimits: limits })
    b = await startChatServer({ state, redisUrl: redis!.url, abuseLimits: limits })
  })
  after(async () => {
    for (const s of sockets) s.disconnect()
    await Promise.all([a.close(), b.close()])
  })

  const register = async (name: string) => {
    const r = await restCaller(() => a.origin)('POST', '/auth/register', { username: name, email: `${name}@x.test`, password: 'password1', termsAccepted: true })
    assert.ok(r.status < 300, r.text)
    return r.body.token as string
  }

  test('signing out on one process disconnects the session\'s sockets on the other, and only them', async () => {
    const token = await register('twoproc1')
    const other = await restCaller(() => a.origin)('POST', '/auth/login', { login: 'twoproc1', password: 'password1' })
    assert.equal(other.status, 200, other.text)
    const onB = await connect(b, token)
    const keptOnB = await connect(b, other.body.token)
    const gone = new Promise<string>((resolve, reject) => {
      const t = setTimeout(() => reject(new Error('the socket on the other process stayed')), 15_000)
      onB.once('disconnect', (why) => (clearTimeout(t), resolve(why)))
    })
    const out = await restCaller(() => a.origin)('POST', '/auth/logout', undefined, token)
    assert.ok(out.status < 300, out.text)
    assert.equal(await gone, 'io server disconnect')
    // answered after the disconnect went out: the other session is still there
    assert.equal((await keptOnB.emitWithAck('no:such', {})).error, 'Неизвестный запрос')
    assert.equal(keptOnB.connected, true)
  })

  test('wrong passwords for an account count on every process: a guesser spread over them waits as soon', async () => {
    await register('twoproc3')
    const statuses: number[] = []
    for (let i = 0; i < 6; i++) {
      const srv = i % 2 ? b : a
      statuses.push((await restCaller(() => srv.origin)('POST', '/auth/login', { login: 'twoproc3', password: `wrong${i}` })).status)
    }
    // three free failures in all, then the next attempt waits, on either process
    assert.deepEqual(statuses, [401, 401, 401, 401, 429, 429])
  })

  test('an account\'s cap on realtime requests counts its requests on every process', async () => {
    const r = await restCaller(() => a.origin)('POST', '/auth/register', { username: 'twoproc2', email: 'twoproc2@x.test', password: 'password1', termsAccepted: true })
    assert.ok(r.status < 300, r.text)
    const sa = await connect(a, r.body.token)
    const sb = await connect(b, r.body.token)
    const level = new Redis(redis!.url)
    let allowed = 0
    // alternately on either process: on its own each would let six through, twelve in all
    for (let i = 0; i < 16; i++) {
      const ack = await (i % 2 ? sb : sa).emitWithAck('no:such', {})
      if (ack.error === 'Неизвестный запрос') allowed++
      else assert.match(ack.error, /^Слишком часто/)
      // the shared count has this take before the next request (a busy machine may answer a
      // socket before Redis has counted what the process sent it)
      while (Number(await level.hget(`qox:b:events:${r.body.user.id}`, 't')) > Math.max(0, 6 - allowed) + 0.5) await new Promise((w) => setImmediate(w))
    }
    level.disconnect()
    // a process learns the others' share from the answer to its own take: a take or so more may slip through on each
    assert.ok(allowed >= 6 && allowed <= 8, `allowed ${allowed}`)
  })
})

describe('a mirror over two processes', { skip: noRedis ?? false }, () => {
  test('entries cross, the newest write wins, and a process that stops beating is dropped once', async () => {
    const { Server } = await import('socket.io')
    const prefix = `m${Date.now()}:`
    const [la, lb] = [redisLive(redis!.url, prefix), redisLive(redis!.url, prefix)]
    // the adapters alone: these servers take no connections
    const [ia, ib] = [new Server(), new Server()]
    la.attach(ia)
    lb.attach(ib)
    const [ma, mb] = [la.mirror<{ n: number }>('t'), lb.mirror<{ n: number }>('t')]
    const dropped: string[] = []
    mb.onDrop((key) => dropped.push(key))
    const until = async (ok: () => boolean, what: string) => {
      for (let i = 0; !ok(); i++) {
        if (i > 300) throw new Error(`never: ${what}`)
        await new Promise((r) => setTimeout(r, 50))
      }
    }
    ma.set('u1', { n: 1 })
    await until(() => mb.latest('u1')?.n === 1, 'the entry reaches the other process')
    mb.set('u1', { n: 2 })
    await until(() => ma.latest('u1')?.n === 2, 'the newer write wins on both')
    mb.set('u1', null)
    await until(() => ma.latest('u1') === null, 'a delete crosses too')
    ma.set('u2', { n: 3 })
    mb.set('u3', { n: 4 })
    await until(() => mb.each('u2').length === 1 && ma.each('u3').length === 1, 'each process sees the other\'s own entries')
    // told: resolves once the other has handled it
    let handled = ''
    lb.listen('changed', async (id: string) => {
      await new Promise((r) => setImmediate(r))
      handled = id
    })
    await la.tell('changed', 'server-1')
    assert.equal(handled, 'server-1')
    // a process that stops (as if killed): no beat, no goodbye
    await la.close()
    await until(() => mb.latest('u2') === null, 'the gone process\'s entries go')
    assert.deepEqual(dropped, ['u2'], 'the drop is told for what only the gone process held (u1 was deleted since)')
    assert.equal(mb.latest('u3')?.n, 4)
    await lb.close()
  })
})
