import { defineStore } from 'pinia'
import { computed, ref } from 'vue'
import { apiFetch, ApiError } from '../lib/api'
import { socket } from '../lib/realtime'
import { snapshotGate } from '../lib/snapshot-gate'
import type { DmConversation } from '../lib/types'
import { useAuthStore } from './auth'
import { useUsersStore } from './users'

let listenersBound = false

/** Newest first; conversations without a time last, in list order. */
export function sortConversations(list: DmConversation[]): DmConversation[] {
  return [...list].sort((a, b) => {
    if (!a.lastMessageAt && !b.lastMessageAt) return 0
    if (!a.lastMessageAt) return 1
    if (!b.lastMessageAt) return -1
    return a.lastMessageAt < b.lastMessageAt ? 1 : a.lastMessageAt > b.lastMessageAt ? -1 : 0
  })
}

export const useDmStore = defineStore('dm', () => {
  const conversations = ref<DmConversation[]>([])
  const loading = ref(false)
  const error = ref<string | null>(null)
  const sorted = computed(() => sortConversations(conversations.value))
  const auth = useAuthStore()
  const users = useUsersStore()

  const byChannel = (channelId: string | null | undefined) =>
    (channelId ? conversations.value.find((c) => c.channelId === channelId) : undefined) ?? null
  const withUser = (userId: string) => conversations.value.find((c) => c.peer.id === userId) ?? null
  const isDmChannel = (channelId: string | null | undefined) => byChannel(channelId) !== null

  function merge(conv: DmConversation | null | undefined) {
    if (!conv || typeof conv.channelId !== 'string') return
    users.remember(conv.peer)
    const at = conversations.value.findIndex((c) => c.channelId === conv.channelId)
    if (at < 0) conversations.value = [...conversations.value, conv]
    else {
      const old = conversations.value[at]
      const next = [...conversations.value]
      next[at] = { ...conv, lastMessageAt: conv.lastMessageAt ?? old.lastMessageAt }
      conversations.value = next
    }
  }

  // a conversation opened while the list is on its way is kept
  const gate = snapshotGate()
  async function fetchConversations() {
    loading.value = true
    error.value = null
    const since = users.mark()
    try {
      await gate.answer(() => apiFetch<{ conversations: DmConversation[] }>('/dm', { token: auth.token }), (answer) => {
        conversations.value = answer?.conversations ?? []
        users.rememberAll(conversations.value.map((c) => c.peer), since)
        return true
      })
    } catch (e) {
      error.value = e instanceof ApiError ? e.message : 'Не удалось загрузить диалоги'
    } finally {
      loading.value = false
    }
  }

  async function open(userId: string): Promise<string | null> {
    error.value = null
    try {
      const answer = await apiFetch<{ conversation: DmConversation }>(`/dm/${encodeURIComponent(userId)}`, { method: 'POST', token: auth.token })
      if (!answer?.conversation) throw new Error('empty answer')
      merge(answer.conversation)
      return answer.conversation.channelId
    } catch (e) {
      error.value = e instanceof ApiError ? e.message : 'Не удалось открыть диалог'
      return null
    }
  }

  function touch(channelId: string, time: string) {
    const c = conversations.value.find((x) => x.channelId === channelId)
    if (c) c.lastMessageAt = time
  }

  function bindListeners() {
    if (listenersBound) return
    listenersBound = true
    socket.on('dm:opened', (p: { conversation?: DmConversation }) => gate.event(() => merge(p?.conversation)))
    socket.on('presence:ready', () => {
      if (auth.isAuthenticated) void fetchConversations()
    })
  }

  function reset() {
    conversations.value = []
    error.value = null
  }

  return { conversations, loading, error, sorted, byChannel, withUser, isDmChannel, fetchConversations, open, touch, bindListeners, reset, merge }
})
