// The content column while the realtime channel is down: the message list and the composer under it,
// real stores and components; the socket stays disconnected (no chat server takes part; the store's
// states are the ones its connection listeners set, tested against the real server elsewhere).
import { afterEach, describe, expect, it } from 'vitest'
import { mount, type VueWrapper } from '@vue/test-utils'
import { defineComponent, h, nextTick } from 'vue'
import { createPinia, setActivePinia } from 'pinia'
import { socket } from '@/lib/realtime'
import MessageList from '@/components/MessageList.vue'
import MessageInput from '@/components/MessageInput.vue'
import { CONNECTION_LOST, NOT_SENT_OFFLINE, useMessagesStore } from '@/stores/messages'
import { useServersStore } from '@/stores/servers'
import { useAuthStore } from '@/stores/auth'

const pinia = createPinia()
let wrapper: VueWrapper<any> | null = null
afterEach(() => {
  wrapper?.unmount()
  wrapper = null
})

const Column = defineComponent({ render: () => h('main', { class: 'content' }, [h(MessageList), h(MessageInput)]) })
const OFFLINE_LINE = 'Нет связи с сервером — переподключаемся…'
const times = (text: string, part: string) => text.split(part).length - 1

describe('the lost connection in the content column', () => {
  it.each([
    ['the connection lost and retrying: said once, by the composer', false, CONNECTION_LOST, null],
    ['a send refused while offline: that stays in the list, the composer says the rest', false, NOT_SENT_OFFLINE, NOT_SENT_OFFLINE],
    ['connected, another failure: the list says it', true, 'Сервер не ответил', 'Сервер не ответил'],
  ])('%s', async (_what, connected, error, listLine) => {
    setActivePinia(pinia)
    const m = useMessagesStore()
    m.reset()
    m.connect()
    socket.disconnect()
    useAuthStore().user = { id: 'me', username: 'me' } as any
    const s = useServersStore()
    s.servers = [{ id: 's1', name: 'S', channels: [{ id: 'c1', serverId: 's1', name: 'общий', type: 'TEXT', parentId: null, position: 0, slowmodeSec: 0 }],
      myRole: { kind: 'MEMBER', permissions: 0 } } as any]
    s.activeServerId = 's1'
    s.activeChannelId = 'c1'
    m.currentChannelId = 'c1'
    m.connected = connected
    m.error = error
    wrapper = mount(Column, { global: { plugins: [pinia] }, attachTo: document.body })
    for (let i = 0; i < 4; i++) await nextTick()
    const text = wrapper.text()
    expect(wrapper.find('.m-error').exists() ? wrapper.get('.m-error').text() : null).toBe(listLine)
    expect(times(text, OFFLINE_LINE)).toBe(connected ? 0 : 1)
    // «Нет связи с сервером» as news of its own, apart from the composer's line
    expect(times(text.replaceAll(OFFLINE_LINE, ''), CONNECTION_LOST)).toBe(0)
  })
})
