// MemberList with the real stores: REST is stubbed at fetch and the browser's confirm/prompt
// dialogs are stubbed (mocked boundaries); everything else is the real component and stores.
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest'
import { mount, type VueWrapper } from '@vue/test-utils'
import { nextTick } from 'vue'
import { createPinia, setActivePinia } from 'pinia'
import { useServersStore } from '../../src/stores/servers'
import { usePresenceStore } from '../../src/stores/presence'
import { useAuthStore } from '../../src/stores/auth'
import { useVoiceStore } from '../../src/stores/voice'
import { colorFor } from '../../src/lib/palette'

let MemberList: any
beforeAll(async () => {
  MemberList = (await import('../../src/components/MemberList.vue')).default
}, 120_000)

const ALL = 4 | 8 | 16
const role = (id: string, kind: string, position: number, permissions = 0, color: string | null = null, name = id) => ({ id, name, color, kind, permissions, position })
const OWNER = role('owner', 'OWNER', 100, ALL, null, 'Владелец')
const ADMIN = role('admin', 'ADMIN', 50, ALL, null, 'Админ')
const MOD = role('mod', 'CUSTOM', 20, 0, '#3f7a6a', 'Модератор')
const PLAIN = role('plain', 'CUSTOM', 10, 0, null, 'Без цвета')
const MEMBER = role('member', 'MEMBER', 0, 0, null, 'Участник')
const user = (id: string, extra: Record<string, unknown> = {}) => ({ id, username: id, displayName: null, avatarUrl: null, accentColor: null, ...extra })
const member = (id: string, r: any, extra: Record<string, unknown> = {}) => ({ userId: id, role: r, user: user(id, extra) })

type Call = { method: string; path: string; body: any }
let calls: Call[] = []
let wrapper: VueWrapper<any> | null = null

beforeEach(() => {
  setActivePinia(createPinia())
  calls = []
  vi.stubGlobal('fetch', vi.fn(async (url: string, init?: RequestInit) => {
    const path = url.replace(/^https?:\/\/[^/]+/, '')
    calls.push({ method: init?.method ?? 'GET', path, body: init?.body ? JSON.parse(String(init.body)) : null })
    const s = useServersStore()
    const body = path.endsWith('/members') ? { members: s.members } : path.endsWith('/bans') && (init?.method ?? 'GET') === 'GET' ? { bans: s.bans } : { member: { role: MEMBER } }
    return new Response(JSON.stringify(body), { status: 200 })
  }))
})
afterEach(() => {
  wrapper?.unmount()
  wrapper = null
  vi.unstubAllGlobals()
})

async function setup(myRole: any, members: any[], opts: { online?: string[]; bans?: any[]; voice?: string[] } = {}) {
  const auth = useAuthStore()
  auth.user = user('me') as any
  const s = useServersStore()
  s.servers = [{ id: 's1', name: 's1', iconEmoji: null, accentColor: null, channels: [], myRole, hasJoinKey: false, _count: { members: members.length } } as any]
  s.activeServerId = 's1'
  s.members = members as any
  s.roles = [OWNER, ADMIN, MOD, PLAIN, MEMBER] as any
  s.bans = (opts.bans ?? []) as any
  usePresenceStore().applyStatuses(Object.fromEntries((opts.online ?? []).map((id) => [id, 'online'])) as any)
  if (opts.voice) (useVoiceStore() as any).byChannel = new Map([['v1', opts.voice.map((id) => ({ userId: id }))]])
  wrapper = mount(MemberList, { attachTo: document.body })
  await new Promise((r) => setTimeout(r, 0))
  await nextTick()
  return wrapper
}
const row = (w: VueWrapper<any>, i: number) => w.findAll('.m-row')[i]
const titles = (r: ReturnType<typeof row>) => r.findAll('.m-act').map((b) => b.attributes('title'))

