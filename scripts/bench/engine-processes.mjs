// The processes of one qox on a machine where others may run too (other checkouts, tests, a user's
// own): its engine is found by the debugging port it listens on, its renderers by their ancestry.
import fs from 'node:fs'

const stat = (pid) => { try { return fs.readFileSync(`/proc/${pid}/stat`, 'utf8') } catch { return '' } }
const comm = (st) => st.slice(st.indexOf('(') + 1, st.lastIndexOf(')'))
const parent = (st) => Number(st.slice(st.lastIndexOf(')') + 2).split(' ')[1])
const pids = () => fs.readdirSync('/proc').filter((d) => /^\d+$/.test(d)).map(Number)

/** The process listening on 127.0.0.1:`port` (qox's browser process for its debugging port), or null. */
export function listenerOf(port) {
  const hex = port.toString(16).toUpperCase().padStart(4, '0')
  const inodes = new Set()
  for (const table of ['/proc/net/tcp', '/proc/net/tcp6']) {
    let rows = []
    try { rows = fs.readFileSync(table, 'utf8').trim().split('\n').slice(1) } catch {}
    for (const row of rows) {
      const f = row.trim().split(/\s+/)
      // local address, state 0A = listening, inode
      if (f[1]?.endsWith(`:${hex}`) && f[3] === '0A') inodes.add(`socket:[${f[9]}]`)
    }
  }
  if (!inodes.size) return null
  for (const pid of pids()) {
    let fds = []
    try { fds = fs.readdirSync(`/proc/${pid}/fd`) } catch { continue }
    for (const fd of fds) {
      try { if (inodes.has(fs.readlinkSync(`/proc/${pid}/fd/${fd}`))) return pid } catch {}
    }
  }
  return null
}

/** The renderers of the engine whose browser process is `owner`: engine processes whose parent is an
 * engine process (a zygote) started by `owner` itself. Another qox's renderers are not among them. */
export function renderersOf(owner) {
  const found = []
  for (const pid of pids()) {
    const st = stat(pid)
    if (!comm(st).startsWith('QtWebEngine')) continue
    const zygote = stat(parent(st))
    if (comm(zygote).startsWith('QtWebEngine') && parent(zygote) === owner) found.push(pid)
  }
  return found
}
