import { defineStore } from 'pinia'
import type { Message } from '../lib/types'
import { computed, ref } from 'vue'
import { apiFetch } from '../lib/api'
import { pageVisible, showMessageNotification } from '../lib/notifications'
import { socket } from '../lib/realtime'
import { playSound } from '../lib/sounds'
import { useAuthStore } from './auth'
import { useServersStore } from './servers'

export interface UnreadEntry {
  channelId: string
  serverId: string | null
  unread: number
  mentions: number
}

export interface UnreadNotice {
  channelId: string
  serverId: string | null
  authorId: string
  authorName: string
  channelName: string
  mentionedIds: string[]
  preview: string
}

let listenersBound = false

export const useUnreadStore = defineStore('unread', () => {
  const byChannel = ref(new Map<string, UnreadEntry>())
  const lastReadAtByChannel = ref(new Map<string, string | null>())
  const openChannelId = ref<string | null>(null)
  const auth = useAuthStore()

  const sumBy = (field: 'unread' | 'mentions', onlyPositive: boolean) =>
    computed(() => {
      const out: Record<string, number> = {}
      for (const e of byChannel.value.values()) if (e.serverId) out[e.serverId] = (out[e.serverId] ?? 0) + e[field]
      if (onlyPositive) for (const k of Object.keys(out)) if (out[k] <= 0) delete out[k]
      return out
    })
  const serverUnread = sumBy('unread', false)
  const serverMentions = sumBy('mentions', true)
  const dmSum = (field: 'unread' | 'mentions') =>
    computed(() => [...byChannel.value.values()].filter((e) => !e.serverId).reduce((n, e) => n + e[field], 0))
  const dmUnread = dmSum('unread')
  const dmMentions = dmSum('mentions')

  const unreadOf = (id: string) => byChannel.value.get(id)?.unread ?? 0
  const mentionsOf = (id: string) => byChannel.value.get(id)?.mentions ?? 0
  const dividerFor = (id: string) => lastReadAtByChannel.value.get(id) ?? null

  async function fetchUnread() {
    if (!auth.token) return
    try {
      const answer = await apiFetch<{ unread: UnreadEntry[] }>('/unread', { token: auth.token })
      const m = new Map<string, UnreadEntry>()
      for (const e of answer?.unread ?? []) m.set(e.channelId, e)
      byChannel.value = m
    } catch {
      // counts stay as they were
    }
  }

  function markRead(channelId: string) {
    byChannel.value.delete(channelId)
    socket.emit('read:mark', { channelId })
  }

  async function openChannel(channelId: string | null) {
    openChannelId.value = channelId
    if (!channelId || !auth.token) return
    if (!lastReadAtByChannel.value.has(channelId)) {
      let at: string | null = null
      try {
        const answer = await apiFetch<{ lastReadAt: string | null }>(`/channels/${encodeURIComponent(channelId)}/read-at`, { token: auth.token })
        at = answer?.lastReadAt ?? null
      } catch {
        at = null
      }
      lastReadAtByChannel.value.set(channelId, at)
    }
    markRead(channelId)
  }

  function onNotice(n: UnreadNotice) {
    if (!n || typeof n.channelId !== 'string') return
    const me = auth.user?.id
    if (n.authorId === me) return
    const mentioned = !!me && Array.isArray(n.mentionedIds) && n.mentionedIds.includes(me)
    if (n.channelId === openChannelId.value && pageVisible()) {
      socket.emit('read:mark', { channelId: n.channelId })
      return
    }
    const e = byChannel.value.get(n.channelId) ?? { channelId: n.channelId, serverId: n.serverId ?? null, unread: 0, mentions: 0 }
    byChannel.value.set(n.channelId, { ...e, unread: e.unread + 1, mentions: e.mentions + (mentioned ? 1 : 0) })
    void playSound(mentioned ? 'mention' : 'message').catch(() => undefined)
    const isDm = !n.serverId
    showMessageNotification(mentioned ? 'mention' : 'message', n.authorName, isDm ? 'личные сообщения' : n.channelName, n.preview ?? '', () => {
      const servers = useServersStore()
      if (isDm) {
        servers.openDm(n.channelId)
        return
      }
      if (servers.activeServerId !== n.serverId) void servers.selectServer(n.serverId as string)
      servers.selectChannel(n.channelId)
    })
  }

  // The server sends no "unread:new" to a connection that joined the channel: its "message:new" counts instead.
  function onJoinedMessage(m: Message | null | undefined) {
    if (!m || typeof m.channelId !== 'string' || !m.author || m.author.id === auth.user?.id) return
    const server = useServersStore().servers.find((s) => s.channels.some((c) => c.id === m.channelId))
    onNotice({
      channelId: m.channelId,
      serverId: server?.id ?? null,
      authorId: m.author.id,
      authorName: m.author.displayName || m.author.username || '',
      channelName: server?.channels.find((c) => c.id === m.channelId)?.name ?? 'личные сообщения',
      mentionedIds: Array.isArray(m.mentions) ? m.mentions.map((x: { userId: string }) => x.userId) : [],
      preview: typeof m.content === 'string' ? m.content.slice(0, 200) : '',
    })
  }

  function bindListeners() {
    if (listenersBound) return
    listenersBound = true
    socket.on('unread:new', onNotice)
    socket.on('message:new', onJoinedMessage)
    socket.on('read:updated', (p: { channelId?: string }) => {
      if (typeof p?.channelId === 'string') byChannel.value.delete(p.channelId)
    })
  }

  function reset() {
    byChannel.value = new Map()
    lastReadAtByChannel.value = new Map()
    openChannelId.value = null
  }

  return { byChannel, lastReadAtByChannel, openChannelId, serverUnread, serverMentions, dmUnread, dmMentions, unreadOf, mentionsOf, dividerFor, fetchUnread, markRead, openChannel, bindListeners, reset }
})
