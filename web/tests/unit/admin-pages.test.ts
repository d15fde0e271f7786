import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { mount, type VueWrapper } from '@vue/test-utils'
import { nextTick } from 'vue'
import { createPinia, setActivePinia, type Pinia } from 'pinia'
import ServerProfilePage from '@/components/ServerProfilePage.vue'
import RoleEditor from '@/components/RoleEditor.vue'
import AutomodPanel from '@/components/AutomodPanel.vue'
import AuditLogPanel from '@/components/AuditLogPanel.vue'
import { useServersStore } from '@/stores/servers'
import { usePagesStore } from '@/stores/pages'
import type { Role } from '@/lib/types'

// Real stores and components; REST answered by a fake fetch, window.confirm and the clipboard
// stubbed (mocked boundaries: no chat server, no browser dialog, no system clipboard).
type Call = { method: string; path: string; body: any }
let calls: Call[] = []
let answer: (c: Call) => { status: number; body: unknown } = () => ({ status: 200, body: {} })
let pinia: Pinia
let wrapper: VueWrapper<any> | null = null
let confirm = vi.fn((_text: string) => true)

const role = (kind: Role['kind'], permissions: number, position: number, name: string = kind): Role =>
  ({ id: `r-${name}`, name, color: null, kind, permissions, position })

function fill(myRole: Role, roles: Role[] = []) {
  const s = useServersStore()
  s.servers = [{ id: 's1', name: 'my-cool_server', iconEmoji: null, accentColor: null, hasJoinKey: true, _count: { members: 21 }, myRole, channels: [] }] as any
  s.activeServerId = 's1'
  s.roles = roles
  return s
}
const flush = async () => {
  for (let i = 0; i < 10; i++) await Promise.resolve()
  await nextTick()
}
const mountIt = (c: any) => (wrapper = mount(c, { global: { plugins: [pinia] }, attachTo: document.body }))

beforeEach(() => {
  pinia = createPinia()
  setActivePinia(pinia)
  calls = []
  answer = () => ({ status: 200, body: {} })
  vi.stubGlobal('fetch', vi.fn(async (url: string, init: any) => {
    const c = { method: init?.method ?? 'GET', path: url.replace(/^https?:\/\/[^/]+/, ''), body: init?.body ? JSON.parse(init.body) : null }
    calls.push(c)
    const a = answer(c)
    return new Response(JSON.stringify(a.body), { status: a.status })
  }))
  confirm = vi.fn((_text: string) => true)
  vi.stubGlobal('confirm', confirm)
})
afterEach(() => {
  wrapper?.unmount()
  wrapper = null
  vi.restoreAllMocks()
  vi.unstubAllGlobals()
  document.body.innerHTML = ''
})

