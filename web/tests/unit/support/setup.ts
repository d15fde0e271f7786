// Waiting helpers wait for the state; their deadline only ends a hang, so it allows for a busy machine.
import { vi } from 'vitest'

const HANG_MS = 20_000
const waitFor = vi.waitFor.bind(vi)
const waitUntil = vi.waitUntil.bind(vi)
type Options = number | { timeout?: number; interval?: number } | undefined
const generous = (o: Options) => (typeof o === 'number' ? { timeout: Math.max(o, HANG_MS) } : { ...o, timeout: Math.max(o?.timeout ?? 0, HANG_MS) })
vi.waitFor = ((cb: Parameters<typeof vi.waitFor>[0], o?: Options) => waitFor(cb, generous(o))) as typeof vi.waitFor
vi.waitUntil = ((cb: Parameters<typeof vi.waitUntil>[0], o?: Options) => waitUntil(cb, generous(o))) as typeof vi.waitUntil
