import { test, after } from 'node:test'
import assert from 'node:assert/strict'
import { chatForTests, restCaller, callFrom as callFromAddress } from './test-support.ts'
import { smtpForTests, resetTokenIn } from './test-smtp.ts'
import { startChatServer } from './server.ts'
import { DEFAULT_ABUSE_LIMITS } from './limits.ts'
import { MAIL_FAILED, NO_MAIL, RESET_LINKS_PER_ACCOUNT } from './password-reset.ts'
import { mailFromEnv } from './mail.ts'

// The clock of the limits stands still unless a test moves it.
let clock = Date.parse('2026-01-01T00:00:00Z')
const smtp = await smtpForTests({ user: 'qox', password: 'smtp-secret-of-the-test' })
const t = chatForTests('reset', { now: () => clock, mail: smtp.settings('https://chat.example.org/reset-password') })
after(() => smtp.close())

const callFrom = (address: string, method: string, path: string, body?: unknown) => callFromAddress(t.srv.origin, address, method, path, body)
const emailOf = (u: { user: { username: string } }) => `${u.user.username}@x.test`

test('a reset letter goes through the SMTP server to the address; its link sets a new password once', async () => {
  const alice = await t.user()
  const asked = await t.call('POST', '/auth/forgot-password', { email: emailOf(alice).toUpperCase() })
  assert.equal(asked.status, 200)
  assert.equal(asked.body.message, 'Если адрес зарегистрирован, мы отправили письмо со ссылкой')
  const letter = await smtp.next(emailOf(alice))
  assert.deepEqual(letter.to, [emailOf(alice)])
  assert.equal(letter.from, 'noreply@qox.test')
  assert.equal(letter.user, 'qox', 'the chat server signed in to the SMTP server')
  assert.equal(letter.subject, 'Сброс пароля в Qox')
  assert.match(letter.text, new RegExp(`Здравствуйте, ${alice.user.username}!`))
  // the link opens the web client's reset page, which reads the token from the query
  const link = new URL(letter.text.match(/https?:\/\/\S+/)![0])
  assert.equal(link.origin + link.pathname, 'https://chat.example.org/reset-password')
  const token = link.searchParams.get('token')!
  assert.ok(token.length >= 32)
  const done = await t.call('POST', '/auth/reset-password', { token, newPassword: 'новый-пароль-1' })
  assert.equal(done.status, 200, JSON.stringify(done.body))
  assert.equal((await t.call('POST', '/auth/login', { login: alice.user.username, password: 'новый-пароль-1' })).status, 200)
  assert.equal((await t.call('POST', '/auth/login', { login: alice.user.username, password: 'password1' })).status, 401)
  assert.equal((await t.call('GET', '/auth/me', undefined, alice.token)).status, 401, 'the sessions before the reset end')
  assert.equal((await t.call('POST', '/auth/reset-password', { token, newPassword: 'ещё-пароль-2' })).status, 400)
  // an unknown address gets the same answer and no letter
  const before = smtp.letters.length
  const unknown = await t.call('POST', '/auth/forgot-password', { email: 'nobody-here@x.test' })
  assert.deepEqual(unknown.body, asked.body)
  assert.equal(smtp.letters.length, before)
})