describe('server profile page', () => {
  const headings = (w: VueWrapper<any>) => w.findAll('section h2, section h3').map((h) => h.text())

  it.each([
    ['plain member', role('MEMBER', 0, 0), ['my-cool_server', 'Участие']],
    ['roles only', role('CUSTOM', 4, 5), ['my-cool_server', 'Роли', 'Участие']],
    ['log only', role('CUSTOM', 32, 5), ['my-cool_server', 'Журнал модерации', 'Участие']],
    ['owner', role('OWNER', 255, 100), ['my-cool_server', 'Внешний вид', 'Ключ доступа', 'Роли', 'Автомодерация', 'Журнал модерации', 'Удаление']],
  ])('%s sees its sections', (_who, mine, want) => {
    fill(mine)
    usePagesStore().openServerProfile()
    const w = mountIt(ServerProfilePage)
    expect(headings(w)).toEqual(want)
    expect(w.get('.count').text()).toBe('21 участник.')
  })

  it('the tile shows the initials of the first two pieces; a failed save shows the reason until the next save', async () => {
    fill(role('OWNER', 255, 100))
    usePagesStore().openServerProfile()
    const w = mountIt(ServerProfilePage)
    expect(w.get('.tile').text()).toBe('MC')
    answer = (c) => (c.method === 'PATCH' ? { status: 403, body: { error: 'Недостаточно прав' } } : { status: 200, body: {} })
    await w.get('button[aria-label="Цвет #647544"]').trigger('click')
    await flush()
    expect(calls.at(-1)).toEqual({ method: 'PATCH', path: '/servers/s1', body: { accentColor: '#647544' } })
    expect(w.get('.save-error').text()).toBe('Недостаточно прав')
    answer = (c) => ({ status: 200, body: { server: { ...useServersStore().servers[0], iconEmoji: '🔥' } } })
    await w.get('.pick-icon').trigger('click')
    await w.get('.picker .cell').trigger('click')
    await flush()
    expect(Object.keys(calls.at(-1)?.body)).toEqual(['iconEmoji'])
    expect(w.find('.save-error').exists()).toBe(false)
    expect(w.get('.tile').text()).toBe('🔥')
    expect(w.find('.picker').exists()).toBe(false)
    await w.get('.drop-icon').trigger('click')
    expect(calls.at(-1)?.body).toEqual({ iconEmoji: null })
  })

  it('a new join key is shown once, copied, and gone when closed; a refusal asks nothing of the server', async () => {
    fill(role('OWNER', 255, 100))
    usePagesStore().openServerProfile()
    const write = vi.fn(async () => {})
    vi.stubGlobal('navigator', { ...navigator, clipboard: { writeText: write } })
    const w = mountIt(ServerProfilePage)
    confirm.mockReturnValueOnce(false)
    await w.get('.replace-key').trigger('click')
    expect(confirm).toHaveBeenCalledWith('Заменить ключ доступа? Старый перестанет работать сразу.')
    expect(calls).toEqual([])
    answer = () => ({ status: 200, body: { joinKey: 'NEWKEY123' } })
    await w.get('.replace-key').trigger('click')
    await flush()
    expect(w.get('.key').text()).toBe('NEWKEY123')
    await w.get('.key-panel .btn.primary').trigger('click')
    await flush()
    expect(write).toHaveBeenCalledWith('NEWKEY123')
    expect(w.get('.key-panel .btn.primary').text()).toBe('Скопировано')
    await w.findAll('.key-panel .btn')[1].trigger('click')
    expect(w.find('.key-panel').exists()).toBe(false)
  })

  it('deleting the server closes the page even when another server becomes the active one', async () => {
    const s = fill(role('OWNER', 255, 100))
    s.servers = [...s.servers, { ...s.servers[0], id: 's2', name: 'другой', myRole: role('MEMBER', 0, 0) }] as any
    const pages = usePagesStore()
    pages.openServerProfile()
    const w = mountIt(ServerProfilePage)
    answer = () => ({ status: 200, body: { members: [], roles: [] } })
    await w.get('.delete-server').trigger('click')
    expect(confirm).toHaveBeenCalledWith('Удалить сервер «my-cool_server»? Это необратимо.')
    await flush()
    expect(calls[0]).toMatchObject({ method: 'DELETE', path: '/servers/s1' })
    expect(s.activeServerId).toBe('s2')
    expect(pages.serverProfileOpen).toBe(false)
  })

  it('Escape closes the page, but not while a dialog is open; losing the server closes it', async () => {
    const s = fill(role('OWNER', 255, 100))
    const pages = usePagesStore()
    pages.openServerProfile()
    const w = mountIt(ServerProfilePage)
    await w.get('.open-audit').trigger('click')
    document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }))
    await nextTick()
    expect(pages.serverProfileOpen).toBe(true)
    expect(w.find('.audit').exists()).toBe(false)
    document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }))
    expect(pages.serverProfileOpen).toBe(false)
    pages.openServerProfile()
    s.activeServerId = null
    await flush()
    expect(pages.serverProfileOpen).toBe(false)
  })

  it('Escape with the icon picker open closes the picker only; the next one closes the page', async () => {
    fill(role('OWNER', 255, 100))
    const pages = usePagesStore()
    pages.openServerProfile()
    const w = mountIt(ServerProfilePage)
    await w.get('.pick-icon').trigger('click')
    expect(w.find('.picker').exists()).toBe(true)
    document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }))
    await nextTick()
    expect(w.find('.picker').exists()).toBe(false)
    expect(pages.serverProfileOpen).toBe(true)
    document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }))
    expect(pages.serverProfileOpen).toBe(false)
  })
})

