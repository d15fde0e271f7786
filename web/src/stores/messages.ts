import { defineStore } from 'pinia'
import { computed, ref, toRaw } from 'vue'
import { apiFetch, ApiError } from '../lib/api'
import { appendNewer, mergeNewest, outside, prependOlder, sameJson, trim, upsert, PAGE_SIZE, type Window } from '../lib/history'
import { ackRequest, dropPending, lastSentToken, openSocket, reconnectSocket, refusedForNow, retrySocketLater, socket } from '../lib/realtime'
import { plainName } from '../lib/plain-names'
import type { HistoryPage, Message } from '../lib/types'
import { SESSION_GONE_TEXT, useAuthStore } from './auth'
import { useDmStore } from './dm'
import { useUnreadStore } from './unread'
import { useUsersStore } from './users'

export const TYPING_EXPIRY_MS = 5000
export const TYPING_SEND_GAP_MS = 2000
export const MAX_FILE_BYTES = 26214400
export const MAX_DRAFTS = 5
/** How many channels left behind keep their messages; the others fetch them again when opened. */
export const KEPT_CHANNELS = 8
/** The realtime channel is down and retrying; the composer says so for as long as it lasts. */
export const CONNECTION_LOST = 'Нет связи с сервером'
/** A send tried while the connection is down: nothing is queued, the text stays in the composer. */
export const NOT_SENT_OFFLINE = 'Не отправлено: нет связи с сервером. Текст остался в поле ввода.'
/** The message being answered was deleted (seen live, or refused at the send): the reply is dropped. */
export const REPLY_GONE = 'Сообщение, на которое вы отвечали, удалено. Ответ снят, текст остался в поле ввода.'
// the chat server's refusal of a send whose quoted message no longer exists
const REPLY_TARGET_MISSING = 'Сообщение для ответа не найдено'

export interface DraftAttachment {
  localId: string
  filename: string
  size: number
  mimeType: string
  localUrl: string | null
  status: 'uploading' | 'ready' | 'error'
  serverId: string | null
  error: string | null
}

export interface JumpTarget {
  messageId: string
  nonce: number
}

// Bound once per page: repeated connect/reconnect and sign-ins never add listeners twice.
let listenersBound = false

