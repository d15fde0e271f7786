import { describe, expect, it } from 'vitest'
import {
  AUDIT_ACTIONS, auditDetail, auditIcon, auditSentence, auditTime, automodFields, automodPatch, duplicateLabel, editRoleForm,
  maxRolePosition, memberCountText, mentionLabel, newRoleForm, PERMISSION_TOGGLES, roleSaveBody, spamLabel, toggleBit,
} from '../../src/lib/admin'
import { serverInitials } from '../../src/lib/initials'
import type { AuditEntry, Role } from '../../src/lib/types'

const role = (kind: Role['kind'], position: number, extra: Partial<Role> = {}): Role =>
  ({ id: `r-${kind}-${position}`, name: kind, color: null, kind, permissions: 0, position, ...extra })
const user = (id: string, displayName: string | null = null) => ({ id, username: id, displayName } as any)
const entry = (action: string, meta: Record<string, unknown> = {}, targetUser: any = null): AuditEntry =>
  ({ id: 'e', action, actor: user('boss'), targetUser, meta, createdAt: '2026-01-01T00:00:00Z' })
const nameOf = (id: string, fallback?: string | null) => fallback || id

describe('member count line', () => {
  it.each([
    [1, '1 участник. '], [21, '21 участник. '], [101, '101 участник. '],
    [11, '11 участников. '], [2, '2 участников. '], [5, '5 участников. '], [111, '111 участников. '],
    [undefined, '0 участников. '],
  ])('%s', (n, text) => expect(memberCountText(n as number | undefined)).toBe(text))
})

describe('server tile initials', () => {
  it('takes the first letters of the first two pieces', () => {
    expect(serverInitials('my-cool_server')).toBe('MC')
    expect(serverInitials('qox')).toBe('Q')
  })
})

describe('role form', () => {
  it('a new role starts one below the own position; own position 0 allows only 0; no own role counts as 1', () => {
    expect(newRoleForm(role('ADMIN', 50)).position).toBe(49)
    expect(maxRolePosition(role('CUSTOM', 0))).toBe(0)
    expect(newRoleForm(role('CUSTOM', 0)).position).toBe(0)
    expect(maxRolePosition(null)).toBe(0)
  })

  it('toggles flip one bit in the table order', () => {
    expect(PERMISSION_TOGGLES.map((t) => t.bit)).toEqual([1, 2, 4, 8, 16, 32, 64, 128])
    expect(PERMISSION_TOGGLES[0].label).toBe('Управлять сервером')
    expect(toggleBit(toggleBit(0, 4), 16)).toBe(20)
    expect(toggleBit(20, 4)).toBe(16)
  })

  it.each([
    ['create', newRoleForm(role('ADMIN', 50)), { name: '  Модератор ', color: '#112233' }, { name: 'Модератор', color: '#112233', permissions: 0, position: 49 }],
    ['edit CUSTOM sends position', editRoleForm(role('CUSTOM', 7, { name: 'x', permissions: 2 })), { position: 3 }, { name: 'x', color: null, permissions: 2, position: 3 }],
    ['edit ADMIN omits position', editRoleForm(role('ADMIN', 50, { name: 'a' })), { position: 3 }, { name: 'a', color: null, permissions: 0 }],
    ['edit MEMBER omits position', editRoleForm(role('MEMBER', 0, { name: 'm' })), {}, { name: 'm', color: null, permissions: 0 }],
    ['blank name saves nothing', newRoleForm(role('OWNER', 100)), { name: '   ' }, null],
  ])('%s', (_what, form, change, body) => {
    expect(roleSaveBody({ ...form, ...change })).toEqual(body)
  })

  it('only CUSTOM roles keep an editable position', () => {
    expect(['OWNER', 'ADMIN', 'MEMBER', 'CUSTOM'].map((k) => editRoleForm(role(k as Role['kind'], 1)).positionLocked)).toEqual([true, true, true, false])
  })
})

describe('automoderation form', () => {
  const base = { words: 'казино\n\n  заработок  ', blockLinks: true, spamMessages: 0, spamSeconds: 15, duplicateLimit: 2, mentionLimit: 0 }
  it('sends trimmed non-empty words and no window while antiflood is off', () => {
    const p = automodPatch(base)
    expect(p).toEqual({ blockedWords: ['казино', 'заработок'], blockLinks: true, spamMessages: 0, duplicateLimit: 2, mentionLimit: 0 })
    expect('spamSeconds' in p).toBe(false)
    expect(automodPatch({ ...base, spamMessages: 5 }).spamSeconds).toBe(15)
  })
  it('fills the fields from stored settings', () => {
    expect(automodFields({ blockedWords: ['a', 'b'], blockLinks: false, spamMessages: 3, spamSeconds: 9, duplicateLimit: 0, mentionLimit: 4 }).words).toBe('a\nb')
  })
  it.each([
    [spamLabel(0, 10), 'Антифлуд: выключено'],
    [spamLabel(5, 10), 'Антифлуд: 5 сообщений за 10 с'],
    [duplicateLabel(0), 'Повторы: выключено'],
    [duplicateLabel(3), 'Повторы: блокировать с 3-го повтора'],
    [mentionLabel(0), 'Упоминания: выключено'],
    [mentionLabel(4), 'Упоминания: не больше 4 в сообщении'],
  ])('%s', (got, want) => expect(got).toBe(want))
})