describe('MemberList rows', () => {
  it('header counts online members; rows carry state, colour, glow key and tooltip', async () => {
    const w = await setup(MEMBER, [member('me', MEMBER), member('ann', MOD, { accentColor: '#e8a33d' }), member('bob', OWNER)], { online: ['me', 'ann'], voice: ['ann'] })
    expect(calls.some((c) => c.path === '/servers/s1/members')).toBe(true)
    expect(w.find('.m-head').text()).toBe('Участники — 2 / 3')
    const ann = row(w, 1)
    expect(ann.classes()).toEqual(expect.arrayContaining(['voice']))
    expect(ann.classes()).not.toContain('offline')
    expect(ann.attributes('data-glow')).toBe('m:ann')
    expect(ann.attributes('style')).toContain(`--ava: ${colorFor('ann', '#e8a33d')}`)
    expect(ann.attributes('title')).toBe('ann — Модератор, в сети')
    const bob = row(w, 2)
    expect(bob.classes()).toContain('offline')
    expect(bob.attributes('data-glow')).toBeUndefined()
    expect(bob.attributes('title')).toBe('bob — Владелец, не в сети')
  })

  it.each([
    { kind: 'OWNER', r: OWNER, badge: 'svg', name: 'var(--role-owner)' },
    { kind: 'ADMIN', r: ADMIN, badge: 'svg', name: 'var(--role-admin)' },
    { kind: 'CUSTOM with colour', r: MOD, badge: 'Модератор', name: '#3f7a6a' },
    { kind: 'CUSTOM without colour', r: PLAIN, badge: 'Без цвета', name: null },
    { kind: 'MEMBER', r: MEMBER, badge: '', name: null },
  ])('role $kind: badge and name colour', async ({ r, badge, name }) => {
    const w = await setup(MEMBER, [member('x', r)])
    const b = row(w, 0).find('.m-badge')
    if (badge === 'svg') expect(b.find('svg').exists()).toBe(true)
    else expect(b.text()).toBe(badge)
    if (badge === '') expect(b.element.children.length).toBe(0)
    const style = row(w, 0).find('.m-label').attributes('style') ?? ''
    if (name) expect(style.replace(/\s/g, '')).toContain(`color:${name}`)
    else expect(style).not.toContain('color')
  })

  it.each([
    { name: 'admin over a member sees all three', own: ADMIN, target: MEMBER, want: ['Изменить роль', 'Забанить', 'Исключить с сервера'] },
    { name: 'same position offers nothing', own: ADMIN, target: ADMIN, want: null },
    { name: 'higher member role offers nothing', own: MOD, target: ADMIN, want: null },
    { name: 'ban right alone gives the ban button alone', own: role('b', 'CUSTOM', 30, 16), target: MEMBER, want: ['Забанить'] },
    { name: 'no rights, higher role: no group', own: role('n', 'CUSTOM', 30, 0), target: MEMBER, want: null },
  ])('$name', async ({ own, target, want }) => {
    const w = await setup(own, [member('x', target)])
    const r = row(w, 0)
    if (want === null) expect(r.find('.m-actions').exists()).toBe(false)
    else expect(titles(r)).toEqual(want)
  })

  it('the own row never offers actions', async () => {
    const w = await setup(OWNER, [member('me', OWNER)])
    expect(row(w, 0).find('.m-actions').exists()).toBe(false)
  })
})

