import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { io as ioc, type Socket } from 'socket.io-client'
import { startChatServer, type ChatServer } from './server.ts'
import { resetTokenIn, smtpForTests } from './test-smtp.ts'

let srv: ChatServer
let smtp: Awaited<ReturnType<typeof smtpForTests>>
before(async () => {
  smtp = await smtpForTests()
  srv = await startChatServer({ seed: true, mail: smtp.settings() })
})
after(async () => {
  await srv.close()
  await smtp.close()
})

async function call(method: string, path: string, body?: unknown, token?: string, raw?: string) {
  const headers: Record<string, string> = { Origin: 'qox://localhost' }
  if (body !== undefined || raw !== undefined) headers['Content-Type'] = 'application/json'
  if (token) headers.Authorization = `Bearer ${token}`
  const res = await fetch(srv.origin + path, { method, headers, body: raw ?? (body === undefined ? undefined : JSON.stringify(body)) })
  const text = await res.text()
  return { status: res.status, body: text ? JSON.parse(text) : null, headers: res.headers }
}

async function register(name: string) {
  const r = await call('POST', '/auth/register', { username: name, email: `${name}@x.test`, password: 'password1', termsAccepted: true })
  assert.equal(r.status, 200)
  return r.body as { token: string; user: { id: string } }
}

test('registration validates every field and lists each problem', async () => {
  const cases: [unknown, number, number][] = [
    [{}, 422, 4],
    [{ username: 'a!', email: 'x@y.z', password: 'password1', termsAccepted: true }, 422, 1],
    [{ username: 'okname', email: 'nope', password: 'short', termsAccepted: false }, 422, 3],
  ]
  for (const [body, status, n] of cases) {
    const r = await call('POST', '/auth/register', body)
    assert.equal(r.status, status)
    assert.equal(r.body.details.length, n, JSON.stringify(r.body))
    assert.ok(r.body.error)
  }
  const r = await call('POST', '/auth/register', { username: 'ALICE', email: 'new@x.test', password: 'password1', termsAccepted: true })
  assert.equal(r.status, 409, 'usernames are unique without regard to case')
})

test('malformed, non-object and oversized bodies are refused', async () => {
  assert.equal((await call('POST', '/auth/login', undefined, undefined, '{bad')).status, 400)
  assert.equal((await call('POST', '/auth/login', undefined, undefined, '[1]')).status, 400)
  const big = JSON.stringify({ login: 'a'.repeat(70000), password: 'x' })
  assert.equal((await call('POST', '/auth/login', undefined, undefined, big)).status, 413)
})

test('login by name or email, wrong password refused; tokens are random', async () => {
  const pw = process.env.QOX_SEED_PASSWORD || 'qox-demo-pass'
  const a = await call('POST', '/auth/login', { login: 'alice', password: pw })
  const b = await call('POST', '/auth/login', { login: 'ALICE@example.test', password: pw })
  assert.equal(a.status, 200)
  assert.equal(b.status, 200)
  assert.notEqual(a.body.token, b.body.token)
  assert.equal(a.body.user.email, 'alice@example.test')
  assert.equal((await call('POST', '/auth/login', { login: 'alice', password: 'wrong-one' })).status, 401)
  // the hash is stored, never the password
  const rec = [...srv.state.users.values()].find((u) => u.username === 'alice')!
  assert.match(rec.passwordHash, /^scrypt\$/)
  assert.ok(!rec.passwordHash.includes(pw))
})

test('me, logout and wrong tokens', async () => {
  const s = await register('meuser')
  assert.equal((await call('GET', '/auth/me', undefined, s.token)).body.user.id, s.user.id)
  assert.equal((await call('GET', '/auth/me', undefined, 'forged')).status, 401)
  assert.equal((await call('GET', '/auth/me')).status, 401)
  assert.equal((await call('POST', '/auth/logout', undefined, s.token)).status, 200)
  assert.equal((await call('GET', '/auth/me', undefined, s.token)).status, 401)
})

test('password change ends the old sessions and returns a new token', async () => {
  const s = await register('pwuser')
  const bad = await call('POST', '/auth/change-password', { currentPassword: 'nope-nope', newPassword: 'password2' }, s.token)
  assert.equal(bad.status, 403)
  const ok = await call('POST', '/auth/change-password', { currentPassword: 'password1', newPassword: 'password2' }, s.token)
  assert.equal(ok.status, 200)
  assert.ok(ok.body.token && ok.body.message)
  assert.equal((await call('GET', '/auth/me', undefined, s.token)).status, 401)
  assert.equal((await call('GET', '/auth/me', undefined, ok.body.token)).status, 200)
})

