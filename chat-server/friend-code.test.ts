import { test } from 'node:test'
import assert from 'node:assert/strict'
import { chatForTests } from './test-support.ts'

const t = chatForTests('fc')
const fullWidth = (s: string) => s.replace(/\d/g, (d) => String.fromCharCode(0xff10 + Number(d)))

test('friend codes typed with another dash or full-width digits are found, by lookup and by request', async () => {
  const a = await t.user()
  const code = (await t.call('GET', '/auth/me', undefined, a.token)).body.user.publicId as string
  const shown = `${code.slice(0, 4)}-${code.slice(4)}`
  const typings = [code, shown, shown.replace('-', '–'), shown.replace('-', '—'), shown.replace('-', '\u2212'), ` ${code.slice(0, 4)} ${code.slice(4)} `, fullWidth(code), fullWidth(shown).replace('-', '－')]
  for (const typed of typings) {
    const b = await t.user()
    const r = await t.call('GET', `/users/lookup?code=${encodeURIComponent(typed)}`, undefined, b.token)
    assert.equal(r.status, 200, JSON.stringify(typed))
    assert.equal(r.body.user.id, a.user.id)
    const req = await t.call('POST', '/friends/requests', { code: typed }, b.token)
    assert.equal(req.status, 200, JSON.stringify(typed))
  }
  // not a code: nine digits, letters
  const c = await t.user()
  for (const typed of [`${code}1`, `${code.slice(0, 7)}x`, '']) assert.equal((await t.call('GET', `/users/lookup?code=${encodeURIComponent(typed)}`, undefined, c.token)).status, 404, typed)
})
