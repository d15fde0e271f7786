import { test } from 'node:test'
import assert from 'node:assert/strict'
import { chatForTests } from './test-support.ts'

const t = chatForTests('ua')

// An uploaded page or script opened from its address must not run as the server's origin: the answer
// sandboxes it, forbids loading anything and forbids guessing another type.
test('a stored file is answered sandboxed: no scripts, no loads, no type sniffing, offered as a download', async () => {
  const a = await t.user()
  const s = await t.call('POST', '/servers', { name: 'Файлы песочницы' }, a.token)
  const channelId = s.body.server.channels.find((c: any) => c.type === 'TEXT').id
  const form = new FormData()
  form.append('file', new Blob(['<script>parent.alert(document.cookie)</script>'], { type: 'text/html' }), 'страница.html')
  const up = await fetch(`${t.srv.origin}/channels/${channelId}/attachments`, { method: 'POST', headers: { Authorization: `Bearer ${a.token}` }, body: form })
  const url = ((await up.json()) as any).attachment.url as string
  const avatar = new FormData()
  avatar.append('file', new Blob([Buffer.from('89504e470d0a1a0a0000000d49484452', 'hex')], { type: 'image/png' }), 'a.png')
  const av = await fetch(`${t.srv.origin}/users/me/avatar`, { method: 'POST', headers: { Authorization: `Bearer ${a.token}` }, body: avatar })
  const avatarUrl = ((await av.json()) as any).avatarUrl as string
  for (const [address, disposition] of [[url, /^attachment; /], [avatarUrl, /^inline$/]] as const) {
    const r = await fetch(address)
    assert.equal(r.status, 200)
    const csp = (r.headers.get('content-security-policy') ?? '').split(';').map((d) => d.trim())
    assert.ok(csp.includes('sandbox'), `sandboxed: ${csp}`)
    assert.ok(csp.includes("default-src 'none'"), `nothing loads: ${csp}`)
    assert.equal(r.headers.get('x-content-type-options'), 'nosniff')
    assert.match(r.headers.get('content-disposition') ?? '', disposition)
  }
})