test('forgot and reset password through a mailed letter; reset token works once', async () => {
  await register('resetter')
  const unknown = await call('POST', '/auth/forgot-password', { email: 'nobody@x.test' })
  const known = await call('POST', '/auth/forgot-password', { email: 'resetter@x.test' })
  assert.equal(unknown.body.message, known.body.message, 'does not reveal which addresses exist')
  const token = resetTokenIn(await smtp.next('resetter@x.test'))
  assert.equal((await call('POST', '/auth/reset-password', { token, newPassword: 'password9' })).status, 200)
  assert.equal((await call('POST', '/auth/reset-password', { token, newPassword: 'password8' })).status, 400)
  assert.equal((await call('POST', '/auth/login', { login: 'resetter', password: 'password9' })).status, 200)
})

test('profile patch validates and merges', async () => {
  const s = await register('profiler')
  const bad = await call('PATCH', '/users/me', { accentColor: 'red' }, s.token)
  assert.equal(bad.status, 422)
  const ok = await call('PATCH', '/users/me', { displayName: ' Имя ', accentColor: '#A0B0C0' }, s.token)
  assert.equal(ok.body.user.displayName, 'Имя')
  assert.equal(ok.body.user.accentColor, '#a0b0c0')
  assert.equal(ok.body.user.bio, null)
})

test('avatar upload: pictures only, stored under a generated name', async () => {
  const s = await register('avataruser')
  const png = Buffer.from('89504e470d0a1a0a0000000d49484452', 'hex')
  const form = new FormData()
  form.append('file', new Blob([png], { type: 'image/png' }), '../../etc/passwd.png')
  const r = await fetch(srv.origin + '/users/me/avatar', { method: 'POST', headers: { Authorization: `Bearer ${s.token}` }, body: form })
  assert.equal(r.status, 200)
  const { avatarUrl } = (await r.json()) as { avatarUrl: string }
  assert.ok(!avatarUrl.includes('passwd'))
  const got = await fetch(avatarUrl)
  assert.equal(got.headers.get('content-type'), 'image/png')
  assert.equal(got.headers.get('x-content-type-options'), 'nosniff')
  const html = new FormData()
  html.append('file', new Blob(['<script>alert(1)</script>'], { type: 'image/png' }), 'x.png')
  const r2 = await fetch(srv.origin + '/users/me/avatar', { method: 'POST', headers: { Authorization: `Bearer ${s.token}` }, body: html })
  assert.equal(r2.status, 415)
  assert.equal((await call('DELETE', '/users/me/avatar', undefined, s.token)).status, 200)
  assert.equal((await fetch(avatarUrl)).status, 404)
})

test('account deletion needs the password', async () => {
  const s = await register('deleter')
  assert.equal((await call('DELETE', '/auth/account', { password: 'wrong-pass' }, s.token)).status, 403)
  assert.equal((await call('DELETE', '/auth/account', { password: 'password1' }, s.token)).status, 200)
  assert.equal((await call('POST', '/auth/login', { login: 'deleter', password: 'password1' })).status, 401)
})

test('CORS answers the client origins with credentials, not others', async () => {
  for (const [origin, allowed] of [['qox://localhost', true], ['http://localhost:5173', true], ['http://127.0.0.1:5173', true], ['http://evil.test', false]] as const) {
    const r = await fetch(srv.origin + '/auth/me', { method: 'OPTIONS', headers: { Origin: origin, 'Access-Control-Request-Method': 'GET' } })
    assert.equal(r.headers.get('access-control-allow-origin'), allowed ? origin : null)
    assert.equal(r.headers.get('access-control-allow-credentials'), allowed ? 'true' : null)
  }
})

function connect(token: string | null): Promise<{ socket: Socket; error?: string }> {
  const socket = ioc(srv.origin, { auth: { token }, reconnection: false, transports: ['websocket'] })
  return new Promise((resolve) => {
    socket.on('presence:ready', () => resolve({ socket }))
    socket.on('connect_error', (e) => resolve({ socket, error: e.message }))
  })
}

test('handshake authenticates by token only and sends presence:ready', async () => {
  const s = await register('sockuser')
  const good = await connect(s.token)
  assert.equal(good.error, undefined)
  const ack = await good.socket.timeout(2000).emitWithAck('no:such', {})
  assert.deepEqual(ack, { ok: false, error: 'Неизвестный запрос' })
  good.socket.close()
  for (const t of ['forged', null]) {
    const bad = await connect(t)
    assert.ok(bad.error && bad.error.length > 0)
    bad.socket.close()
  }
})

test('logout drops that session\'s channel from the server side', async () => {
  const s = await register('dropuser')
  const c = await connect(s.token)
  const reason = new Promise((r) => c.socket.on('disconnect', r))
  await call('POST', '/auth/logout', undefined, s.token)
  assert.equal(await reason, 'io server disconnect')
  c.socket.close()
})
