import { test } from 'node:test'
import assert from 'node:assert/strict'
import type { Socket } from 'socket.io-client'
import { chatForTests, nextEvent, callFrom as callFromAddress } from './test-support.ts'
import { DEFAULT_ABUSE_LIMITS, abuseLimitsFromEnv } from './limits.ts'

// The clock of the caps stands still unless a test moves it: the counts below are exact.
let clock = Date.parse('2026-01-01T00:00:00Z')
const t = chatForTests('lim', { now: () => clock, abuseLimits: { registerPerAddress: DEFAULT_ABUSE_LIMITS.registerPerAddress } })

const callFrom = (address: string, method: string, path: string, body?: unknown) => callFromAddress(t.srv.origin, address, method, path, body)

const ask = (s: Socket, event: string, payload: unknown): Promise<any> => new Promise((resolve) => s.emit(event, payload, resolve))

let serverN = 0
async function serverWithMembers(n: number) {
  const owner = await t.user()
  const name = `Лимиты ${++serverN}`
  const s = await t.call('POST', '/servers', { name }, owner.token)
  const serverId = s.body.server.id
  const channelId = s.body.server.channels.find((c: any) => c.type === 'TEXT').id
  const members = [owner]
  for (let i = 1; i < n; i++) {
    const m = await t.user()
    assert.equal((await t.call('POST', '/servers/join', { name, key: s.body.joinKey }, m.token)).status, 200)
    members.push(m)
  }
  return { serverId, channelId, members }
}

async function joined(token: string, channelId: string) {
  const s = await t.sock(token)
  const r = await ask(s, 'channel:join', { channelId })
  assert.equal(r.ok, true, JSON.stringify(r))
  return s
}

test('a flood of sends from one socket: the burst goes out, the rest is refused as too often, then the steady rate', async () => {
  const { channelId, members: [a, b] } = await serverWithMembers(2)
  const sa = await joined(a.token, channelId)
  const sb = await joined(b.token, channelId)
  let seen = 0
  sb.on('message:new', () => seen++)
  const answers = await Promise.all(Array.from({ length: 200 }, (_, i) => ask(sa, 'message:send', { channelId, content: `флуд ${i}` })))
  const ok = answers.filter((r) => r.ok).length
  assert.equal(ok, DEFAULT_ABUSE_LIMITS.sendPerSocket.burst)
  for (const r of answers.filter((x) => !x.ok)) assert.match(r.error, /^Слишком часто: подождите \d+ с$/)
  // a second later one more may go
  clock += 60_000 / DEFAULT_ABUSE_LIMITS.sendPerSocket.perMinute
  const more = await ask(sa, 'message:send', { channelId, content: 'после паузы' })
  assert.equal(more.ok, true, JSON.stringify(more))
  assert.equal((await ask(sa, 'message:send', { channelId, content: 'и сразу ещё' })).ok, false)
  const last = nextEvent(sb, 'message:new', (m) => m.content === 'конец')
  clock += 60_000
  await ask(sa, 'message:send', { channelId, content: 'конец' })
  await last
  assert.equal(seen, ok + 2)
})

test('the cap per account holds across its sockets', async () => {
  const { channelId, members: [a] } = await serverWithMembers(1)
  const socks = await Promise.all([1, 2, 3].map(() => joined(a.token, channelId)))
  const answers = await Promise.all(socks.flatMap((s) => Array.from({ length: 15 }, (_, i) => ask(s, 'message:send', { channelId, content: `много ${i}` }))))
  assert.equal(answers.filter((r) => r.ok).length, DEFAULT_ABUSE_LIMITS.sendPerAccount.burst)
  assert.ok(answers.some((r) => !r.ok && /^Слишком часто/.test(r.error)))
  clock += 60_000
})