describe('moderation log texts', () => {
  const target = user('t1', 'Таня')
  it.each([
    [entry('member_role', { roleFrom: 'Участник', roleTo: 'Модератор' }, target), 'сменил роль: Таня', 'Участник → Модератор'],
    [entry('member_role', { roleFrom: 'Участник' }), 'сменил роль', null],
    [entry('role_create', { name: 'Гости' }), 'создал роль «Гости»', null],
    [entry('role_update', { name: 'old', newName: 'new' }), 'изменил роль «new»', null],
    [entry('role_update', { name: 'old' }), 'изменил роль «old»', null],
    [entry('role_delete', { name: 7 }), 'удалил роль «»', null],
    [entry('member_kick', {}, target), 'исключил: Таня', null],
    [entry('member_ban', { reason: 'спам' }, target), 'забанил: Таня', 'Причина: спам'],
    [entry('member_ban', { reason: null }, target), 'забанил: Таня', null],
    [entry('member_unban', {}, target), 'разбанил: Таня', null],
    [entry('message_delete', { name: 'общий' }, target), 'удалил сообщение Таня в «общий»', null],
    [entry('message_delete', {}, target), 'удалил сообщение Таня в «канале»', null],
    [entry('message_delete', { name: 'общий' }), 'удалил сообщение', null],
    [entry('channel_create', { name: 'лобби', type: 'VOICE' }), 'создал канал «лобби» (голосовой)', null],
    [entry('channel_create', { name: 'чат', type: 'TEXT' }), 'создал канал «чат»', null],
    [entry('channel_update', { oldName: 'a', newName: 'b', slowmodeSec: { from: 0, to: 30 }, position: { from: 1, to: 2 } }), 'изменил канал «b»', '«a» → «b» · слоумод 0 с → 30 с · позиция 1 → 2'],
    [entry('channel_update', { oldName: 'a', slowmodeSec: { from: 0, to: '30' } }), 'изменил канал «a»', null],
    [entry('channel_delete', { name: 'x' }), 'удалил канал «x»', null],
    [entry('server_update', { oldName: 'A', newName: 'B', newIconEmoji: '🔥', oldAccentColor: '#112233' }), 'обновил сервер', '«A» → «B», иконка: — → 🔥, цвет: #112233 → по умолчанию'],
    [entry('server_update', {}), 'обновил сервер', null],
    [entry('join_key_reset'), 'сменил ключ доступа', null],
    [entry('automod_block', { rule: 'link', phase: 'edit' }, target), 'Таня: отклонено правилом «ссылки» (в правке)', null],
    [entry('automod_block', { rule: 'weird', name: 'общий', preview: 'купи' }), 'отклонено правилом «автомодерации»', 'в «общий» · купи'],
    [entry('automod_block', { rule: 'spam' }, user('boss')), 'отклонено правилом «антифлуд»', null],
    [entry('automod_update', { changes: { blockLinks: { from: true, to: false }, blockedWords: { from: 3, to: 5 }, spamSeconds: null } }), 'изменил настройки автомодерации', 'ссылки: вкл → выкл · стоп-слова: 3 → 5 шт.'],
    [entry('automod_update', { changes: { mentionLimit: { from: 0, to: 4 }, odd: { from: 1, to: 2 } } }), 'изменил настройки автомодерации', 'упоминания: 0 → 4 · odd: 1 → 2'],
    [entry('something_new'), 'something_new', null],
  ])('%#: %s', (e, sentence, detail) => {
    expect(auditSentence(e, nameOf)).toBe(sentence)
    expect(auditDetail(e)).toBe(detail)
  })

  it('an unknown action gets the hash icon; every chip has its own action', () => {
    expect(auditIcon('something_new')).toBe('hash')
    expect(auditIcon('member_ban')).toBe('ban')
    expect(new Set(AUDIT_ACTIONS.map((a) => a.action)).size).toBe(15)
  })

  it('times: hours and minutes today, day and short month otherwise; the tooltip carries the date', () => {
    const now = new Date(2026, 4, 20, 18, 0)
    expect(auditTime(new Date(2026, 4, 20, 9, 5).toISOString(), now).text).toBe('09:05')
    const older = auditTime(new Date(2026, 2, 3, 7, 4).toISOString(), now)
    expect(older.text).toMatch(/^3 мар\.?, 07:04$/)
    expect(older.title).toContain('2026')
  })
})
