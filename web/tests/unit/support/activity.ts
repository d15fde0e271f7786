// Helpers for the activity tests: a clock run by hand, local storage for the node environment,
// and a stand-in of the desktop frame's page internals (the native side has no stand-in here).
import type { Clock } from '../../../src/lib/clock'

export interface ManualClock extends Clock {
  advance(ms: number): void
  /** Delay the timer was set with, or null when it is not pending. */
  delayOf(id: unknown): number | null
  set(t: number): void
}

export function manualClock(start = Date.now()): ManualClock {
  let t = start
  let seq = 0
  const timers = new Map<number, { at: number; ms: number; fn: () => void; every: boolean }>()
  const add = (fn: () => void, ms: number, every: boolean) => {
    const id = ++seq
    timers.set(id, { at: t + ms, ms, fn, every })
    return id
  }
  return {
    now: () => t,
    setTimeout: (fn, ms) => add(fn, ms, false),
    clearTimeout: (id) => void timers.delete(id as number),
    setInterval: (fn, ms) => add(fn, ms, true),
    clearInterval: (id) => void timers.delete(id as number),
    delayOf: (id) => timers.get(id as number)?.ms ?? null,
    set: (v) => (t = v),
    advance(ms) {
      const end = t + ms
      for (;;) {
        let next: [number, { at: number; ms: number; fn: () => void; every: boolean }] | null = null
        for (const e of timers) if (e[1].at <= end && (!next || e[1].at < next[1].at)) next = e
        if (!next) break
        const [id, timer] = next
        t = Math.max(t, timer.at)
        if (timer.every) timer.at += timer.ms
        else timers.delete(id)
        timer.fn()
      }
      t = end
    },
  }
}

export class MemoryStorage {
  private m = new Map<string, string>()
  get length() {
    return this.m.size
  }
  key(i: number) {
    return [...this.m.keys()][i] ?? null
  }
  getItem(k: string) {
    return this.m.has(k) ? this.m.get(k)! : null
  }
  setItem(k: string, v: string) {
    this.m.set(k, String(v))
  }
  removeItem(k: string) {
    this.m.delete(k)
  }
  clear() {
    this.m.clear()
  }
}

type Answer = (args: any) => unknown

/** Frame internals: commands answered from a table, native events sent by the test. */
export function fakeFrame(answers: Record<string, Answer> = {}) {
  const calls: { cmd: string; args: any }[] = []
  const listeners = new Map<string, Set<(p: unknown) => void>>()
  const internals = {
    invoke(cmd: string, args: unknown) {
      calls.push({ cmd, args })
      const a = answers[cmd]
      if (!a) return Promise.reject(`Command ${cmd} not found`)
      try {
        return Promise.resolve(a(args))
      } catch (e) {
        return Promise.reject(e)
      }
    },
    listen(event: string, cb: (p: unknown) => void) {
      if (!listeners.has(event)) listeners.set(event, new Set())
      listeners.get(event)!.add(cb)
      return () => void listeners.get(event)!.delete(cb)
    },
    channel: () => 0,
  }
  return {
    internals,
    calls,
    answers,
    count: (cmd: string) => calls.filter((c) => c.cmd === cmd).length,
    listening: (event: string) => listeners.get(event)?.size ?? 0,
    emit: (event: string, payload: unknown) => listeners.get(event)?.forEach((cb) => cb(payload)),
  }
}

/** The "system browser": follows the authorize address to the redirect and answers its query. */
export async function authorizeInBrowser(url: string): Promise<string> {
  const res = await fetch(url, { redirect: 'manual' })
  const location = res.headers.get('location')
  if (!location) throw new Error(`authorize answered ${res.status}`)
  return new URL(location).search.replace(/^\?/, '')
}