test('the route is limited per address and per email, with Retry-After; the links of one account are bounded', async () => {
  clock += 24 * 3600_000
  const L = DEFAULT_ABUSE_LIMITS
  // one address asking for many emails
  for (let i = 0; i < L.resetPerAddress.burst; i++) assert.equal((await callFrom('127.0.0.20', 'POST', '/auth/forgot-password', { email: `anyone${i}@x.test` })).status, 200)
  const held = await callFrom('127.0.0.20', 'POST', '/auth/forgot-password', { email: 'anyone-else@x.test' })
  assert.equal(held.status, 429)
  assert.equal(held.headers['retry-after'], String(60 / L.resetPerAddress.perMinute))
  assert.equal(held.body.error, `Слишком много запросов на сброс пароля. Попробуйте через ${60 / L.resetPerAddress.perMinute / 60} мин`)
  // many addresses asking for one email
  const bob = await t.user()
  for (let i = 0; i < L.resetPerEmail.burst; i++) assert.equal((await callFrom(`127.0.0.${30 + i}`, 'POST', '/auth/forgot-password', { email: emailOf(bob) })).status, 200)
  assert.equal((await callFrom('127.0.0.40', 'POST', '/auth/forgot-password', { email: emailOf(bob) })).status, 429)
  // asking again and again over the hours: only the last few links live
  const tokens: string[] = []
  for (let i = 0; i < 8; i++) {
    clock += 3600_000
    assert.equal((await callFrom(`127.0.0.${50 + i}`, 'POST', '/auth/forgot-password', { email: emailOf(bob) })).status, 200)
  }
  while (smtp.letters.some((l) => l.to.includes(emailOf(bob)))) {
    const l = await smtp.next(emailOf(bob))
    tokens.push(resetTokenIn(l))
    smtp.letters.splice(smtp.letters.indexOf(l), 1)
  }
  assert.equal(tokens.length, L.resetPerEmail.burst + 8)
  assert.equal([...t.srv.state.resetTokens.values()].filter((e) => e.userId === bob.user.id).length, RESET_LINKS_PER_ACCOUNT)
  assert.equal((await t.call('POST', '/auth/reset-password', { token: tokens[0], newPassword: 'password3' })).status, 400, 'an old link is gone')
  assert.equal((await t.call('POST', '/auth/reset-password', { token: tokens.at(-1), newPassword: 'password3' })).status, 200)
})

test('without a mail server the route says that reset by mail is not set up; a mail server that fails is told as such', async () => {
  // an SMTP server that is gone: the person hears that the letter did not go
  const gone = await smtpForTests()
  const unreachable = gone.settings()
  await gone.close()
  for (const [mail, status, text] of [[null, 503, NO_MAIL], [unreachable, 502, MAIL_FAILED]] as const) {
    const srv = await startChatServer({ mail })
    try {
      const call = restCaller(() => srv.origin)
      const u = (await call('POST', '/auth/register', { username: `mail${status}`, email: `mail${status}@x.test`, password: 'password1', termsAccepted: true })).body
      const r = await call('POST', '/auth/forgot-password', { email: `mail${status}@x.test` })
      assert.equal(r.status, status)
      assert.equal(r.body.error, text)
      assert.equal([...srv.state.resetTokens.values()].some((e) => e.userId === u.user.id), false, 'no link is kept')
    } finally {
      await srv.close()
    }
  }
})

test('mail settings from the environment: all three or none; ports and addresses are checked', () => {
  const base = { QOX_SMTP_HOST: 'smtp.example.org', QOX_MAIL_FROM: 'Qox <noreply@example.org>', QOX_RESET_URL: 'https://chat.example.org/reset-password' }
  assert.equal(mailFromEnv({}), null)
  assert.deepEqual(mailFromEnv({ ...base, QOX_SMTP_USER: 'qox', QOX_SMTP_PASSWORD: 'pw' }),
    { host: 'smtp.example.org', port: 587, secure: false, user: 'qox', password: 'pw', from: 'Qox <noreply@example.org>', resetUrl: 'https://chat.example.org/reset-password' })
  assert.equal(mailFromEnv({ ...base, QOX_SMTP_SECURE: '1' })!.port, 465)
  assert.equal(mailFromEnv({ ...base, QOX_SMTP_PORT: '2525' })!.port, 2525)
  for (const bad of [{ QOX_SMTP_HOST: 'smtp.example.org' }, { ...base, QOX_RESET_URL: 'not an address' }, { ...base, QOX_RESET_URL: 'javascript:alert(1)' }, { ...base, QOX_SMTP_PORT: '70000' }, { ...base, QOX_SMTP_PORT: 'x' }])
    assert.throws(() => mailFromEnv(bad), /^Error: mail: /, JSON.stringify(bad))
})
