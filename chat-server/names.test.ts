import { test } from 'node:test'
import assert from 'node:assert/strict'
import { chatForTests, ROOMY_LIMITS } from './test-support.ts'

// the names are tried here, one profile change after another
const t = chatForTests('nam', { abuseLimits: { sharedChangesPerAccount: ROOMY_LIMITS.sharedChangesPerAccount } })

// characters that show as nothing: fillers, zero-width and formatting ones, separators
const INVISIBLE = ['\u3164', '\u115F', '\u1160', '\uFFA0', '\u2800', '\u200B', '\u00AD', '\u2060', '\u180E', '\u200D']

test('a display name of invisible characters only is none (the login shows); invisible formatting is stripped from one that has more', async () => {
  const a = await t.user()
  for (const ch of INVISIBLE) {
    await t.call('PATCH', '/users/me', { displayName: 'Видимое' }, a.token)
    const r = await t.call('PATCH', '/users/me', { displayName: ch.repeat(3) }, a.token)
    assert.equal(r.status, 200, JSON.stringify(ch))
    assert.equal(r.body.user.displayName, null, JSON.stringify(ch))
  }
  const r = await t.call('PATCH', '/users/me', { displayName: '\u3164А\u200Bн\uFEFFя\u00AD\u2028' }, a.token)
  assert.equal(r.body.user.displayName, 'Аня')
  // emoji made with a joiner keep it
  const e = await t.call('PATCH', '/users/me', { displayName: 'Семья 👨‍👩‍👧' }, a.token)
  assert.equal(e.body.user.displayName, 'Семья 👨‍👩‍👧')
  // white space only (the byte order mark and the separators count as such) still clears the name, as before
  for (const blank of ['   ', '\uFEFF\uFEFF', '\u2028\u2029']) assert.equal((await t.call('PATCH', '/users/me', { displayName: blank }, a.token)).body.user.displayName, null)
})

test('server and channel names of invisible characters only are refused; file names lose the invisible characters', async () => {
  const a = await t.user()
  assert.equal((await t.call('POST', '/servers', { name: '\u3164\u3164\u3164' }, a.token)).status, 422)
  const s = await t.call('POST', '/servers', { name: 'Ви\u200Bдно' }, a.token)
  assert.equal(s.body.server.name, 'Видно')
  assert.equal((await t.call('POST', `/servers/${s.body.server.id}/channels`, { name: '\u200B\uFEFF', type: 'TEXT' }, a.token)).status, 422)
  const channelId = s.body.server.channels.find((c: any) => c.type === 'TEXT').id
  for (const [given, kept] of [['от\u200Bчёт\uFEFF.p\u00ADdf', 'отчёт.pdf'], ['\u3164\u3164.txt', '.txt'], ['\u2028\u3164', 'file']]) {
    const form = new FormData()
    form.append('file', new Blob(['x']), given)
    const r = await fetch(`${t.srv.origin}/channels/${channelId}/attachments`, { method: 'POST', headers: { Authorization: `Bearer ${a.token}` }, body: form })
    assert.equal(((await r.json()) as any).attachment.filename, kept, JSON.stringify(given))
  }
})

test('a name of only spaces and invisible characters is refused for that reason, not its length', async () => {
  const a = await t.user()
  const s = (await t.call('POST', '/servers', { name: 'Причины' }, a.token)).body.server
  const channelId = s.channels.find((c: any) => c.type === 'TEXT').id
  const role = (await t.call('POST', `/servers/${s.id}/roles`, { name: 'Гость', permissions: 0, position: 1 }, a.token)).body.role
  const routes: [string, string, Record<string, unknown>][] = [
    ['POST', '/servers', {}],
    ['PATCH', `/servers/${s.id}`, {}],
    ['POST', `/servers/${s.id}/channels`, { type: 'TEXT' }],
    ['PATCH', `/channels/${channelId}`, {}],
    ['POST', `/servers/${s.id}/roles`, { permissions: 0, position: 1 }],
    ['PATCH', `/servers/${s.id}/roles/${role.id}`, {}],
  ]
  for (const [method, path, rest] of routes) {
    for (const name of ['\u200B\u2060\u3164', '   ', ' \u3164 \u200B ']) {
      const r = await t.call(method, path, { ...rest, name }, a.token)
      assert.equal(r.status, 422, `${method} ${path} ${JSON.stringify(name)}`)
      assert.deepEqual(r.body.details, [{ message: 'В названии нет видимых знаков: одни пробелы и невидимые символы' }], `${method} ${path} ${JSON.stringify(name)}`)
    }
    // a name that is too long still says so
    const long = await t.call(method, path, { ...rest, name: 'д'.repeat(33) }, a.token)
    assert.equal(long.status, 422)
    assert.match(long.body.details[0].message, /32 символов/, `${method} ${path}`)
  }
})