export const useMessagesStore = defineStore('messages', () => {
  const windows = ref(new Map<string, Window>())
  const loadedChannels = new Set<string>()
  const typingByChannel = ref(new Map<string, Map<string, string>>())
  const typingTimers = new Map<string, ReturnType<typeof setTimeout>>()
  const draftsByChannel = ref(new Map<string, DraftAttachment[]>())
  const currentChannelId = ref<string | null>(null)
  const loading = ref(false)
  const loadingMore = ref(false)
  const loadingNewer = ref(false)
  const error = ref<string | null>(null)
  const connected = ref(false)
  const replyingTo = ref<Message | null>(null)
  /** The last message deleted by anyone (a new object each time): an edit of it in progress is told so. */
  const lastDeleted = ref<{ id: string; channelId: string } | null>(null)
  const jumpTarget = ref<JumpTarget | null>(null)
  // counts the returns to the newest page after one's own send from a window left behind by a jump
  const backToPresent = ref(0)
  /** A send reported as failed whose message arrived after all (the composer drops the text it gave back). */
  const sentLate = ref<{ channelId: string; content: string; at: number } | null>(null)
  let lastTypingSentAt = 0
  let jumpNonce = 0
  // A send whose answer did not come in time: a resend of the same message carries the same client id,
  // so the server posts it once; when the message itself arrives, the failure is over. `after` is the
  // newest time the channel's window knew at the send: the message, if posted, is newer.
  interface Unanswered { nonce: string; key: string; channelId: string; content: string; replyToId: string | null; attachmentIds: string[]; after: string }
  let unanswered: Unanswered | null = null
  // the send last refused for want of a connection (its text is back in the composer)
  let refusedOffline: string | null = null
  // the text of a handshake refused for now, cleared with the next connection
  let refusedNow: string | null = null

  const auth = useAuthStore()
  const users = useUsersStore()

  const current = computed(() => (currentChannelId.value ? windows.value.get(currentChannelId.value) : undefined))
  const messages = computed(() => current.value?.messages ?? [])
  const hasMore = computed(() => !!current.value?.older)
  const hasNewer = computed(() => !!current.value?.newer)
  const typingUsers = computed(() => {
    const m = currentChannelId.value ? typingByChannel.value.get(currentChannelId.value) : undefined
    if (!m) return []
    const me = auth.user?.id
    return [...m].filter(([id]) => id !== me).map(([, name]) => name)
  })
  /** Who is typing as everything else names people: by the display name the users store knows, else the login. */
  const typingNames = computed(() => {
    const m = currentChannelId.value ? typingByChannel.value.get(currentChannelId.value) : undefined
    if (!m) return []
    const me = auth.user?.id
    return [...m].filter(([id]) => id !== me).map(([id, name]) => users.nameOf(id, name))
  })
  const drafts = computed(() => (currentChannelId.value ? draftsByChannel.value.get(currentChannelId.value) : undefined) ?? [])
  const draftsFull = computed(() => drafts.value.length >= MAX_DRAFTS)
  const draftsUploading = computed(() => drafts.value.some((d) => d.status === 'uploading'))

  let droppedLine: { text: string; names: string[] } = { text: '', names: [] }
  function setError(text: string) {
    error.value = text
  }
  const req = <T>(event: string, payload: unknown) => ackRequest<T>(event, payload, setError)
  const historyPath = (channelId: string, q = '') => `/channels/${encodeURIComponent(channelId)}/messages?limit=${PAGE_SIZE}${q}`
  const fetchPage = (channelId: string, q = '') => apiFetch<HistoryPage>(historyPath(channelId, q), { token: auth.token })

  // `since`: for a page, the people cache's mark when it was asked for
  function remember(m: Message, since?: number) {
    users.remember(m.author, since)
    if (m.replyTo?.author) users.remember(m.replyTo.author, since)
  }

  function upsertMessage(m: Message) {
    remember(m)
    let win = windows.value.get(m.channelId)
    if (!win) {
      win = { messages: [], older: undefined, newer: null }
      windows.value.set(m.channelId, win)
    }
    // an edit or a pin of an old message does not make its conversation the latest one
    if (upsert(win.messages, m)) useDmStore().touch(m.channelId, m.createdAt)
  }

  /** A new or changed message: at its place in the window, or left to the page that will bring it. */
  function place(m: Message, fresh: boolean) {
    // a new message is the newest: only a window left behind by a jump does not reach it
    const where = (win: Window | undefined) => {
      const w = outside(win, m)
      return fresh && w === 'older' ? null : w
    }
    const at = where(windows.value.get(m.channelId))
    // past a window left behind by a jump: kept for when the window reaches the newest page
    if (at === 'newer') holdBack(m)
    // before the window's start: the older page brings it with its new values, not in among today's rows
    else if (at === null) upsertMessage(m)
    replayLater(m.channelId, (win) => {
      if (!where(win)) upsert(win.messages, m)
    })
  }
  // ...kept until the window reaches the newest page, for those the last page was read before
  const heldBack = new Map<string, Map<string, Message>>()
  function holdBack(m: Message) {
    const held = heldBack.get(m.channelId) ?? new Map<string, Message>()
    held.delete(m.id)
    held.set(m.id, m)
    if (held.size > PAGE_SIZE * 4) held.delete(held.keys().next().value as string)
    heldBack.set(m.channelId, held)
  }
  function releaseHeld(channelId: string, win: Window) {
    const held = heldBack.get(channelId)
    heldBack.delete(channelId)
    if (!held || win.newer) return
    for (const m of held.values()) upsert(win.messages, m)
  }

  // Events of a channel that arrive while a page of it is on its way (the newest, an older or a newer
  // one, or a jump's): the server may have read the page before they happened, so they are applied
  // again over the window the page makes.
  type Replay = (win: Window) => void
  const replays = new Map<string, Replay[][]>()
  function replayLater(channelId: string, apply: Replay) {
    for (const log of replays.get(channelId) ?? []) log.push(apply)
  }
  async function pageWithReplays(channelId: string, q = ''): Promise<{ page: HistoryPage; replay: Replay; since: number }> {
    const log: Replay[] = []
    replays.set(channelId, [...(replays.get(channelId) ?? []), log])
    const since = users.mark()
    try {
      const page = await fetchPage(channelId, q)
      return { page, replay: (win) => log.forEach((apply) => apply(win)), since }
    } finally {
      const rest = (replays.get(channelId) ?? []).filter((l) => l !== log)
      if (rest.length) replays.set(channelId, rest)
      else replays.delete(channelId)
    }
  }

  // Windows of channels left behind, oldest first (the map keeps the order they were left in): beyond
  // the last few, their messages go, or a long session would keep every channel it ever opened.
  function leave(channelId: string) {
    const w = windows.value.get(channelId)
    if (!w) return
    windows.value.delete(channelId)
    windows.value.set(channelId, trim(w))
    dropBeyondKept()
  }
  function dropBeyondKept() {
    const left = [...windows.value.keys()].filter((id) => id !== currentChannelId.value)
    for (const id of left.slice(0, Math.max(0, left.length - KEPT_CHANNELS))) {
      windows.value.delete(id)
      loadedChannels.delete(id)
      heldBack.delete(id)
      if (!typingByChannel.value.get(id)?.size) typingByChannel.value.delete(id)
    }
  }

  /** The message of a send reported as failed came after all: the failure is over, its text is not sent again. */
  function arrivedAfterAll(m: Message) {
    const key = unanswered?.key
    unanswered = null
    if (error.value === 'Сервер не ответил' || (error.value === NOT_SENT_OFFLINE && refusedOffline === key)) error.value = null
    refusedOffline = null
    sentLate.value = { channelId: m.channelId, content: m.content, at: Date.now() }
    const sentIds = new Set((m.attachments ?? []).map((a) => a.id))
    const left = (draftsByChannel.value.get(m.channelId) ?? []).filter((d) => !d.serverId || !sentIds.has(d.serverId))
    draftsByChannel.value.set(m.channelId, left)
  }
  // The history carries no client ids: a page shows the lost send as one's own message with its text,
  // quote and files, newer than anything known when it was sent (the connection may have dropped
  // before its "message:new" came).
  function isUnanswered(m: Message): boolean {
    const u = unanswered
    if (!u || m.channelId !== u.channelId || m.author?.id !== auth.user?.id || m.createdAt <= u.after) return false
    const files = (m.attachments ?? []).map((a) => a.id)
    return m.content === u.content && (m.replyTo?.id ?? null) === u.replyToId && files.length === u.attachmentIds.length && files.every((id) => u.attachmentIds.includes(id))
  }

  async function syncNewest(channelId: string) {
    const { page, replay, since } = await pageWithReplays(channelId)
    heldBack.delete(channelId)
    const win = mergeNewest(windows.value.get(channelId), page, (m) => remember(m, since))
    replay(win)
    windows.value.set(channelId, win)
    // a page that came after its channel was left
    if (channelId !== currentChannelId.value) dropBeyondKept()
    for (const m of page.messages ?? []) remember(m, since)
    // messages missed while away came with the page, not as events: the conversation list learns of them here
    const newest = win.messages[win.messages.length - 1]
    if (newest) useDmStore().touch(channelId, newest.createdAt)
    loadedChannels.add(channelId)
    // the message being answered went while no event could say so: the newest page reaches back past it
    const r = replyingTo.value
    if (r && r.channelId === channelId) {
      const got = page.messages ?? []
      const reaches = !page.nextCursor || got.some((m) => m.createdAt < r.createdAt)
      if (reaches && !win.messages.some((m) => m.id === r.id)) {
        replyingTo.value = null
        error.value = REPLY_GONE
      }
    }
    const lost = (page.messages ?? []).find(isUnanswered)
    if (lost) arrivedAfterAll(lost)
  }

  // ---- typing ----
  function clearTyping(channelId: string, userId: string) {
    const key = `${channelId}|${userId}`
    const t = typingTimers.get(key)
    if (t) clearTimeout(t)
    typingTimers.delete(key)
    typingByChannel.value.get(channelId)?.delete(userId)
  }

  function onTyping(p: { channelId: string; userId: string; username: string }) {
    if (!p || typeof p.channelId !== 'string' || typeof p.userId !== 'string') return
    const m = typingByChannel.value.get(p.channelId) ?? new Map<string, string>()
    m.set(p.userId, p.username)
    typingByChannel.value.set(p.channelId, m)
    const key = `${p.channelId}|${p.userId}`
    const old = typingTimers.get(key)
    if (old) clearTimeout(old)
    typingTimers.set(key, setTimeout(() => clearTyping(p.channelId, p.userId), TYPING_EXPIRY_MS))
  }

  function notifyTyping(now = Date.now()) {
    if (!currentChannelId.value) return
    if (lastTypingSentAt !== 0 && now - lastTypingSentAt < TYPING_SEND_GAP_MS) return
    lastTypingSentAt = now
    socket.emit('typing:start')
  }

  function stopTyping() {
    lastTypingSentAt = 0
    if (currentChannelId.value) socket.emit('typing:stop')
  }

  // ---- listeners ----
  function bindListeners() {
    if (listenersBound) return
    listenersBound = true

    socket.on('connect', async () => {
      connected.value = true
      if (error.value === CONNECTION_LOST || (refusedNow !== null && error.value === refusedNow)) error.value = null
      refusedNow = null
      const channelId = currentChannelId.value
      if (!channelId) return
      await req('channel:join', { channelId })
      if (loadedChannels.has(channelId)) await syncNewest(channelId).catch(() => undefined)
    })

    socket.on('disconnect', (reason) => {
      connected.value = false
      if (reason === 'io server disconnect' && auth.token && !auth.replacingToken) openSocket()
    })

    socket.on('connect_error', (err) => {
      if (socket.active) {
        // a refused send keeps saying so: its text is still in the composer
        if (error.value !== NOT_SENT_OFFLINE) error.value = CONNECTION_LOST
        return
      }
      if (auth.replacingToken) return
      if (auth.token && auth.token !== lastSentToken()) {
        openSocket()
        return
      }
      const text = err?.message || 'Нет авторизации'
      // refused for now (too many connections of the account): the session stays, tried again later
      if (auth.token && refusedForNow(err)) {
        if (error.value !== NOT_SENT_OFFLINE) error.value = text
        refusedNow = text
        retrySocketLater()
        return
      }
      error.value = text
      // no token held: the session is already over, only the text is kept. The sign-out reset wipes
      // this store's text, so the sign-in form says why through the auth store's.
      if (auth.token) auth.clearSession(text === 'Сессия недействительна' ? SESSION_GONE_TEXT : text)
    })

    socket.on('message:new', (got: Message & { nonce?: string }) => {
      if (!got || typeof got.channelId !== 'string') return
      // the client id is for matching a send only: stored, the message is as the history pages give it
      const { nonce, ...m } = got
      if (unanswered && nonce === unanswered.nonce && m.author?.id === auth.user?.id) arrivedAfterAll(m)
      place(m, true)
      // a new message is the conversation's latest, wherever the window stands
      useDmStore().touch(m.channelId, m.createdAt)
      clearTyping(m.channelId, m.author?.id)
    })
    socket.on('message:updated', (m: Message) => {
      if (!m || typeof m.channelId !== 'string') return
      place(m, false)
      // what quotes it reads as a reload of the history would: the reply being composed too
      const requoted = (x: Message): Message | null => {
        const q = x.replyTo
        if (q?.id !== m.id || q.deleted || (q.content === m.content && sameJson(q.author, m.author))) return null
        return { ...toRaw(x), replyTo: { ...q, content: m.content, author: m.author } }
      }
      const requote = (list: Message[]) => {
        for (let i = 0; i < list.length; i++) {
          const next = requoted(list[i])
          if (next) list[i] = next
        }
      }
      const win = windows.value.get(m.channelId)
      if (win) requote(win.messages)
      const held = heldBack.get(m.channelId)
      for (const [id, h] of held ?? []) {
        const next = requoted(h)
        if (next) held!.set(id, next)
      }
      replayLater(m.channelId, (w) => requote(w.messages))
      if (replyingTo.value?.id === m.id) replyingTo.value = m
    })
    socket.on('message:deleted', (p: { id: string; channelId: string }) => {
      if (!p) return
      const markQuotes = (list: Message[]) => {
        for (const m of list) if (m.replyTo?.id === p.id) m.replyTo = { ...m.replyTo, deleted: true }
      }
      const win = windows.value.get(p.channelId)
      if (win) win.messages = toRaw(win.messages).filter((m) => m.id !== p.id)
      heldBack.get(p.channelId)?.delete(p.id)
      if (replyingTo.value?.id === p.id) {
        replyingTo.value = null
        error.value = REPLY_GONE
      }
      lastDeleted.value = { id: p.id, channelId: p.channelId }
      for (const w of windows.value.values()) markQuotes(w.messages)
      for (const held of heldBack.values()) markQuotes([...held.values()])
      for (const channelId of replays.keys())
        replayLater(channelId, (w) => {
          if (channelId === p.channelId) {
            const at = w.messages.findIndex((m) => m.id === p.id)
            if (at >= 0) w.messages.splice(at, 1)
          }
          markQuotes(w.messages)
        })
    })
    // unsent files the server let go to make room (or after the hour): their chips go, and the person is told which
    socket.on('attachments:dropped', (p: { attachments?: { id: string; channelId: string; filename: string }[] }) => {
      const gone = Array.isArray(p?.attachments) ? p.attachments : []
      const names: string[] = []
      for (const a of gone) {
        const list = draftsByChannel.value.get(a.channelId)
        const d = list?.find((x) => x.serverId === a.id)
        if (!list || !d) continue
        if (d.localUrl) URL.revokeObjectURL(d.localUrl)
        draftsByChannel.value.set(a.channelId, list.filter((x) => x !== d))
        names.push(`«${d.filename}»`)
      }
      if (!names.length) return
      // drops come one upload at a time: while their line is up, it names them all
      const all = error.value !== null && error.value === droppedLine.text ? [...droppedLine.names, ...names] : names
      const text = all.length === 1
        ? `Файл ${all[0]} убран из сообщения: сервер освободил место для новых загрузок. Приложите его снова`
        : `Файлы ${all.join(', ')} убраны из сообщения: сервер освободил место для новых загрузок. Приложите их снова`
      droppedLine = { text, names: all }
      error.value = text
    })
    socket.on('reaction:updated', (p: { messageId: string; channelId: string; reactions: Message['reactions'] }) => {
      if (!p) return
      const reactions = Array.isArray(p.reactions) ? p.reactions : []
      // a new object in the list, not a field changed in place: the message list then builds only this row
      const setReactions = (list: Message[]) => {
        const at = list.findIndex((x) => x.id === p.messageId)
        if (at >= 0) list[at] = { ...toRaw(list[at]), reactions }
      }
      const win = windows.value.get(p.channelId)
      if (win) setReactions(win.messages)
      // a message held back for the newest page comes in with them
      const held = heldBack.get(p.channelId)
      const h = held?.get(p.messageId)
      if (h) held!.set(p.messageId, { ...h, reactions })
      replayLater(p.channelId, (w) => setReactions(w.messages))
    })
    socket.on('typing', onTyping)
    socket.on('typing:stopped', (p: { channelId: string; userId: string }) => p && clearTyping(p.channelId, p.userId))
  }

  function connect() {
    bindListeners()
    openSocket()
  }

  function reconnect() {
    bindListeners()
    reconnectSocket()
  }

  // ---- channels and history ----
  async function openChannel(channelId: string | null) {
    const previous = currentChannelId.value
    if (previous && previous !== channelId) {
      socket.emit('typing:stop')
      lastTypingSentAt = 0
    }
    currentChannelId.value = channelId
    if (previous && previous !== channelId) leave(previous)
    error.value = null
    replyingTo.value = null
    void useUnreadStore().openChannel(channelId)
    if (!channelId) return
    connect()
    await req('channel:join', { channelId })
    const loadedBefore = loadedChannels.has(channelId)
    if (!loadedBefore) loading.value = true
    try {
      await syncNewest(channelId)
    } catch (e) {
      if (loadedBefore) console.error('[messages] история не досинхронизирована:', e)
      else if (currentChannelId.value === channelId) error.value = e instanceof ApiError ? e.message : 'Не удалось загрузить историю'
    } finally {
      loading.value = false
    }
  }

  async function loadMore() {
    const channelId = currentChannelId.value
    const win = current.value
    if (!channelId || !win || loadingMore.value || !win.older) return
    loadingMore.value = true
    try {
      const { page, replay, since } = await pageWithReplays(channelId, `&before=${encodeURIComponent(win.older)}`)
      const now = windows.value.get(channelId)
      if (now) {
        const next = prependOlder(now, page)
        replay(next)
        windows.value.set(channelId, next)
      }
      for (const m of page.messages) remember(m, since)
    } catch (e) {
      error.value = e instanceof ApiError ? e.message : 'Не удалось загрузить историю'
    } finally {
      loadingMore.value = false
    }
  }

  async function loadNewer() {
    const channelId = currentChannelId.value
    const win = current.value
    if (!channelId || !win || loadingNewer.value || !win.newer) return
    loadingNewer.value = true
    try {
      const { page, replay, since } = await pageWithReplays(channelId, `&after=${encodeURIComponent(win.newer)}`)
      const now = windows.value.get(channelId)
      if (now) {
        // scrolling down after a jump does not grow the window without end: the oldest rows go
        const next = trim(appendNewer(now, page))
        replay(next)
        releaseHeld(channelId, next)
        windows.value.set(channelId, next)
      }
      for (const m of page.messages) remember(m, since)
    } catch (e) {
      error.value = e instanceof ApiError ? e.message : 'Не удалось загрузить историю'
    } finally {
      loadingNewer.value = false
    }
  }

  async function jumpToMessage(channelId: string, messageId: string) {
    if (channelId !== currentChannelId.value) return
    const aim = () => (jumpTarget.value = { messageId, nonce: ++jumpNonce })
    if (current.value?.messages.some((m) => m.id === messageId)) return void aim()
    try {
      const { page, replay, since } = await pageWithReplays(channelId, `&around=${encodeURIComponent(messageId)}`)
      if (currentChannelId.value !== channelId) return
      if (!page.messages?.length) {
        error.value = 'Сообщение не найдено'
        return
      }
      // the page is in time order; an old page does not make the conversation the latest one
      const list: Message[] = []
      for (const m of page.messages) {
        remember(m, since)
        upsert(list, m)
      }
      const next: Window = { messages: list, older: page.nextCursor ?? null, newer: page.nextNewerCursor ?? null }
      replay(next)
      windows.value.set(channelId, next)
      aim()
    } catch (e) {
      error.value = e instanceof ApiError ? e.message : 'Не удалось открыть сообщение'
    }
  }

  const clearJumpTarget = () => (jumpTarget.value = null)

  // ---- sending ----
  function clearDrafts(channelId: string) {
    for (const d of draftsByChannel.value.get(channelId) ?? []) if (d.localUrl) URL.revokeObjectURL(d.localUrl)
    draftsByChannel.value.delete(channelId)
  }

  async function send(text: string): Promise<boolean> {
    const channelId = currentChannelId.value
    if (!channelId) return false
    const content = text.trim()
    const ready = (draftsByChannel.value.get(channelId) ?? []).filter((d) => d.status === 'ready' && d.serverId).map((d) => d.serverId as string)
    if (!content && ready.length === 0) return false
    const replyToId = replyingTo.value?.id ?? null
    const key = JSON.stringify([channelId, content, replyToId, ready])
    // nothing waits in a buffer while the connection is down: the composer keeps the text and says so
    if (!connected.value) {
      error.value = NOT_SENT_OFFLINE
      refusedOffline = key
      return false
    }
    error.value = null
    refusedOffline = null
    const nonce = unanswered?.key === key ? unanswered.nonce : newNonce()
    const known = toRaw(windows.value.get(channelId)?.messages ?? [])
    const sentAfter = unanswered?.key === key ? unanswered.after : (known[known.length - 1]?.createdAt ?? '')
    const payload: Record<string, unknown> = { channelId, content, nonce }
    if (replyToId) payload.replyToId = replyToId
    if (ready.length) payload.attachmentIds = ready
    const ok = await ackRequest('message:send', payload, (text) => {
      // only a lost answer may have posted it; a refusal did not
      unanswered = text === 'Сервер не ответил' ? { nonce, key, channelId, content, replyToId, attachmentIds: ready, after: sentAfter } : null
      // deleted while this client did not hear of it: said as when it is seen, the next send goes plain
      if (replyToId && text === REPLY_TARGET_MISSING) {
        if (replyingTo.value?.id === replyToId) replyingTo.value = null
        setError(REPLY_GONE)
      } else setError(text)
    })
    if (!ok) return false
    if (unanswered?.nonce === nonce) unanswered = null
    socket.emit('typing:stop')
    lastTypingSentAt = 0
    replyingTo.value = null
    clearDrafts(channelId)
    // one's own message is the newest: a window left behind by a jump goes to the newest page to show it
    if (windows.value.get(channelId)?.newer) {
      await syncNewest(channelId).catch(() => undefined)
      if (currentChannelId.value === channelId) backToPresent.value++
    }
    return true
  }

  async function edit(messageId: string, text: string): Promise<boolean> {
    const content = text.trim()
    if (!content) return false
    error.value = null
    return !!(await req('message:edit', { messageId, content }))
  }

  async function remove(messageId: string): Promise<boolean> {
    error.value = null
    return !!(await req('message:delete', { messageId }))
  }

  async function pin(messageId: string, pinned: boolean): Promise<boolean> {
    error.value = null
    return !!(await req('message:pin', { messageId, pinned }))
  }

  async function toggleReaction(messageId: string, emoji: string): Promise<boolean> {
    error.value = null
    return !!(await req('reaction:toggle', { messageId, emoji }))
  }

  const startReply = (m: Message) => (replyingTo.value = m)
  const cancelReply = () => (replyingTo.value = null)

  function newNonce(): string {
    const c = globalThis.crypto
    return typeof c?.randomUUID === 'function' ? c.randomUUID() : `${Date.now().toString(36)}-${Math.random().toString(36).slice(2)}`
  }

  // ---- attachment drafts ----
  // control characters would make the upload's form part unreadable to the server, and direction
  // controls would show the name in another order than it is: they go here
  const uploadName = (name: string) => plainName(name).trim() || 'file'
  const newLocalId = () => `${Date.now()}-${Math.random().toString(36).slice(2, 9)}`

  // Files refused one after another (several chosen at once, uploads failing together) are all named:
  // each refusal joins the line while it still shows the ones before.
  let refusals: string | null = null
  function refuseFile(text: string) {
    refusals = refusals !== null && error.value === refusals ? `${refusals}; ${text}` : text
    error.value = refusals
  }

  async function uploadDraft(channelId: string, draft: DraftAttachment, file: File) {
    const form = new FormData()
    form.append('file', file, draft.filename)
    const find = () => draftsByChannel.value.get(channelId)?.find((d) => d.localId === draft.localId)
    try {
      const answer = await apiFetch<{ attachment: { id: string } }>(`/channels/${encodeURIComponent(channelId)}/attachments`, { method: 'POST', body: form, token: auth.token })
      const d = find()
      if (!d) return
      if (!answer?.attachment?.id) throw new Error('empty answer')
      d.serverId = answer.attachment.id
      d.status = 'ready'
    } catch (e) {
      const d = find()
      if (!d) return
      d.status = 'error'
      d.error = e instanceof ApiError ? e.message : 'Не удалось загрузить файл'
      refuseFile(`«${d.filename}»: ${d.error}`)
    }
  }

  function addDraftFiles(files: File[]) {
    const channelId = currentChannelId.value
    if (!channelId || !files.length) return
    const list = draftsByChannel.value.get(channelId) ?? []
    const free = MAX_DRAFTS - list.length
    if (free <= 0) {
      error.value = `К одному сообщению можно приложить не больше ${MAX_DRAFTS} файлов`
      return
    }
    refusals = null
    const taken = files.slice(0, free)
    if (taken.length < files.length) refuseFile(`Взяли только первые ${taken.length}: предел ${MAX_DRAFTS} файлов на сообщение`)
    draftsByChannel.value.set(channelId, list)
    for (const file of taken) {
      if (file.size > MAX_FILE_BYTES) {
        refuseFile(`«${uploadName(file.name)}» больше 25 МБ`)
        continue
      }
      if (file.size === 0) {
        refuseFile(`«${uploadName(file.name)}» пустой (0 байт): отправлять нечего`)
        continue
      }
      const mimeType = file.type || 'application/octet-stream'
      const draft: DraftAttachment = {
        localId: newLocalId(),
        filename: uploadName(file.name),
        size: file.size,
        mimeType,
        localUrl: mimeType.startsWith('image/') && typeof URL.createObjectURL === 'function' ? URL.createObjectURL(file) : null,
        status: 'uploading',
        serverId: null,
        error: null,
      }
      list.push(draft)
      void uploadDraft(channelId, list[list.length - 1], file)
    }
  }

  function removeDraft(localId: string) {
    const channelId = currentChannelId.value
    if (!channelId) return
    const list = draftsByChannel.value.get(channelId) ?? []
    const d = list.find((x) => x.localId === localId)
    if (d?.localUrl) URL.revokeObjectURL(d.localUrl)
    draftsByChannel.value.set(channelId, list.filter((x) => x.localId !== localId))
  }

  function reset() {
    // also a handshake under way: it carries the old token
    if (socket.active) socket.disconnect()
    // nothing queued for this account may reach the next one's connection
    dropPending()
    connected.value = false
    for (const t of typingTimers.values()) clearTimeout(t)
    typingTimers.clear()
    for (const id of [...draftsByChannel.value.keys()]) clearDrafts(id)
    windows.value = new Map()
    replays.clear()
    heldBack.clear()
    loadedChannels.clear()
    typingByChannel.value = new Map()
    currentChannelId.value = null
    loading.value = false
    loadingMore.value = false
    loadingNewer.value = false
    error.value = null
    replyingTo.value = null
    jumpTarget.value = null
    sentLate.value = null
    lastDeleted.value = null
    unanswered = null
    refusedOffline = null
    refusedNow = null
    lastTypingSentAt = 0
    jumpNonce = 0
  }

  return {
    windows, currentChannelId, loading, loadingMore, loadingNewer, error, connected, replyingTo, jumpTarget, backToPresent, sentLate,
    lastDeleted, messages, hasMore, hasNewer, typingUsers, typingNames, drafts, draftsFull, draftsUploading,
    connect, reconnect, openChannel, loadMore, loadNewer, jumpToMessage, clearJumpTarget, send, edit, remove, pin, toggleReaction,
    startReply, cancelReply, addDraftFiles, removeDraft, notifyTyping, stopTyping, reset, setError,
  }
})
