import { test } from 'node:test'
import assert from 'node:assert/strict'
import type { Socket } from 'socket.io-client'
import { chatForTests, nextEvent } from './test-support.ts'
import { DEFAULT_ABUSE_LIMITS, EventGate } from './limits.ts'

const t = chatForTests('caps')
const ask = (s: Socket, event: string, payload: unknown): Promise<any> => new Promise((resolve) => s.emit(event, payload, resolve))
const track = (i: number) => ({ track: { title: `Песня ${i}`, artists: 'Кино', album: null, durationMs: 300_000 }, playing: true, progressMs: i })

async function serverOf(n: number) {
  const owner = await t.user()
  const name = `Заслон ${t.n}`
  const s = await t.call('POST', '/servers', { name }, owner.token)
  const members = [owner]
  for (let i = 1; i < n; i++) {
    const m = await t.user()
    assert.equal((await t.call('POST', '/servers/join', { name, key: s.body.joinKey }, m.token)).status, 200)
    members.push(m)
  }
  return { serverId: s.body.server.id as string, channelId: s.body.server.channels.find((c: any) => c.type === 'TEXT').id as string, members }
}

test('a flood from one socket: co-members get a burst of its activity notices and the last state, its requests past the cap are refused, /health answers', async () => {
  const { serverId, members } = await serverOf(4)
  const [flooder, ...others] = await Promise.all(members.map((m) => t.sock(m.token)))
  const counts = others.map(() => 0)
  others.forEach((s, i) => s.on('activity:playing', () => counts[i]++))
  const lastOf = others.map((s) => nextEvent(s, 'activity:playing', (p) => p.progressMs === 2999, 60_000))
  const started = Date.now()
  for (let i = 0; i < 3000; i++) flooder.emit('activity:playing', track(i))
  const health = await t.call('GET', '/health')
  assert.equal(health.status, 200)
  // requests past the cap are refused with the wait
  const answers = await Promise.all(Array.from({ length: 300 }, () => ask(flooder, 'activity:list', { serverId })))
  const events = DEFAULT_ABUSE_LIMITS.eventsPerSocket
  const okBound = events.burst + Math.ceil(((Date.now() - started) * events.perMinute) / 60_000)
  assert.ok(answers.filter((r) => r.ok).length <= okBound)
  assert.ok(answers.filter((r) => r.ok).length >= 1)
  for (const r of answers.filter((x) => !x.ok)) assert.match(r.error, /^Слишком часто: подождите \d+ с$/)
  // what the person reported last still reaches everyone
  for (const p of await Promise.all(lastOf)) assert.equal(p.track.title, 'Песня 2999')
  const rate = DEFAULT_ABUSE_LIMITS.broadcastPerSocket
  const bound = rate.burst + Math.ceil(((Date.now() - started) * rate.perMinute) / 60_000) + 1
  for (const n of counts) assert.ok(n <= bound, `a co-member got ${n} notices of 3000 (bound ${bound})`)
})

test('voice state, read marks, presence and reactions each meet a cap: the figures of one socket and one account', () => {
  let clock = 0
  const L = DEFAULT_ABUSE_LIMITS
  const broadcast = { rate: L.broadcastPerSocket, account: L.broadcastPerAccount }
  const voice = { rate: L.voicePerSocket, account: L.voicePerAccount }
  const changes = { rate: L.changesPerSocket, account: L.changesPerAccount }
  const events = { rate: L.eventsPerSocket, account: L.eventsPerAccount }
  const cases = [
    { event: 'voice:state', ...voice },
    { event: 'voice:join', ...voice },
    { event: 'activity:game', ...broadcast },
    { event: 'reaction:toggle', ...changes },
    { event: 'message:edit', ...changes },
    { event: 'message:delete', ...changes },
    { event: 'voice:leave', ...events },
    { event: 'read:mark', ...events },
    { event: 'presence:list', ...events },
    { event: 'presence:subscribe', ...events },
    { event: 'channel:join', ...events },
    { event: 'activity:list', ...events },
  ]
  for (const { event, rate, account } of cases) {
    const gate = new EventGate(L, () => clock)
    let admitted = 0
    for (let i = 0; i < 1000; i++) if (!gate.admit('s1', 'u1', event)) admitted++
    assert.equal(admitted, rate.burst, event)
    // one token back after its share of a minute
    assert.ok(gate.admit('s1', 'u1', event) > 0, event)
    clock += Math.ceil(60_000 / rate.perMinute)
    assert.equal(gate.admit('s1', 'u1', event), 0, event)
    // more sockets of the same account meet the account's cap
    clock += 3600_000
    let total = 0
    for (let s = 0; s < 50; s++) for (let i = 0; i < 100; i++) if (!gate.admit(`x${s}`, 'u2', event)) total++
    assert.equal(total, account.burst, event)
    gate.close()
  }
  // sends and typing keep caps of their own
  const gate = new EventGate(L, () => clock)
  for (let i = 0; i < 1000; i++) assert.equal(gate.admit('s', 'u', 'typing:start'), 0)
})