describe('MemberList moderation (stubbed dialogs)', () => {
  it.each([
    { name: 'refused confirm does not ban', confirm: false, prompt: 'x', body: undefined },
    { name: 'cancelled reason prompt does not ban', confirm: true, prompt: null, body: undefined },
    { name: 'empty reason bans without a reason', confirm: true, prompt: '   ', body: {} },
    { name: 'the reason is trimmed', confirm: true, prompt: '  спам ', body: { reason: 'спам' } },
  ])('$name', async ({ confirm, prompt, body }) => {
    const asked: string[] = []
    vi.stubGlobal('confirm', (t: string) => (asked.push(t), confirm))
    vi.stubGlobal('prompt', (t: string) => (asked.push(t), prompt))
    const w = await setup(ADMIN, [member('x', MEMBER, { displayName: 'Икс' })])
    await row(w, 0).find('[title="Забанить"]').trigger('click')
    await new Promise((r) => setTimeout(r, 0))
    expect(asked[0]).toBe('Забанить Икс? Вернуться на сервер он больше не сможет.')
    if (confirm) expect(asked[1]).toBe('Причина бана Икс (необязательно):')
    const sent = calls.find((c) => c.method === 'POST' && c.path === '/servers/s1/bans/x')
    if (body === undefined) expect(sent).toBeUndefined()
    else expect(sent?.body).toEqual(body)
  })

  it('a refused ban (rights gone meanwhile) is told in the member list and nowhere else', async () => {
    vi.stubGlobal('confirm', () => true)
    vi.stubGlobal('prompt', () => '')
    const w = await setup(ADMIN, [member('x', MEMBER, { displayName: 'Икс' })])
    vi.stubGlobal('fetch', vi.fn(async () => new Response(JSON.stringify({ error: 'Недостаточно прав' }), { status: 403 })))
    await row(w, 0).find('[title="Забанить"]').trigger('click')
    for (let i = 0; i < 5; i++) await new Promise((r) => setTimeout(r, 0))
    expect(w.get('.m-refusal').text()).toBe('Недостаточно прав')
    const s = useServersStore()
    expect(s.error).toBeNull()
    expect(s.members.map((m) => m.userId)).toEqual(['x'])
    await w.get('.m-refusal button').trigger('click')
    expect(w.find('.m-refusal').exists()).toBe(false)
  })

  it('kick asks and then removes the member', async () => {
    const asked: string[] = []
    vi.stubGlobal('confirm', (t: string) => (asked.push(t), true))
    const w = await setup(ADMIN, [member('x', MEMBER)])
    await row(w, 0).find('[title="Исключить с сервера"]').trigger('click')
    await new Promise((r) => setTimeout(r, 0))
    expect(asked).toEqual(['Исключить x с сервера?'])
    expect(calls.some((c) => c.method === 'DELETE' && c.path === '/servers/s1/members/x')).toBe(true)
  })

  it('role menu offers roles below the own one, current marked; the current one does nothing', async () => {
    const asked: string[] = []
    vi.stubGlobal('confirm', (t: string) => (asked.push(t), true))
    const w = await setup(ADMIN, [member('x', PLAIN)])
    await row(w, 0).find('[title="Изменить роль"]').trigger('click')
    const chips = w.findAll('.m-menu .chip')
    expect(chips.map((c) => c.text())).toEqual(['Модератор', 'Без цвета', 'Участник'])
    expect(chips.map((c) => c.classes().includes('current'))).toEqual([false, true, false])
    await chips[1].trigger('click')
    expect(asked).toEqual([])
    await chips[0].trigger('click')
    await new Promise((r) => setTimeout(r, 0))
    expect(asked).toEqual(['Назначить x роль «Модератор»?'])
    expect(w.find('.m-menu').exists()).toBe(false)
    expect(calls.find((c) => c.method === 'PATCH')).toMatchObject({ path: '/servers/s1/members/x', body: { roleId: 'mod' } })
  })

  it('no role below the own one shows the empty text', async () => {
    const w = await setup(role('low', 'CUSTOM', 1, 4), [member('x', MEMBER)])
    // only roles at or above the own one exist
    useServersStore().roles = [OWNER, ADMIN] as any
    await row(w, 0).find('[title="Изменить роль"]').trigger('click')
    expect(w.find('.m-menu').text()).toBe('Ролей ниже вашей нет')
  })

  it('bans section lists reasons and unbans after consent', async () => {
    vi.stubGlobal('confirm', () => true)
    const w = await setup(ADMIN, [], { bans: [{ id: 'b1', user: user('z', { displayName: 'Зед' }), reason: 'флуд' }, { id: 'b2', user: user('y'), reason: null }] })
    expect(w.find('.m-bans .m-head').text()).toBe('Забаненные — 2')
    const bans = w.findAll('.ban')
    expect(bans.map((b) => b.attributes('title'))).toEqual(['флуд', 'Без причины'])
    expect(bans[0].find('small').text()).toBe('флуд')
    expect(bans[1].find('small').exists()).toBe(false)
    await bans[0].find('[title="Разбанить"]').trigger('click')
    expect(calls.some((c) => c.method === 'DELETE' && c.path === '/servers/s1/bans/z')).toBe(true)
  })
})
