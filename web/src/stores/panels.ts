import { defineStore } from 'pinia'
import { ref } from 'vue'
import { apiFetch, ApiError } from '../lib/api'
import { applyPinUpdate } from '../lib/panels'
import { socket } from '../lib/realtime'
import { snapshotGate } from '../lib/snapshot-gate'
import type { Message } from '../lib/types'
import { useAuthStore } from './auth'
import { useMessagesStore } from './messages'

// Bound when a panel first opens and kept for the page; sign-outs leave them in place.
let listenersBound = false

export const usePanelsStore = defineStore('panels', () => {
  const searchOpen = ref(false)
  const pinsOpen = ref(false)
  const query = ref('')
  const results = ref<Message[] | null>(null)
  const searching = ref(false)
  const searchError = ref<string | null>(null)
  // past the first 50 results: where the next page goes on, and that channel and query
  const moreCursor = ref<string | null>(null)
  const loadingMore = ref(false)
  let moreFor: { channelId: string; q: string } | null = null
  const pins = ref<Message[]>([])
  const pinsLoading = ref(false)
  const pinsError = ref<string | null>(null)
  // only the newest search counts
  let seq = 0
  // pin lists asked for before a sign-out are dropped
  let epoch = 0
  // a pin, unpin or delete told while the pin list is on its way is applied over that list again
  const gate = snapshotGate()

  const auth = useAuthStore()
  const messages = useMessagesStore()

  function bindListeners() {
    if (listenersBound) return
    listenersBound = true
    socket.on('message:updated', (m: Message) => gate.event(() => {
      if (!m || typeof m.id !== 'string' || m.channelId !== messages.currentChannelId) return
      pins.value = applyPinUpdate(pins.value, m)
    }))
    socket.on('message:deleted', (p: { id: string; channelId: string }) => gate.event(() => {
      if (!p || p.channelId !== messages.currentChannelId) return
      pins.value = pins.value.filter((m) => m.id !== p.id)
    }))
  }

  function openSearch() {
    bindListeners()
    searchOpen.value = true
    pinsOpen.value = false
  }

  function openPins() {
    bindListeners()
    pinsOpen.value = true
    searchOpen.value = false
    const channelId = messages.currentChannelId
    if (channelId) void loadPins(channelId)
  }

  function closePanels() {
    searchOpen.value = false
    pinsOpen.value = false
  }

  async function runSearch(channelId: string | null) {
    const q = query.value.trim()
    if (!q) {
      results.value = null
      searchError.value = null
      searching.value = false
      seq++
      return
    }
    if (!channelId) return
    const mine = ++seq
    searching.value = true
    searchError.value = null
    moreCursor.value = null
    moreFor = null
    try {
      const answer = await apiFetch<{ messages: Message[]; nextCursor?: string | null }>(searchPath(channelId, q, null), { token: auth.token })
      if (mine === seq) {
        results.value = Array.isArray(answer?.messages) ? answer.messages : []
        moreCursor.value = typeof answer?.nextCursor === 'string' ? answer.nextCursor : null
        moreFor = { channelId, q }
      }
    } catch (e) {
      if (mine === seq) {
        searchError.value = e instanceof ApiError && e.message ? e.message : 'Поиск не удался'
        results.value = null
      }
    } finally {
      if (mine === seq) searching.value = false
    }
  }

  const searchPath = (channelId: string, q: string, before: string | null) =>
    `/channels/${encodeURIComponent(channelId)}/messages/search?q=${encodeURIComponent(q)}${before ? `&before=${encodeURIComponent(before)}` : ''}`

  /** The next page of the last search, added below the results. */
  async function searchMore() {
    const cursor = moreCursor.value
    const where = moreFor
    if (!cursor || !where || loadingMore.value) return
    const mine = seq
    loadingMore.value = true
    searchError.value = null
    try {
      const answer = await apiFetch<{ messages: Message[]; nextCursor?: string | null }>(searchPath(where.channelId, where.q, cursor), { token: auth.token })
      if (mine !== seq) return
      results.value = [...(results.value ?? []), ...(Array.isArray(answer?.messages) ? answer.messages : [])]
      moreCursor.value = typeof answer?.nextCursor === 'string' ? answer.nextCursor : null
    } catch (e) {
      if (mine === seq) searchError.value = e instanceof ApiError && e.message ? e.message : 'Поиск не удался'
    } finally {
      loadingMore.value = false
    }
  }

  function jump(messageId: string) {
    const channelId = messages.currentChannelId
    if (channelId) void messages.jumpToMessage(channelId, messageId)
  }

  async function loadPins(channelId: string) {
    const mine = epoch
    pinsLoading.value = true
    pinsError.value = null
    try {
      await gate.answer(() => apiFetch<{ messages: Message[] }>(`/channels/${encodeURIComponent(channelId)}/pins`, { token: auth.token }), (answer) => {
        if (mine !== epoch) return false
        pins.value = Array.isArray(answer?.messages) ? answer.messages : []
        return true
      })
    } catch (e) {
      if (mine === epoch) pinsError.value = e instanceof ApiError && e.message ? e.message : 'Не удалось загрузить закрепления'
    } finally {
      if (mine === epoch) pinsLoading.value = false
    }
  }

  // a failed unpin shows the messages store's error line; the entry stays until the update arrives
  const togglePin = (m: Message) => messages.pin(m.id, !m.pinned)

  function reset() {
    searchOpen.value = false
    pinsOpen.value = false
    query.value = ''
    results.value = null
    searching.value = false
    searchError.value = null
    moreCursor.value = null
    moreFor = null
    pins.value = []
    pinsLoading.value = false
    pinsError.value = null
    seq++
    epoch++
  }

  return {
    searchOpen, pinsOpen, query, results, searching, searchError, moreCursor, loadingMore, pins, pinsLoading, pinsError,
    openSearch, openPins, closePanels, runSearch, searchMore, jump, loadPins, togglePin, reset,
  }
})
