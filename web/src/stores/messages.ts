import { defineStore } from 'pinia'
import { ref } from 'vue'
import { ackRequest, dropPending, lastSentToken, reconnectSocket, socket } from '../lib/realtime'
import { useAuthStore } from './auth'

// Bound once per page: repeated connect/reconnect and sign-ins never add listeners twice.
let connectionBound = false

export const useMessagesStore = defineStore('messages', () => {
  const connected = ref(false)
  const error = ref<string | null>(null)
  const currentChannelId = ref<string | null>(null)
  // channels whose history was loaded at least once (re-read after every reconnection)
  const loadedChannels = new Set<string>()

  function setError(text: string) {
    error.value = text
  }

  async function syncNewest(_channelId: string): Promise<void> {
    // history windows come with the messages themselves
  }

  function bindConnection() {
    if (connectionBound) return
    connectionBound = true
    const auth = useAuthStore()

    socket.on('connect', async () => {
      connected.value = true
      const channelId = currentChannelId.value
      if (!channelId) return
      await ackRequest('channel:join', { channelId }, setError)
      if (loadedChannels.has(channelId)) await syncNewest(channelId)
    })

    socket.on('disconnect', (reason) => {
      connected.value = false
      if (reason === 'io server disconnect' && auth.token && !auth.replacingToken) socket.connect()
    })

    socket.on('connect_error', (err) => {
      if (socket.active) {
        error.value = 'Нет связи с сервером'
        return
      }
      if (auth.replacingToken) return
      if (auth.token && auth.token !== lastSentToken()) {
        socket.connect()
        return
      }
      error.value = err?.message || 'Нет авторизации'
      // no token held: the session is already over, only the text is kept
      if (auth.token) auth.clearSession()
    })
  }

  function connect() {
    bindConnection()
    if (!socket.connected) socket.connect()
  }

  function reconnect() {
    bindConnection()
    reconnectSocket()
  }

  function reset() {
    if (socket.connected) socket.disconnect()
    dropPending()
    connected.value = false
    error.value = null
    currentChannelId.value = null
    loadedChannels.clear()
  }

  return { connected, error, currentChannelId, connect, reconnect, reset, setError }
})
