import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { mount, type VueWrapper } from '@vue/test-utils'
import { nextTick } from 'vue'
import { createPinia, setActivePinia, type Pinia } from 'pinia'
import AchievementCard from '@/components/AchievementCard.vue'
import AchievementToast from '@/components/AchievementToast.vue'
import { useAchievementsStore } from '@/stores/achievements'
import { usePagesStore } from '@/stores/pages'
import type { Achievement } from '@/lib/achievements'

let pinia: Pinia
let wrapper: VueWrapper<any> | null = null
beforeEach(() => {
  pinia = createPinia()
  setActivePinia(pinia)
})
afterEach(() => {
  wrapper?.unmount()
  wrapper = null
  document.body.innerHTML = ''
})

const ach = (over: Partial<Achievement>): Achievement => ({
  id: 'voice-hours', kind: 'tiered', title: 'В эфире', description: 'Провести время в голосовых каналах', tier: 1, tiers: [3600, 36000], progress: 7200, unlockedAt: new Date(2026, 2, 5, 12).toISOString(), ...over,
})
const card = (a: Achievement, self: boolean) => (wrapper = mount(AchievementCard, { props: { achievement: a, self } }))
const text = (w: VueWrapper<any>, sel: string) => (w.find(sel).exists() ? w.get(sel).text().replace(/\u00a0/g, ' ') : null)
const filled = (w: VueWrapper<any>) => w.findAll('.stars svg').map((s) => s.classes().includes('filled'))

describe('achievement card', () => {
  it.each<[string, Partial<Achievement>, boolean, string | null, string | null]>([
    ['own voice time at 2 h of 10 h', {}, true, '2 ч из 10 ч', '20%'],
    ['own voice time at 1 h 30 m', { progress: 5400 }, true, '1 ч 30 м из 10 ч', '15%'],
    ['own voice time past the last threshold', { progress: 40000, tier: 2 }, true, 'максимум', '100%'],
    ['own counter in Russian grouping', { id: 'messages', progress: 12345, tiers: [10, 100, 100000], tier: 2 }, true, '12 345 из 100 000', '12%'],
    ['someone else’s card', {}, false, null, null],
  ])('%s', (_name, over, self, label, width) => {
    const w = card(ach(over), self)
    expect(text(w, '.label')).toBe(label)
    expect(w.find('.fill').exists() ? (w.get('.fill').element as HTMLElement).style.width : null).toBe(width)
  })

  it('stars per threshold, filled up to the tier and dimmed while nothing is unlocked; classes follow the state', () => {
    let w = card(ach({ tiers: [10, 50, 100], tier: 2, progress: 60 }), true)
    expect(filled(w)).toEqual([true, true, false])
    expect(w.classes()).toEqual(expect.arrayContaining(['card', 'unlocked']))
    expect(w.get('.stars').classes()).not.toContain('dim')
    w.unmount()
    w = card(ach({ tiers: [10, 50, 100], tier: 0, progress: 3 }), true)
    expect(filled(w)).toEqual([false, false, false])
    expect(w.get('.stars').classes()).toContain('dim')
    expect(w.classes()).not.toContain('unlocked')
  })

  it('a secret not yet unlocked reads "???" and "Секретное достижение"; an own single one shows its date, someone else’s does not', () => {
    let w = card(ach({ id: 'x', kind: 'single', title: null, description: null, tier: 0, tiers: null, progress: null, unlockedAt: null }), true)
    expect([w.get('.title').text(), w.get('.desc').text()]).toEqual(['???', 'Секретное достижение'])
    expect(w.classes()).toContain('mystery')
    expect(w.find('.stars').exists()).toBe(false)
    w.unmount()
    const single = ach({ id: 'first-message', kind: 'single', tiers: null, progress: null })
    w = card(single, true)
    expect(text(w, '.label')).toBe('5 мар. 2026 г.')
    w.unmount()
    w = card(single, false)
    expect(w.find('.label').exists()).toBe(false)
  })
})

describe('achievement toast', () => {
  function show(entry: any) {
    const store = useAchievementsStore()
    store.current = entry
    wrapper = mount(AchievementToast, { global: { plugins: [pinia] }, attachTo: document.body })
    return { store, pages: usePagesStore(), w: wrapper }
  }

  it('an unlock from tier 1 to 3: kicker, title, description, three stars of which the second and third fly in 0 and 240 ms', () => {
    const { w } = show({ id: 1, kind: 'achievement', previousTier: 1, achievement: { achievementId: 'messages', title: 'Собеседник', tier: 3, kind: 'tiered', tiers: [10, 50, 100], description: 'Отправлять сообщения' } })
    const toast = w.get('[role="status"]')
    expect(toast.attributes('aria-live')).toBe('polite')
    expect(w.get('.kicker').text()).toBe('Достижение получено')
    expect(w.get('.title').text()).toBe('Собеседник')
    expect(w.get('.desc').text()).toBe('Отправлять сообщения')
    const stars = w.findAll('.stars svg')
    expect(stars.map((s) => [s.classes().includes('filled'), s.classes().includes('fly'), (s.element as SVGElement).style.animationDelay])).toEqual([
      [true, false, ''], [true, true, '0ms'], [true, true, '240ms'],
    ])
  })

  it('a collapsed toast counts the unlocks; the close button hides without opening the profile; a click opens it', async () => {
    const { store, pages, w } = show({ id: 7, kind: 'collapsed', count: 5 })
    expect(w.get('.title').text()).toBe('Открыто достижений: 5')
    expect(w.get('.desc').text()).toBe('Смотреть в профиле')
    expect(w.get('.award').classes()).toContain('dim')
    await w.get('button[title="Скрыть"]').trigger('click')
    expect([store.current, pages.profileFor]).toEqual([null, null])
    store.current = { id: 8, kind: 'collapsed', count: 6 }
    await nextTick()
    await w.get('[role="status"]').trigger('click')
    expect([store.current, pages.profileFor]).toEqual([null, 'me'])
  })
})
