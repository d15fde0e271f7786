// A member kicked from a server stays out of its voice channel on livekit-server, which never revokes a
// token and hands every participant refresh tokens of its own: bob, in a call, is kicked; a client
// that comes back with his latest refresh token, or with the room token he was first given, gets in
// (the media server lets it) and is put out again by the chat server, which hears of the entry from
// the server's signed webhook. Alice, who stays, keeps her call throughout.
import { randomBytes } from 'node:crypto'
import { readFileSync } from 'node:fs'
import { createRequire } from 'node:module'
import type { Browser, Page } from 'playwright-core'
import { SignalResponse } from '@livekit/protocol'
import { startChatServer } from '../../../chat-server/server.ts'
import { roomService } from '../../../chat-server/media-rooms.ts'
import { startMediaServer } from '../../../media-server/start.mts'
import { CALL_BROWSER_FLAGS, chatCalls, check, closeServer, createServerAs, env, HANG_MS, joinServerAs, launch, RECORD_PEERS, serveDist, shot, signUp, store, until, waitFor } from './harness.ts'

const chatPort = Number(env('CHAT_PORT'))
const webPort = Number(env('WEB_PORT'))
const dist = env('DIST')
const web = `http://127.0.0.1:${webPort}`
const api = `http://127.0.0.1:${chatPort}`
const livekitUmd = readFileSync(createRequire(import.meta.url).resolve('livekit-client').replace(/livekit-client\.[^/]+$/, 'livekit-client.umd.js'), 'utf8')

const apiKey = 'e2e-kick'
const apiSecret = randomBytes(24).toString('hex')
let media = await startMediaServer({ apiKey, apiSecret, webhookUrls: [`${api}/media/webhook`] })
const rooms = roomService({ url: media.url, apiKey, apiSecret })
const inRoom = async (room: string) => (await rooms.listParticipants(room).catch(() => [])).map((p) => p.identity)
const chat = await startChatServer({
  port: chatPort, host: '127.0.0.1', extraOrigins: [web],
  media: { url: media.url, apiKey, apiSecret, webhook: true },
})
const files = await serveDist(dist, webPort)
const browser = await launch(CALL_BROWSER_FLAGS)
const calls = chatCalls(api)

async function register(b: Browser, name: string): Promise<Page> {
  const ctx = await b.newContext({ viewport: { width: 1280, height: 800 } })
  await ctx.addInitScript(RECORD_PEERS)
  const page = await ctx.newPage()
  await signUp(page, web, name)
  return page
}

/** The room tokens a page was handed: by the chat server, then the media server's refresh tokens, in order. */
function keepTokens(page: Page) {
  const given: string[] = []
  const refreshed: string[] = []
  page.on('response', async (r) => {
    if (r.url() === `${api}/voice/token` && r.ok()) given.push((await r.json()).token)
  })
  page.on('websocket', (ws) => {
    if (!ws.url().startsWith(media.url)) return
    ws.on('framereceived', ({ payload }) => {
      if (typeof payload === 'string') return
      const m = SignalResponse.fromBinary(new Uint8Array(payload)).message
      if (m.case === 'refreshToken') refreshed.push(m.value)
    })
  })
  return { given, refreshed }
}

/** A client of bob's own (livekit-client in a fresh page) that enters the room with `token`; gives how it fared. */
async function comeBack(token: string): Promise<{ connected: boolean; reason: number | null; error?: string }> {
  // the client's page of the same origin, its content policy set aside for the script added here
  const ctx = await browser.newContext({ bypassCSP: true })
  try {
    const page = await ctx.newPage()
    await page.goto(web + '/')
    await page.addScriptTag({ content: livekitUmd })
    await page.evaluate(async ([url, t]) => {
      const w = window as any
      const room = new w.LivekitClient.Room()
      w.__fate = { connected: false, reason: null }
      // let in: the media server answered the join (the removal may land before the connection is up)
      room.on('signalConnected', () => { w.__fate.connected = true })
      room.on('disconnected', (reason: number) => { w.__fate.reason = reason ?? -1 })
      await room.connect(url, t).catch((e: any) => { w.__fate.error = `${e?.message} ${e?.reason} ${e?.status}` })
    }, [media.url, token] as const)
    return await waitFor('the returning client is out again', () => page.evaluate(() => {
      const f = (window as any).__fate
      return f.reason !== null ? f : null
    }), 60000)
  } finally {
    await ctx.close()
  }
}