test('a flood of typing notices is relayed once per person and channel, and again after the relay interval', async () => {
  const { channelId, members: [a, b] } = await serverWithMembers(2)
  const sa = await joined(a.token, channelId)
  const sb = await joined(b.token, channelId)
  let typing = 0
  sb.on('typing', (p) => p.userId === a.user.id && typing++)
  for (let i = 0; i < 2000; i++) sa.emit('typing:start')
  // events of one socket are handled in order: the message comes after every relayed notice
  const mark = nextEvent(sb, 'message:new', (m) => m.content === 'метка')
  await ask(sa, 'message:send', { channelId, content: 'метка' })
  await mark
  assert.equal(typing, 1)
  // after a message the next start is news at once; then quiet for the interval
  clock += 60_000
  const again = nextEvent(sb, 'typing', (p) => p.userId === a.user.id)
  sa.emit('typing:start')
  sa.emit('typing:start')
  await again
  clock += DEFAULT_ABUSE_LIMITS.typingRelayMs
  const third = nextEvent(sb, 'typing', (p) => p.userId === a.user.id)
  sa.emit('typing:start')
  await third
  const mark2 = nextEvent(sb, 'message:new', (m) => m.content === 'метка 2')
  clock += 60_000
  await ask(sa, 'message:send', { channelId, content: 'метка 2' })
  await mark2
  assert.equal(typing, 3)
})

test('wrong passwords: the guessing place waits with Retry-After after a few, up to a minute; the owner, at home or on a new machine, is not held', async () => {
  const alice = await t.user()
  const login = alice.user.username
  // the owner has signed in from this address before
  assert.equal((await callFrom('127.0.0.1', 'POST', '/auth/login', { login, password: 'password1' })).status, 200)
  const stranger = '127.0.0.2'
  for (let i = 0; i <= DEFAULT_ABUSE_LIMITS.loginFreePerAccount; i++) assert.equal((await callFrom(stranger, 'POST', '/auth/login', { login, password: `wrong${i}` })).status, 401)
  const held = await callFrom(stranger, 'POST', '/auth/login', { login, password: 'password1' })
  assert.equal(held.status, 429)
  assert.equal(held.headers['retry-after'], '1')
  assert.match(held.body.error, /^Слишком много неудачных попыток входа. Попробуйте через 1 с$/)
  // the stranger keeps guessing as soon as allowed: the wait grows, up to a minute
  let wait = 0
  for (let i = 0; i < 12; i++) {
    clock += 3600_000
    assert.equal((await callFrom(stranger, 'POST', '/auth/login', { login, password: `again${i}` })).status, 401)
    wait = Number((await callFrom(stranger, 'POST', '/auth/login', { login, password: 'x' })).headers['retry-after'])
  }
  assert.equal(wait, DEFAULT_ABUSE_LIMITS.loginMaxWaitAccountS)
  // the owner, at home or on a new machine, signs in meanwhile; the stranger still waits
  for (const place of ['127.0.0.1', '127.0.0.3']) assert.equal((await callFrom(place, 'POST', '/auth/login', { login, password: 'password1' })).status, 200, place)
  assert.equal((await callFrom(stranger, 'POST', '/auth/login', { login, password: 'password1' })).status, 429)
  clock += DEFAULT_ABUSE_LIMITS.loginMaxWaitAccountS * 1000
  assert.equal((await callFrom(stranger, 'POST', '/auth/login', { login, password: 'password1' })).status, 200)
})

test('a success ends the run of failures: one wrong try a minute from the same place never keeps the owner out', async () => {
  clock += 24 * 3600_000
  const bob = await t.user()
  const login = bob.user.username
  const place = '127.0.0.8'
  for (let i = 0; i < 12; i++) {
    clock += 120_000
    await callFrom(place, 'POST', '/auth/login', { login, password: `wrong${i}` })
  }
  const held = await callFrom(place, 'POST', '/auth/login', { login, password: 'password1' })
  assert.equal(held.status, 429)
  clock += Number(held.headers['retry-after']) * 1000
  assert.equal((await callFrom(place, 'POST', '/auth/login', { login, password: 'password1' })).status, 200)
  for (let i = 0; i < 8; i++) {
    clock += 60_000
    assert.equal((await callFrom(place, 'POST', '/auth/login', { login, password: `again${i}` })).status, 401, `wrong try ${i}`)
    assert.equal((await callFrom(place, 'POST', '/auth/login', { login, password: 'password1' })).status, 200, `the owner after wrong try ${i}`)
  }
})

