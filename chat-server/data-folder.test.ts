// The data folder is safe to point anywhere: a folder that is not ours is refused untouched, one folder
// serves one server, a folder it cannot write to is refused at the start, what it writes is the owner's
// alone, the database file itself holds what was answered once writes pause, and a damaged database is
// refused with a sentence.
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { execFileSync, spawn } from 'node:child_process'
import { createHash } from 'node:crypto'
import { copyFileSync, mkdirSync, mkdtempSync, openSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync, writeSync, closeSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import Database from 'better-sqlite3'
import { io as ioc, type Socket } from 'socket.io-client'
import { startChatServer } from './server.ts'
import { restCaller } from './test-support.ts'
import { StoreError } from './store.ts'

const here = new URL('.', import.meta.url).pathname
const tempDir = () => mkdtempSync(join(tmpdir(), 'qox-folder-test-'))
const isRoot = process.getuid?.() === 0

function snapshot(dir: string): Record<string, string> {
  const out: Record<string, string> = {}
  const walk = (d: string) => {
    for (const f of readdirSync(d)) {
      const p = join(d, f)
      if (statSync(p).isDirectory()) {
        out[`${p.slice(dir.length)}/`] = 'dir'
        walk(p)
      } else out[p.slice(dir.length)] = createHash('sha256').update(readFileSync(p)).digest('hex')
    }
  }
  walk(dir)
  return out
}
/** The command run on a folder: its exit code and what it said. */
// not spawnSync: a server of this process must go on answering meanwhile (a blocked loop lets its
// kept-alive connections time out under the next request)
function run(dir: string): Promise<{ status: number | null; stderr: string }> {
  return new Promise((resolve) => {
    const p = spawn(process.execPath, ['--import', 'tsx', 'main.ts', '--port', '0', '--data-dir', dir], { cwd: here, timeout: 120000, stdio: ['ignore', 'ignore', 'pipe'] })
    let stderr = ''
    p.stderr.setEncoding('utf8').on('data', (d: string) => (stderr += d))
    p.on('close', (status) => resolve({ status, stderr }))
  })
}
const mode = (p: string) => (statSync(p).mode & 0o777).toString(8)

async function someData(dir: string) {
  const srv = await startChatServer({ dataDir: dir })
  const call = restCaller(() => srv.origin)
  const a = (await call('POST', '/auth/register', { username: 'owner1', email: 'owner1@x.test', password: 'password1', termsAccepted: true })).body
  const created = (await call('POST', '/servers', { name: 'Папка' }, a.token)).body
  return { srv, call, token: a.token as string, channelId: created.server.channels[0].id as string }
}
function sock(origin: string, token: string): Promise<Socket> {
  const s = ioc(origin, { auth: { token }, reconnection: false, transports: ['websocket'] })
  return new Promise((resolve, reject) => {
    s.once('presence:ready', () => resolve(s))
    s.once('connect_error', reject)
  })
}

test('a folder that is neither empty nor ours is refused with its reason and nothing in it is deleted', async () => {
  const cases: [string, (dir: string) => void][] = [
    // a home folder that happens to hold a folder named files with names the server would take for its own
    ['a folder with files/', (dir) => {
      mkdirSync(join(dir, 'files'))
      writeFileSync(join(dir, 'files', 'MyHolidayPhotos2024'), 'личное')
      writeFileSync(join(dir, 'notes.txt'), 'заметки')
    }],
    ['a folder of other things', (dir) => {
      writeFileSync(join(dir, 'report.pdf'), 'x')
      mkdirSync(join(dir, 'incoming'))
    }],
  ]
  for (const [name, make] of cases) {
    const dir = tempDir()
    try {
      make(dir)
      const before = snapshot(dir)
      await assert.rejects(startChatServer({ dataDir: dir }), (e: unknown) => e instanceof StoreError && /не пуста и не похожа на папку данных чат-сервера/.test(e.message), name)
      assert.deepEqual(snapshot(dir), before, `${name}: untouched`)
      const r = await run(dir)
      assert.equal(r.status, 1, `${name}: ${r.stderr}`)
      assert.match(r.stderr, /не пуста и не похожа на папку данных/, name)
      assert.deepEqual(snapshot(dir), before, `${name}: untouched by the command`)
    } finally {
      rmSync(dir, { recursive: true, force: true })
    }
  }
  // an empty folder, and one not there yet, are taken
  const empty = tempDir()
  try {
    await (await startChatServer({ dataDir: empty })).close()
    await (await startChatServer({ dataDir: join(empty, 'new', 'data') })).close()
  } finally {
    rmSync(empty, { recursive: true, force: true })
  }
})

test('a second server on the same folder is refused while the first runs, and takes it once the first is gone', async () => {
  const dir = tempDir()
  const { srv, call, token } = await someData(dir)
  try {
    await assert.rejects(startChatServer({ dataDir: dir }), (e: unknown) => e instanceof StoreError && /уже открыта другим чат-сервером/.test(e.message))
    const r = await run(dir)
    assert.equal(r.status, 1, r.stderr)
    assert.match(r.stderr, /уже открыта другим чат-сервером/)
    assert.equal((await call('GET', '/auth/me', undefined, token)).status, 200, 'the first goes on')
  } finally {
    await srv.close()
  }
  try {
    const again = await startChatServer({ dataDir: dir })
    assert.equal((await restCaller(() => again.origin)('GET', '/auth/me', undefined, token)).status, 200)
    await again.close()
  } finally {
    rmSync(dir, { recursive: true, force: true })
  }
})

test('a folder the server cannot write to is refused at the start', { skip: isRoot ? false : 'a read-only mount needs root' }, async () => {
  const dir = tempDir()
  execFileSync('mount', ['-t', 'tmpfs', '-o', 'size=8m', 'tmpfs', dir])
  try {
    const { srv } = await someData(dir)
    await srv.close()
    execFileSync('mount', ['-o', 'remount,ro', dir])
    await assert.rejects(startChatServer({ dataDir: dir }), (e: unknown) => e instanceof StoreError && /нельзя писать/.test(e.message))
    const r = await run(dir)
    assert.equal(r.status, 1, r.stderr)
    assert.match(r.stderr, /В папку данных .* нельзя писать/)
  } finally {
    execFileSync('umount', ['-l', dir])
    rmSync(dir, { recursive: true, force: true })
  }
})

test('the database, its log and the files are the owner\'s alone (0600 in 0700), also in a folder an older version made readable', async () => {
  const root = tempDir()
  const dir = join(root, 'data')
  try {
    const { srv, token, channelId } = await someData(dir)
    const form = new FormData()
    form.append('file', new Blob(['тайное']), 'a.txt')
    const up = await fetch(`${srv.origin}/channels/${channelId}/attachments`, { method: 'POST', headers: { Authorization: `Bearer ${token}` }, body: form })
    assert.equal(up.status, 200)
    const stored = readdirSync(join(dir, 'files')).filter((f) => f !== 'incoming')
    assert.equal(stored.length, 1)
    assert.deepEqual(
      [mode(dir), mode(join(dir, 'chat.db')), mode(join(dir, 'chat.db-wal')), mode(join(dir, 'files')), mode(join(dir, 'files', 'incoming')), mode(join(dir, 'files', stored[0]))],
      ['700', '600', '600', '700', '700', '600'],
    )
    await srv.close()
    // as an older version left it
    execFileSync('chmod', ['-R', 'go+rX', dir])
    execFileSync('chmod', ['644', join(dir, 'chat.db')])
    const again = await startChatServer({ dataDir: dir })
    assert.deepEqual([mode(dir), mode(join(dir, 'chat.db')), mode(join(dir, 'files'))], ['700', '600', '700'])
    await again.close()
  } finally {
    rmSync(root, { recursive: true, force: true })
  }
})

test('once writes pause, the database file itself holds what was answered', async () => {
  const dir = tempDir()
  const copy = tempDir()
  const srv = await startChatServer({ dataDir: dir, checkpointIdleMs: 300 })
  try {
    const call = restCaller(() => srv.origin)
    const a = (await call('POST', '/auth/register', { username: 'waller', email: 'waller@x.test', password: 'password1', termsAccepted: true })).body
    const channelId = (await call('POST', '/servers', { name: 'Журнал' }, a.token)).body.server.channels[0].id
    const s = await sock(srv.origin, a.token)
    const sent = await s.timeout(20000).emitWithAck('message:send', { channelId, content: 'в самом файле' })
    s.close()
    assert.equal(sent.ok, true)
    // the file alone, as a copy of chat.db without its log would be
    const inFile = () => {
      copyFileSync(join(dir, 'chat.db'), join(copy, 'chat.db'))
      const db = new Database(join(copy, 'chat.db'), { readonly: true })
      try {
        return (db.prepare('SELECT content FROM messages WHERE id = ?').get(sent.data.id) as { content: string } | undefined)?.content
      } catch {
        return undefined
      } finally {
        db.close()
      }
    }
    const deadline = Date.now() + 60_000
    let got = inFile()
    while (got === undefined && Date.now() < deadline) {
      await new Promise((r) => setTimeout(r, 100))
      got = inFile()
    }
    assert.equal(got, 'в самом файле')
  } finally {
    await srv.close()
    rmSync(dir, { recursive: true, force: true })
    rmSync(copy, { recursive: true, force: true })
  }
})

test('a damaged database page is refused with a sentence that names it, not a stack trace', async () => {
  const dir = tempDir()
  try {
    const { srv } = await someData(dir)
    await srv.close()
    const db = new Database(join(dir, 'chat.db'), { readonly: true })
    const pageSize = db.pragma('page_size', { simple: true }) as number
    const pages = (db.prepare("SELECT pageno FROM dbstat WHERE name IN ('users', 'servers')").all() as { pageno: number }[]).map((r) => r.pageno)
    db.close()
    assert.ok(pages.length > 0)
    const fd = openSync(join(dir, 'chat.db'), 'r+')
    for (const p of pages) writeSync(fd, Buffer.alloc(pageSize, 0x5a), 0, pageSize, (p - 1) * pageSize)
    closeSync(fd)
    await assert.rejects(startChatServer({ dataDir: dir }), (e: unknown) => e instanceof StoreError && /поврежден/.test(e.message))
    const r = await run(dir)
    assert.equal(r.status, 1, r.stderr)
    assert.match(r.stderr, /поврежден/)
    assert.doesNotMatch(r.stderr, /\n\s+at /, 'no stack trace')
  } finally {
    rmSync(dir, { recursive: true, force: true })
  }
})