const member = (page: Page, userId: string) => page.locator(`li.vmember[data-user="${userId}"]`)
try {
  const alice = await register(browser, 'alice_k')
  const bob = await register(browser, 'bob_k')
  const bobTokens = keepTokens(bob)
  const aliceId = await store(alice, 'auth', 's.user.id') as string
  const bobId = await store(bob, 'auth', 's.user.id') as string
  const key = await createServerAs(alice, 'Выход')
  await joinServerAs(bob, 'Выход', key)
  await bob.locator('button.ch.voice').waitFor()
  const serverId = await store(alice, 'servers', 's.activeServerId') as string
  const channelId = await store(alice, 'servers', 's.voiceChannels[0].id') as string

  for (const page of [alice, bob]) {
    await page.locator('button.ch.voice', { hasText: 'Голосовой' }).click()
    await until(() => store(page, 'voice', 's.connected') as Promise<boolean>, (v) => v, 20000)
  }
  await member(alice, bobId).waitFor({ timeout: HANG_MS })
  check((await until(() => inRoom(channelId), (v) => v.length === 2, 20000)).length === 2, 'alice and bob are in the media room')
  await waitFor('the media server hands bob a refresh token', () => bobTokens.refreshed.length > 0, 30000)
  check(bobTokens.given.length === 1, 'bob was given one room token by the chat server')
  const kept = { refresh: bobTokens.refreshed.at(-1)!, first: bobTokens.given[0] }

  // alice kicks bob: his own client leaves the call and the media room
  const aliceToken = await alice.evaluate(() => localStorage.getItem('qox_token') as string)
  await calls.rest('DELETE', `/servers/${serverId}/members/${bobId}`, undefined, aliceToken)
  await until(() => store(bob, 'voice', 's.activeChannelId') as Promise<string | null>, (v) => v === null, 20000)
  check(await store(bob, 'voice', 's.activeChannelId') === null, 'kicked, bob\'s client ends its call')
  check(!(await until(() => inRoom(channelId), (v) => !v.includes(bobId), 20000)).includes(bobId), 'bob is out of the media room')
  await shot(alice, 'voice-kick-alice')

  for (const [what, token] of [['his latest refresh token', kept.refresh], ['the room token he was first given', kept.first]] as const) {
    const fate = await comeBack(token)
    check(fate.connected, `a client of bob's with ${what} gets into the room (the media server revokes nothing)`)
    check(fate.reason === 4, `and is put out again: removed from the room (reason ${fate.reason})`)
    check(!(await until(() => inRoom(channelId), (v) => !v.includes(bobId), 20000)).includes(bobId), 'bob is not in the media room')
  }
  check(await store(alice, 'voice', 's.connected') === true && (await inRoom(channelId)).includes(aliceId), 'alice is still in the call')

  // a media server that crashed and started again knows nothing of the kick: the webhook still holds
  media.kill('SIGKILL')
  await media.exited
  media = await startMediaServer({ apiKey, apiSecret, port: media.port, udpPort: media.udpPort, webhookUrls: [`${api}/media/webhook`] })
  await until(() => store(alice, 'voice', 's.connected && !s.reconnecting') as Promise<boolean>, (v) => v, 90000)
  check((await until(() => inRoom(channelId), (v) => v.includes(aliceId), 20000)).includes(aliceId), 'the media server restarts: alice is back in the call')
  const after = await comeBack(kept.refresh)
  check(after.connected && after.reason === 4, `on the restarted server bob's refresh token gets in and is put out again (reason ${after.reason})`)
  check(!(await inRoom(channelId)).includes(bobId), 'bob is not in the media room')
  check(await member(alice, bobId).count() === 0, 'and never lists bob in the channel again')
} finally {
  await browser.close().catch(() => {})
  await closeServer(files)
  await chat.close()
  await media.close()
}
