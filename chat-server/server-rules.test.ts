import { test } from 'node:test'
import assert from 'node:assert/strict'
import type { Channel } from './context.ts'
import { channelChange, childrenOf, joinKeyFits, keptBlockedWords, blockedWordsFit, newChannelPosition, roleGiftRefusal, serverChange, type Role } from './server-rules.ts'

const role = (kind: Role['kind'], position: number): Role => ({ id: `${kind}${position}`, name: kind, color: null, kind, permissions: 255, position })

test('a role is given only between roles below one\'s own, and the owner\'s never', () => {
  const owner = role('OWNER', 100)
  const admin = role('ADMIN', 50)
  const mod = role('CUSTOM', 10)
  const member = role('MEMBER', 0)
  const cases: [Role, Role, Role, string | null][] = [
    [admin, member, mod, null],
    [admin, mod, member, null],
    [admin, member, admin, 'Недостаточно прав'], // not one's own rank
    [admin, admin, member, 'Недостаточно прав'], // not on an equal
    [mod, member, admin, 'Недостаточно прав'],
    [owner, member, owner, 'Эту роль нельзя назначить'],
    [admin, member, owner, 'Эту роль нельзя назначить'],
    [admin, owner, member, 'Недостаточно прав'], // the owner's role is out of reach before the owner's role is named
  ]
  for (const [mine, from, to, want] of cases) assert.equal(roleGiftRefusal(mine, from, to), want, `${mine.id}: ${from.id} → ${to.id}`)
})

const ch = (id: string, type: Channel['type'], parentId: string | null, position: number): Channel => ({ id, serverId: 's', name: id, type, parentId, position, slowmodeSec: 0 })

test('a new channel goes after its siblings: the categories, or the channels of its category or of the top level', () => {
  const list = [ch('cat', 'CATEGORY', null, 3), ch('a', 'TEXT', null, 0), ch('b', 'VOICE', null, 4), ch('c', 'TEXT', 'cat', 7)]
  assert.equal(newChannelPosition(list, 'CATEGORY', null), 4)
  assert.equal(newChannelPosition(list, 'TEXT', null), 5)
  assert.equal(newChannelPosition(list, 'VOICE', 'cat'), 8)
  assert.equal(newChannelPosition(list, 'TEXT', 'other'), 0)
  assert.equal(newChannelPosition([], 'CATEGORY', null), 0)
  assert.deepEqual(childrenOf(list, list[0]).map((c) => c.id), ['c'])
  assert.deepEqual(childrenOf(list, list[1]), [], 'a text channel holds none')
})

test('a change says in the log only what changed, and leaves the rest as it was', () => {
  const was = { name: 'Клуб', iconEmoji: null, accentColor: '#112233' }
  assert.deepEqual(serverChange(was, { name: ' Клуб ', accentColor: '#112233' }), { next: was, meta: {} })
  assert.deepEqual(serverChange(was, { name: null, iconEmoji: '🎲' }), { next: { ...was, iconEmoji: '🎲' }, meta: { oldIconEmoji: null, newIconEmoji: '🎲' } })
  assert.deepEqual(serverChange(was, { name: 'Клуб\u200B 2', accentColor: null }).meta, { oldName: 'Клуб', newName: 'Клуб 2', oldAccentColor: '#112233', newAccentColor: null })

  const c = ch('общий', 'TEXT', null, 2)
  assert.deepEqual(channelChange(c, {}), { next: c, meta: { oldName: 'общий' } })
  const moved = channelChange(c, { name: 'новости', slowmodeSec: 30, position: 0, parentId: 'cat' })
  assert.deepEqual(moved.next, { ...c, name: 'новости', slowmodeSec: 30, position: 0, parentId: 'cat' })
  assert.deepEqual(moved.meta, { oldName: 'общий', newName: 'новости', slowmodeSec: { from: 0, to: 30 }, position: { from: 2, to: 0 } })
})

test('a join key fits only as it stands; stop words are kept trimmed, in lower case, each once', () => {
  assert.equal(joinKeyFits('abcDEF123', 'abcDEF123'), true)
  for (const key of ['abcdef123', 'abcDEF12', 'abcDEF1234', '']) assert.equal(joinKeyFits('abcDEF123', key), false, key)
  assert.equal(joinKeyFits(null, ''), false, 'a server without a key takes none')
  assert.deepEqual(keptBlockedWords([' Спам ', 'спам', 'РЕКЛАМА']), ['спам', 'реклама'])
  for (const w of [['ok'], [], Array(200).fill('x')]) assert.equal(blockedWordsFit(w), true)
  for (const w of [[' '], ['\u200B'], ['x'.repeat(65)], Array(201).fill('x'), 'спам', [1]]) assert.equal(blockedWordsFit(w), false, JSON.stringify(w).slice(0, 40))
})