describe('role editor', () => {
  const roles = [role('OWNER', 255, 100), role('ADMIN', 255, 50), role('CUSTOM', 2, 50, 'ровня'), role('CUSTOM', 2, 10, 'модер'), role('MEMBER', 0, 0)]
  const rowOf = (w: VueWrapper<any>, name: string) => w.get(`[data-role="${name}"]`)

  it('edit only below one\'s own rank, never the owner; delete only custom roles', () => {
    fill(role('ADMIN', 255, 50), roles)
    const w = mountIt(RoleEditor)
    const buttons = (name: string) => [rowOf(w, name).find('.edit').exists(), rowOf(w, name).find('.delete').exists()]
    expect(buttons('OWNER')).toEqual([false, false])
    expect(buttons('ADMIN')).toEqual([false, false])
    expect(buttons('ровня')).toEqual([false, false])
    expect(buttons('модер')).toEqual([true, true])
    expect(buttons('MEMBER')).toEqual([true, false])
    expect(rowOf(w, 'MEMBER').get('.kind').text()).toBe('базовая')
  })

  it('creates one below the own position; a failure keeps the form; editing the base role sends no position', async () => {
    fill(role('ADMIN', 255, 50), roles)
    const w = mountIt(RoleEditor)
    await w.get('.create-role').trigger('click')
    expect(w.find('.create-role').exists()).toBe(false)
    const pos = w.get('input[name=role-position]')
    expect((pos.element as HTMLInputElement).value).toBe('49')
    expect(pos.attributes('max')).toBe('49')
    await w.get('input[name=role-name]').setValue('  Гости ')
    await w.findAll('.perms input')[1].setValue(true)
    answer = () => ({ status: 422, body: { error: 'Проверьте введённые данные' } })
    await w.get('form').trigger('submit')
    await flush()
    expect(calls.at(-1)).toEqual({ method: 'POST', path: '/servers/s1/roles', body: { name: 'Гости', color: null, permissions: 2, position: 49 } })
    expect(w.find('form').exists()).toBe(true)
    answer = (c) => ({ status: 200, body: { role: { ...role('CUSTOM', 2, 49, 'Гости') } } })
    await w.get('form').trigger('submit')
    await flush()
    expect(w.find('form').exists()).toBe(false)
    await rowOf(w, 'MEMBER').get('.edit').trigger('click')
    expect(w.get('input[name=role-position]').attributes('disabled')).toBeDefined()
    await w.get('form').trigger('submit')
    await flush()
    expect(calls.at(-1)).toEqual({ method: 'PATCH', path: '/servers/s1/roles/r-MEMBER', body: { name: 'MEMBER', color: null, permissions: 0 } })
  })

  it.each<[string, Role]>([
    ['the roles right taken from the own role', role('ADMIN', 255 & ~4, 50)],
    ['demoted to the base role', role('MEMBER', 0, 0)],
  ])('%s while the editor is open: no create button, no form, no edit buttons', async (_n, after) => {
    const s = fill(role('ADMIN', 255, 50), roles)
    const w = mountIt(RoleEditor)
    await w.get('.create-role').trigger('click')
    expect(w.find('form').exists()).toBe(true)
    s.servers[0].myRole = after
    await flush()
    expect(w.find('form').exists()).toBe(false)
    expect(w.find('.create-role').exists()).toBe(false)
    expect(w.findAll('.edit').length + w.findAll('.delete').length).toBe(0)
    expect(w.get('.lost-rights').text()).toBe('Права на управление ролями у вас больше нет')
  })

  it('a role name of only invisible characters is refused with that reason, unsent', async () => {
    fill(role('ADMIN', 255, 50), roles)
    const w = mountIt(RoleEditor)
    await w.get('.create-role').trigger('click')
    await w.get('input[name=role-name]').setValue('\u2800\u200B')
    await w.get('form').trigger('submit')
    await flush()
    expect(calls.filter((c) => c.method === 'POST')).toEqual([])
    expect(w.get('.error-line').text()).toBe('В названии нет видимых знаков: одни пробелы и невидимые символы')
  })

  it('an edited role that comes to outrank one closes its form', async () => {
    const s = fill(role('ADMIN', 255, 50), roles)
    const w = mountIt(RoleEditor)
    await rowOf(w, 'модер').get('.edit').trigger('click')
    expect(w.find('form').exists()).toBe(true)
    s.roles = s.roles.map((r) => (r.name === 'модер' ? { ...r, position: 60 } : r))
    await flush()
    expect(w.find('form').exists()).toBe(false)
    expect(w.find('.create-role').exists()).toBe(true)
  })

  it('own position 0 allows roles only at position 0', async () => {
    fill(role('CUSTOM', 4, 0, 'младший'), roles)
    const w = mountIt(RoleEditor)
    await w.get('.create-role').trigger('click')
    expect(w.get('label.field span').exists()).toBe(true)
    expect(w.findAll('label.field span').map((s) => s.text())).toContain('Позиция (0–0): выше — старше в иерархии')
  })
})