test('guesses from many addresses slow the account a few seconds for the guessers; the owner from a new machine is let in at once', async () => {
  clock += 24 * 3600_000
  const carol = await t.user()
  const login = carol.user.username
  const guessers = Array.from({ length: 30 }, (_, i) => `127.0.1.${i + 1}`)
  for (const g of guessers) assert.equal((await callFrom(g, 'POST', '/auth/login', { login, password: 'wrongwrong' })).status, 401)
  for (let i = 0; i < 10; i++) {
    const r = await callFrom(guessers[0], 'POST', '/auth/login', { login, password: 'password1' })
    assert.equal(r.status, 429)
    assert.ok(Number(r.headers['retry-after']) <= DEFAULT_ABUSE_LIMITS.loginMaxWaitAcrossAddressesS)
    clock += Number(r.headers['retry-after']) * 1000
    assert.equal((await callFrom(guessers[i + 1], 'POST', '/auth/login', { login, password: 'wrongwrong' })).status, 401)
  }
  assert.equal((await callFrom('127.0.2.1', 'POST', '/auth/login', { login, password: 'password1' })).status, 200)
})

test('one address guessing at many accounts is held for them, up to a long wait; other addresses, and accounts used from that address before, are not', async () => {
  const guesser = '127.0.0.4'
  const victims = await Promise.all([1, 2, 3].map(() => t.user()))
  // one who shares the guesser's address (a proxy, one network) and signed in from it before
  const neighbour = await t.user()
  assert.equal((await callFrom(guesser, 'POST', '/auth/login', { login: neighbour.user.username, password: 'password1' })).status, 200)
  for (let i = 0; i < DEFAULT_ABUSE_LIMITS.loginFreePerAddress; i++) {
    const r = await callFrom(guesser, 'POST', '/auth/login', { login: `nobody${i}`, password: 'wrongwrong' })
    assert.equal(r.status, 401)
  }
  assert.equal((await callFrom(guesser, 'POST', '/auth/login', { login: victims[0].user.username, password: 'wrongwrong' })).status, 401)
  const r = await callFrom(guesser, 'POST', '/auth/login', { login: victims[1].user.username, password: 'password1' })
  assert.equal(r.status, 429)
  assert.ok(Number(r.headers['retry-after']) >= 1)
  let wait = 0
  for (let i = 0; i < 14; i++) {
    clock += 3600_000
    await callFrom(guesser, 'POST', '/auth/login', { login: `nobody${i}`, password: 'wrongwrong' })
    wait = Number((await callFrom(guesser, 'POST', '/auth/login', { login: 'x', password: 'x' })).headers['retry-after'])
  }
  assert.equal(wait, DEFAULT_ABUSE_LIMITS.loginMaxWaitAddressS)
  assert.equal((await callFrom(guesser, 'POST', '/auth/login', { login: neighbour.user.username, password: 'password1' })).status, 200, 'the neighbour is not held')
  assert.equal((await callFrom('127.0.0.5', 'POST', '/auth/login', { login: victims[2].user.username, password: 'password1' })).status, 200)
})

test('registrations per address: the burst, then a refusal with Retry-After; another address still registers', async () => {
  clock += 24 * 3600_000
  const reg = (address: string, name: string) => callFrom(address, 'POST', '/auth/register', { username: name, email: `${name}@x.test`, password: 'password1', termsAccepted: true })
  for (let i = 0; i < DEFAULT_ABUSE_LIMITS.registerPerAddress.burst; i++) assert.equal((await reg('127.0.0.6', `mass${i}`)).status, 200)
  const r = await reg('127.0.0.6', 'massover')
  assert.equal(r.status, 429)
  assert.equal(r.headers['retry-after'], '360')
  assert.equal(r.body.error, 'Слишком много регистраций с этого адреса. Попробуйте через 6 мин')
  assert.equal((await reg('127.0.0.7', 'massother')).status, 200)
  // a refused registration kept nothing: the login is free
  clock += 360_000
  assert.equal((await reg('127.0.0.6', 'massover')).status, 200)
})

test('QOX_ABUSE_LIMITS sets rates and figures by name, and refuses what it cannot read', () => {
  assert.deepEqual(abuseLimitsFromEnv(''), {})
  assert.deepEqual(abuseLimitsFromEnv(' registerPerAddress=3/0.5 , typingRelayMs=1000 '),
    { registerPerAddress: { burst: 3, perMinute: 0.5 }, typingRelayMs: 1000 })
  for (const bad of ['nosuch=1/1', 'sendPerSocket', 'sendPerSocket=abc', 'sendPerSocket=0/5', 'typingRelayMs=-1', 'typingRelayMs=x'])
    assert.throws(() => abuseLimitsFromEnv(bad), /QOX_ABUSE_LIMITS/, bad)
})
