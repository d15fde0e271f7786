import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { createHash, randomBytes } from 'node:crypto'
import { startExtServer, type ExtServer, DEFAULT_CLIENT_ID } from './server.ts'

let ext: ExtServer
before(async () => {
  ext = await startExtServer()
})
after(async () => {
  await ext.close()
})

const b64url = (b: Buffer) => b.toString('base64').replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '')
const redirect = 'http://127.0.0.1:45111/callback'

async function authorize(challenge: string, extra: Record<string, string> = {}) {
  const q = new URLSearchParams({ client_id: DEFAULT_CLIENT_ID, response_type: 'code', redirect_uri: redirect, scope: 'user-read-currently-playing', code_challenge_method: 'S256', code_challenge: challenge, state: 'st1', ...extra })
  return fetch(`${ext.origin}/authorize?${q}`, { redirect: 'manual' })
}
const token = (form: Record<string, string>) =>
  fetch(`${ext.origin}/api/token`, { method: 'POST', headers: { 'Content-Type': 'application/x-www-form-urlencoded' }, body: new URLSearchParams(form) })

test('authorization code with PKCE: the right verifier gets tokens, a wrong one and a reused code do not', async () => {
  const verifier = b64url(randomBytes(48))
  const challenge = b64url(createHash('sha256').update(verifier).digest())
  const r = await authorize(challenge)
  assert.equal(r.status, 302)
  const back = new URL(r.headers.get('location')!)
  assert.equal(back.origin + back.pathname, redirect)
  assert.equal(back.searchParams.get('state'), 'st1')
  const code = back.searchParams.get('code')!
  const bad = await token({ grant_type: 'authorization_code', code, redirect_uri: redirect, client_id: DEFAULT_CLIENT_ID, code_verifier: 'nope' })
  assert.equal(bad.status, 400)
  assert.equal((await bad.json()).error, 'invalid_grant')

  const r2 = await authorize(challenge)
  const code2 = new URL(r2.headers.get('location')!).searchParams.get('code')!
  const ok = await token({ grant_type: 'authorization_code', code: code2, redirect_uri: redirect, client_id: DEFAULT_CLIENT_ID, code_verifier: verifier })
  assert.equal(ok.status, 200)
  const t = await ok.json()
  assert.ok(t.access_token && t.refresh_token)
  assert.equal(t.expires_in, 3600)
  const again = await token({ grant_type: 'authorization_code', code: code2, redirect_uri: redirect, client_id: DEFAULT_CLIENT_ID, code_verifier: verifier })
  assert.equal(again.status, 400, 'a code is used once')

  const refreshed = await token({ grant_type: 'refresh_token', refresh_token: t.refresh_token, client_id: DEFAULT_CLIENT_ID })
  assert.equal(refreshed.status, 200)
  assert.notEqual((await refreshed.json()).access_token, t.access_token)
})

test('authorize refuses other clients and redirects off the loopback; a refusal comes back as error', async () => {
  assert.equal((await authorize('c', { client_id: 'f'.repeat(32) })).status, 400)
  assert.equal((await authorize('c', { redirect_uri: 'http://evil.test/callback' })).status, 400)
  ext.spotify.account = null
  const r = await authorize('c')
  ext.spotify.account = 'listener'
  assert.equal(new URL(r.headers.get('location')!).searchParams.get('error'), 'access_denied')
})

test('currently playing: 401 without a valid token, 204 with nothing, the track record, scripted failures', async () => {
  const t = ext.spotify.issue('dj')
  const get = (tok: string) => fetch(`${ext.origin}/v1/me/player/currently-playing`, { headers: { Authorization: `Bearer ${tok}` } })
  assert.equal((await get('wrong')).status, 401)
  assert.equal((await get(t.accessToken)).status, 204)
  ext.spotify.setPlaying('dj', { name: 'Песня', artists: ['A', 'B'], album: 'Альбом', images: [{ url: 'http://x/1', width: 640 }], url: 'https://open.spotify.com/track/1', durationMs: 200000 }, false, 1234)
  const p = await (await get(t.accessToken)).json()
  assert.equal(p.item.name, 'Песня')
  assert.deepEqual(p.item.artists.map((a: any) => a.name), ['A', 'B'])
  assert.equal(p.is_playing, false)
  assert.equal(p.progress_ms, 1234)
  ext.spotify.failNext('/v1/me/player/currently-playing', 500, 403)
  assert.equal((await get(t.accessToken)).status, 500)
  assert.equal((await get(t.accessToken)).status, 403)
  assert.equal((await get(t.accessToken)).status, 200)
  ext.spotify.notAdmitted.add('dj')
  assert.equal((await get(t.accessToken)).status, 403)
})

test('LRCLIB: get by title, artist and duration within 2 s; search lists; broken and dropped answers', async () => {
  ext.lrclib.add({ trackName: 'Звезда', artistName: 'Кино', duration: 245, plainLyrics: 'текст', syncedLyrics: '[00:01.00] текст' })
  const q = (path: string, p: Record<string, string>) => fetch(`${ext.origin}${path}?${new URLSearchParams(p)}`)
  const hit = await q('/api/get', { track_name: 'звезда', artist_name: 'кино', duration: '246' })
  assert.equal(hit.status, 200)
  assert.equal((await hit.json()).syncedLyrics, '[00:01.00] текст')
  assert.equal((await q('/api/get', { track_name: 'Звезда', artist_name: 'Кино', duration: '250' })).status, 404)
  const list = await (await q('/api/search', { track_name: 'Звез', artist_name: 'Кино' })).json()
  assert.equal(list.length, 1)
  ext.lrclib.mode = 'broken'
  await assert.rejects(async () => (await q('/api/search', { track_name: 'x', artist_name: 'y' })).json())
  ext.lrclib.mode = 'drop'
  await assert.rejects(q('/api/search', { track_name: 'x', artist_name: 'y' }))
  ext.lrclib.mode = 'ok'
})

test('Steam images exist only where registered', async () => {
  ext.steam.images.set(570, new Set(['library']))
  assert.equal((await fetch(`${ext.origin}/steam/apps/570/logo.png`)).status, 404)
  const lib = await fetch(`${ext.origin}/steam/apps/570/library_600x900.jpg`)
  assert.equal(lib.status, 200)
  assert.ok((await lib.arrayBuffer()).byteLength > 0)
  assert.equal((await fetch(`${ext.origin}/app/570/`)).status, 200)
})