describe('automoderation panel', () => {
  it('asks for the settings when none are loaded; later settings do not overwrite an edited field', async () => {
    const s = fill(role('OWNER', 255, 100))
    const w = mountIt(AutomodPanel)
    expect(calls.map((c) => c.path)).toEqual(['/servers/s1/automod'])
    await w.get('input[name=duplicate-limit]').setValue('3')
    s.automod = { blockedWords: ['a'], blockLinks: true, spamMessages: 5, spamSeconds: 20, duplicateLimit: 0, mentionLimit: 1 }
    await flush()
    expect((w.get('input[name=duplicate-limit]').element as HTMLInputElement).value).toBe('3')
    expect(w.get('.duplicate').text()).toBe('Повторы: блокировать с 3-го повтора')
    expect(w.find('input[name=spam-seconds]').exists()).toBe(false)
  })

  it('fills from the store, saves the trimmed words without the window when antiflood is off, and closes', async () => {
    const s = fill(role('OWNER', 255, 100))
    s.automod = { blockedWords: ['x'], blockLinks: false, spamMessages: 0, spamSeconds: 10, duplicateLimit: 0, mentionLimit: 0 }
    const w = mountIt(AutomodPanel)
    expect((w.get('textarea').element as HTMLTextAreaElement).value).toBe('x')
    expect(w.get('.spam').text()).toBe('Антифлуд: выключено')
    await w.get('textarea').setValue('казино\n\n  заработок ')
    answer = (c) => ({ status: 200, body: { automod: { ...s.automod, ...c.body } } })
    await w.get('.save').trigger('click')
    await flush()
    expect(calls.at(-1)).toEqual({ method: 'PATCH', path: '/servers/s1/automod', body: { blockedWords: ['казино', 'заработок'], blockLinks: false, spamMessages: 0, duplicateLimit: 0, mentionLimit: 0 } })
    expect(w.emitted('close')).toHaveLength(1)
  })
})

describe('moderation log panel', () => {
  it('loads all actions, filters by the chosen chips and pages on with exactly those', async () => {
    fill(role('OWNER', 255, 100))
    answer = () => ({ status: 200, body: { entries: [{ id: 'e1', action: 'member_kick', actor: { id: 'u1', username: 'boss', displayName: 'Босс' }, targetUser: { id: 'u2', username: 'vic', displayName: null }, meta: {}, createdAt: new Date().toISOString() }], nextCursor: '17' } })
    const w = mountIt(AuditLogPanel)
    await flush()
    expect(calls[0].path).toBe('/servers/s1/audit')
    expect(w.get('.entry-row .line').text()).toBe('Босс — исключил: vic')
    expect(w.get('.entry-row time').text()).toMatch(/^\d\d:\d\d$/)
    await w.get('[data-action="member_ban"]').trigger('click')
    expect(w.get('.loading').text()).toBe('Загрузка…')
    await flush()
    expect(w.find('.loading').exists()).toBe(false)
    await w.get('[data-action="role_create"]').trigger('click')
    await flush()
    expect(w.get('[data-action="role_create"]').attributes('aria-pressed')).toBe('true')
    await w.get('.more').trigger('click')
    await flush()
    const last = new URL(calls.at(-1)!.path, 'http://x')
    expect(last.searchParams.get('actions')).toBe('member_ban,role_create')
    expect(last.searchParams.get('before')).toBe('17')
    expect(w.findAll('.entry-row')).toHaveLength(2)
  })

  it('an empty log says so', async () => {
    fill(role('OWNER', 255, 100))
    answer = () => ({ status: 200, body: { entries: [], nextCursor: null } })
    const w = mountIt(AuditLogPanel)
    await flush()
    expect(w.get('.empty-log').text()).toBe('Пусто — действия старших появятся здесь')
    expect(w.find('.more').exists()).toBe(false)
  })
})