test('held notices: the latest of a kind wins, read marks are kept per channel, typing stops past the cap are dropped', async () => {
  let clock = 0
  const gate = new EventGate({ ...DEFAULT_ABUSE_LIMITS, eventsPerSocket: { burst: 1, perMinute: 600 } }, () => clock)
  const ran: string[] = []
  const run = (p: Record<string, unknown>) => ran.push(JSON.stringify(p))
  gate.notice('s', 'u', 'voice:state', { micEnabled: true }, run)
  gate.notice('s', 'u', 'voice:state', { micEnabled: false }, run)
  gate.notice('s', 'u', 'voice:state', { deafened: true }, run)
  gate.notice('s', 'u', 'read:mark', { channelId: 'a' }, run)
  gate.notice('s', 'u', 'read:mark', { channelId: 'b' }, run)
  gate.notice('s', 'u', 'read:mark', { channelId: 'a' }, run)
  gate.notice('s', 'u', 'typing:stop', {}, run)
  assert.deepEqual(ran, ['{"micEnabled":true}'])
  // the clock moves on: each held one goes as its token comes back, in the order of their last notice
  for (let i = 0; i < 3; i++) {
    clock += 100
    const before = ran.length
    await new Promise<void>((resolve) => {
      const poll = () => (ran.length > before ? resolve() : setTimeout(poll, 5))
      poll()
    })
  }
  assert.deepEqual(ran, ['{"micEnabled":true}', '{"micEnabled":false,"deafened":true}', '{"channelId":"b"}', '{"channelId":"a"}'])
  gate.close()
})

test('profile changes and joins and leaves, which go out to everyone in the person\'s servers, are capped per account', async () => {
  const rate = DEFAULT_ABUSE_LIMITS.sharedChangesPerAccount
  const { members: [owner, flooder] } = await serverOf(2)
  const other = await serverOf(1)
  const key = (await t.call('POST', `/servers/${other.serverId}/join-key`, {}, other.members[0].token)).body.joinKey as string
  const name = (await t.call('GET', '/servers', undefined, other.members[0].token)).body.servers[0].name as string
  const watcher = await t.sock(owner.token)
  let seen = 0
  watcher.on('user:updated', (p) => p.user.id === flooder.user.id && seen++)
  const started = Date.now()
  const cases: [string, () => Promise<{ status: number; body: any }[]>][] = [
    ['profile', () => Promise.all(Array.from({ length: 100 }, () => t.call('PATCH', '/users/me', { bio: `био ${Math.random()}` }, flooder.token)))],
    ['join and leave', async () => {
      const out = []
      for (let i = 0; i < 50; i++) {
        const j = await t.call('POST', '/servers/join', { name, key }, flooder.token)
        out.push(j)
        if (j.status === 200) out.push(await t.call('DELETE', `/servers/${other.serverId}/members/${flooder.user.id}`, undefined, flooder.token))
      }
      return out
    }],
  ]
  // what the other server's owner hears of the comings and goings
  const host = await t.sock(other.members[0].token)
  let moves = 0
  for (const e of ['member:joined', 'member:left']) host.on(e, () => moves++)
  for (const [what, act] of cases) {
    const answers = await act()
    // the answer comes after the events sent to the same connection before it
    await ask(host, 'presence:list', { serverId: other.serverId })
    const bound = rate.burst + Math.ceil(((Date.now() - started) * rate.perMinute) / 60_000)
    const taken = what === 'profile' ? answers.filter((a) => a.status === 200).length : moves
    assert.ok(taken >= 1 && taken <= bound, `${what}: ${taken} taken (bound ${bound})`)
    for (const a of answers.filter((x) => x.status !== 200)) {
      assert.equal(a.status, 429, what)
      assert.match(a.body.error, /^Слишком часто: подождите \d+ с$/, what)
    }
  }
  const mark = nextEvent(watcher, 'user:updated', (p) => p.user.id === owner.user.id)
  await t.call('PATCH', '/users/me', { bio: 'метка' }, owner.token)
  await mark
  assert.ok(seen <= rate.burst + Math.ceil(((Date.now() - started) * rate.perMinute) / 60_000), `the watcher got ${seen} profile changes`)
})
