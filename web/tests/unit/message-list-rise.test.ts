import { afterEach, describe, expect, it } from 'vitest'
import { mount, type VueWrapper } from '@vue/test-utils'
import { nextTick } from 'vue'
import { createPinia, setActivePinia } from 'pinia'
import { socket } from '@/lib/realtime'
import MessageList from '@/components/MessageList.vue'
import { useMessagesStore } from '@/stores/messages'
import { useAuthStore } from '@/stores/auth'

// Real store and component; messages come in through the store's bound socket listeners (no chat
// server takes part), and the store's loading flag is set the way a page load sets it.
const fire = (event: string, payload: unknown) => (socket.listeners(event) as ((p: unknown) => void)[]).forEach((l) => l(payload))
const msg = (id: string, sec: number) => ({
  id, channelId: 'c1', author: { id: 'u2', username: 'anna', displayName: 'Анна', avatarUrl: null }, content: `text ${id}`,
  createdAt: new Date(Date.UTC(2026, 0, 1, 12, 0, sec)).toISOString(), updatedAt: new Date(Date.UTC(2026, 0, 1, 12, 0, sec)).toISOString(),
  replyTo: null, attachments: [], reactions: [], mentions: [], pinned: false, pinnedAt: null,
})
const flush = async () => {
  for (let i = 0; i < 4; i++) await nextTick()
}

let wrapper: VueWrapper<any> | null = null
afterEach(() => {
  wrapper?.unmount()
  wrapper = null
})

describe('MessageList entry animation', () => {
  it('only rows that arrive while it is on fade in; a finished page load does not replay it on the rows already shown', async () => {
    const pinia = createPinia()
    setActivePinia(pinia)
    const m = useMessagesStore()
    m.connect()
    socket.disconnect()
    m.currentChannelId = 'c1'
    useAuthStore().user = { id: 'me', username: 'me' } as any
    wrapper = mount(MessageList, { global: { plugins: [pinia] } })
    const rising = () => wrapper!.findAll('.msg').filter((r) => r.classes('rise')).map((r) => r.attributes('data-msg-id'))

    // first page
    m.loading = true
    for (const [id, s] of [['a', 10], ['b', 20]] as const) fire('message:new', msg(id, s))
    await flush()
    m.loading = false
    await flush()
    expect(wrapper.findAll('.msg').length).toBe(2)
    expect(rising()).toEqual([])

    // a live message while the animation is on
    fire('message:new', msg('c', 30))
    await flush()
    expect(rising()).toEqual(['c'])

    // an older page: the animation goes off while it loads and back on afterwards
    m.loading = true
    for (const [id, s] of [['o1', 1], ['o2', 2]] as const) fire('message:new', msg(id, s))
    await flush()
    m.loading = false
    await flush()
    expect(wrapper.findAll('.msg').map((r) => r.attributes('data-msg-id'))).toEqual(['o1', 'o2', 'a', 'b', 'c'])
    expect(rising()).toEqual(['c'])
  })
})
