// @vitest-environment node
// Names that reach the client over the realtime channel are read without direction controls, whatever
// the server sends: the real local chat server sends the events, the spoofed names put into them here.
import { afterAll, beforeAll, describe, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { io as ioc } from 'socket.io-client'
import { startChatServer, type ChatServer } from '../../../chat-server/server.ts'
import { chatClient, until } from './support/chat'
import { plainName, unseenName } from '../../src/lib/plain-names'
import { cleanName } from '../../../chat-server/names.ts'

let srv: ChatServer
let rt: typeof import('../../src/lib/realtime')
const { rest, register } = chatClient(() => srv.origin)

beforeAll(async () => {
  srv = await startChatServer()
  vi.stubEnv('VITE_API_ORIGIN', srv.origin)
  rt = await import('../../src/lib/realtime')
  setActivePinia(createPinia())
})
afterAll(async () => {
  rt.socket.disconnect()
  await srv.close()
})

describe('names made plain', () => {
  it.each([
    ['счёт\u202Efdp.exe', 'счётfdp.exe'],
    ['\u2067a\u2069\u202Ab\u202C\u200E\u200Fc\u202B\u202D\u2066\u2068', 'abc'],
    ['tab\tand\u0085 C1', 'taband C1'],
    ['שלום', 'שלום'],
  ])('plainName(%j)', (name, plain) => {
    expect(plainName(name)).toBe(plain)
  })

  it('a message event whose file and author names carry direction controls shows them plain; its text keeps its marks', async () => {
    const alice = await register('bidi_alice')
    const made = await rest('POST', '/servers', { name: 'Счета' }, alice.token)
    const channelId = made.body.server.channels[0].id
    const auth = (await import('../../src/stores/auth')).useAuthStore()
    const users = (await import('../../src/stores/users')).useUsersStore()
    const msgs = (await import('../../src/stores/messages')).useMessagesStore()
    auth.token = alice.token
    auth.user = alice.user
    await msgs.openChannel(channelId)
    const s = ioc(srv.origin, { auth: { token: alice.token }, transports: ['websocket'], reconnection: false })
    await new Promise((r) => s.once('presence:ready', r))
    const sent: any = await s.timeout(3000).emitWithAck('message:send', { channelId, content: 'счёт' })
    await until(() => msgs.messages.length === 1)
    // the server's own view of the message, with spoofed names put in
    const m = { ...msgs.messages[0], id: sent.data.id, content: 'שלום\u200F!', author: { ...msgs.messages[0].author, displayName: '\u202Eнимда' } }
    m.attachments = [{ id: 'a1', filename: 'счёт\u202Efdp.exe', size: 3, mimeType: 'application/octet-stream', url: `${srv.origin}/uploads/x`, width: null, height: null }]
    srv.ctx.io.to(`chan:${channelId}`).emit('message:updated', m)
    await until(() => msgs.messages[0].attachments.length === 1)
    expect(msgs.messages[0].attachments[0].filename).toBe('счётfdp.exe')
    expect(msgs.messages[0].author.displayName).toBe('нимда')
    expect(users.nameOf(alice.user.id)).toBe('нимда')
    expect(msgs.messages[0].content).toBe('שלום\u200F!')
    s.close()
  })
})

describe('names that show nothing', () => {
  // the client refuses before sending exactly what the chat server would keep as no name at all
  it.each([
    ['\u200B', true], ['\u3164\u3164', true], [' \u2800 ', true], ['\u202E\u200F\uFEFF\u00AD', true], ['\u2060\u034F\u180E', true], ['\u200D\u200C', true],
    ['a\u200B', false], ['💙', false], ['‍👩‍💻', false], ['   ', false], ['', false], ['·', false], ['Клуб', false],
  ])('unseenName(%j) = %s, as the chat server sees it', (name, unseen) => {
    expect(unseenName(name)).toBe(unseen)
    expect(unseenName(name)).toBe(name.trim() !== '' && cleanName(name) === '')
  })
})
