import { test } from 'node:test'
import assert from 'node:assert/strict'
import { connect } from 'node:net'
import { chatForTests } from './test-support.ts'

const t = chatForTests('edge')
const GB10 = 10 * 1024 ** 3

/**
 * A raw request that declares (or does not declare) a length, sends its first bytes and then a byte
 * now and then, as a slow client would, until the server closes the connection. Resolves with the
 * answer's status and text once the server has closed it (the deadline only ends a hang).
 */
function slowRequest(o: { method: string; path: string; headers: Record<string, string>; first: Buffer; chunked?: boolean }): Promise<{ status: number; text: string }> {
  const url = new URL(t.srv.origin)
  return new Promise((resolve, reject) => {
    const sock = connect(Number(url.port), url.hostname)
    let got = ''
    let trickle: ReturnType<typeof setInterval> | undefined
    const deadline = setTimeout(() => {
      sock.destroy()
      reject(new Error(`the connection stayed open; answer so far: ${JSON.stringify(got.slice(0, 200))}`))
    }, 60_000)
    const piece = (b: Buffer) => (o.chunked ? Buffer.concat([Buffer.from(`${b.length.toString(16)}\r\n`), b, Buffer.from('\r\n')]) : b)
    sock.on('connect', () => {
      const head = [`${o.method} ${o.path} HTTP/1.1`, `Host: ${url.host}`, ...Object.entries(o.headers).map(([k, v]) => `${k}: ${v}`), o.chunked ? 'Transfer-Encoding: chunked' : '', '', ''].filter((l, i, a) => l || i >= a.length - 2)
      sock.write(head.join('\r\n'))
      sock.write(piece(o.first))
      trickle = setInterval(() => sock.writable && sock.write(piece(Buffer.from('x'))), 50)
    })
    sock.setEncoding('latin1')
    sock.on('data', (c: string) => (got += c))
    sock.on('error', () => {}) // writes after the server's close
    sock.on('close', () => {
      clearInterval(trickle)
      clearTimeout(deadline)
      const m = got.match(/^HTTP\/1\.1 (\d+)/)
      const body = got.slice(got.indexOf('\r\n\r\n') + 4)
      resolve({ status: m ? Number(m[1]) : 0, text: Buffer.from(body, 'latin1').toString('utf8') })
    })
  })
}

test('a huge declared length on a small route is answered 413 and the connection closed, not read', async () => {
  const u = await t.user()
  for (const [method, path, token] of [['POST', '/auth/login', null], ['POST', '/servers', u.token], ['PATCH', '/users/me', u.token]] as const) {
    const r = await slowRequest({
      method, path, first: Buffer.from('{"a":'),
      headers: { 'Content-Type': 'application/json', 'Content-Length': String(GB10), ...(token ? { Authorization: `Bearer ${token}` } : {}) },
    })
    assert.equal(r.status, 413, path)
    assert.match(r.text, /Слишком большой запрос/, path)
  }
  assert.equal((await t.call('GET', '/health')).status, 200)
})

test('a slow huge upload is answered and closed: declared too large, or past the limit without a declared length', async () => {
  const owner = await t.user()
  const made = (await t.call('POST', '/servers', { name: `Край ${t.n}` }, owner.token)).body
  const path = `/channels/${made.server.channels[0].id}/attachments`
  const boundary = 'edgeboundary'
  const head = Buffer.from(`--${boundary}\r\nContent-Disposition: form-data; name="file"; filename="big.bin"\r\nContent-Type: application/octet-stream\r\n\r\n`)
  const headers = { Authorization: `Bearer ${owner.token}`, 'Content-Type': `multipart/form-data; boundary=${boundary}` }
  const declared = await slowRequest({ method: 'POST', path, headers: { ...headers, 'Content-Length': String(GB10) }, first: head })
  assert.equal(declared.status, 413)
  assert.match(declared.text, /Файл слишком большой/)
  // no length: the file's bytes pass the limit, then keep trickling
  const chunked = await slowRequest({ method: 'POST', path, headers, first: Buffer.concat([head, Buffer.alloc(26 * 1024 * 1024, 7)]), chunked: true })
  assert.equal(chunked.status, 413)
  assert.match(chunked.text, /Файл слишком большой/)
  assert.equal([...t.srv.state.uploads.values()].filter((x) => x.ownerId === owner.user.id).length, 0)
})
