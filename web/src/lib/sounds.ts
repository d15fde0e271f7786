// Interface sounds: played locally through one audio context, never into a voice channel.
import { audioDevicePrefs, type SinkableContext } from './devices'
import { readString, writeJson } from './storage'

export const SOUNDS_KEY = 'qox_sounds'
export const THROTTLE_MS = 90

export const soundNames = [
  'achievement', 'deafen-off', 'deafen-on', 'join', 'leave', 'mention',
  'message', 'mic-off', 'mic-on', 'screen-on', 'screen-watch',
] as const
export type SoundName = (typeof soundNames)[number]

/** Name → file url from a file list (path → url); the first file of a name wins. */
export function buildSoundTable(files: Record<string, string>, warn: (text: string) => void = console.warn): Map<string, string> {
  const table = new Map<string, string>()
  const fileOf = new Map<string, string>()
  for (const [path, url] of Object.entries(files)) {
    const base = path.split('/').pop() ?? path
    const name = base.replace(/\.[^.]*$/, '')
    const first = fileOf.get(name)
    if (first !== undefined) {
      warn(`[sounds] для «${name}» найдено больше одного файла; играет ${first}, лишний — ${base}. Оставьте один.`)
      continue
    }
    fileOf.set(name, base)
    table.set(name, url)
  }
  return table
}

const files = import.meta.glob('../assets/sounds/*', { eager: true, query: '?url', import: 'default' }) as Record<string, string>
let table = buildSoundTable(files)

export interface SoundPrefs {
  enabled: boolean
  volume: number
}

function clamp01(n: number): number {
  return Math.min(1, Math.max(0, n))
}

export function parseSoundPrefs(raw: string | null): SoundPrefs {
  const defaults = { enabled: true, volume: 0.5 }
  if (raw === null) return defaults
  try {
    const v = JSON.parse(raw)
    if (!v || typeof v !== 'object' || Array.isArray(v)) return defaults
    return {
      enabled: typeof v.enabled === 'boolean' ? v.enabled : true,
      volume: typeof v.volume === 'number' && Number.isFinite(v.volume) ? clamp01(v.volume) : 0.5,
    }
  } catch {
    return defaults
  }
}

let prefs: SoundPrefs = parseSoundPrefs(readString(SOUNDS_KEY))

export function soundPrefs(): SoundPrefs {
  return { ...prefs }
}

export function setSoundPrefs(patch: Partial<SoundPrefs>): SoundPrefs {
  const next = { ...prefs }
  if (typeof patch.enabled === 'boolean') next.enabled = patch.enabled
  if (typeof patch.volume === 'number' && Number.isFinite(patch.volume)) next.volume = clamp01(patch.volume)
  prefs = next
  writeJson(SOUNDS_KEY, prefs)
  return { ...prefs }
}

// ---- player ----

interface Backend {
  now: () => number
  createContext: () => AudioContext
  fetchBytes: (url: string) => Promise<ArrayBuffer>
}

const defaultBackend: Backend = {
  now: () => performance.now(),
  createContext: () => new AudioContext(),
  fetchBytes: async (url) => {
    const res = await fetch(url)
    if (!res.ok) throw new Error(`HTTP ${res.status}`)
    return res.arrayBuffer()
  },
}
let backend: Backend = defaultBackend

let ctx: AudioContext | null = null
let outputId: string | null = audioDevicePrefs().outputId
const decoded = new Map<string, AudioBuffer>()
const loading = new Map<string, Promise<AudioBuffer | null>>()
const lastStart = new Map<string, number>()

async function applyOutput(c: AudioContext): Promise<void> {
  const setSink = (c as SinkableContext).setSinkId
  if (typeof setSink !== 'function') return
  try {
    await setSink.call(c, outputId ?? '')
  } catch (e) {
    console.warn('[sounds] устройство вывода не применилось:', e)
  }
}

function context(): AudioContext {
  if (!ctx) {
    ctx = backend.createContext()
    void applyOutput(ctx)
  }
  return ctx
}

function load(name: string): Promise<AudioBuffer | null> {
  const ready = decoded.get(name)
  if (ready) return Promise.resolve(ready)
  const pending = loading.get(name)
  if (pending) return pending
  const url = table.get(name)
  if (!url) {
    console.warn(`[sounds] нет файла для «${name}»`)
    return Promise.resolve(null)
  }
  const file = url.split('/').pop() ?? url
  const job = (async () => {
    try {
      const bytes = await backend.fetchBytes(url)
      const buf = await context().decodeAudioData(bytes)
      decoded.set(name, buf)
      return buf
    } catch (e) {
      console.warn(`[sounds] не удалось прочитать «${name}» (${file}):`, e)
      return null
    } finally {
      loading.delete(name)
    }
  })()
  loading.set(name, job)
  return job
}

export function preloadSounds(names: readonly string[]): void {
  if (!prefs.enabled) return
  for (const n of names) void load(n)
}

export function setSoundOutputDevice(id: string | null): void {
  outputId = id
  if (ctx) void applyOutput(ctx)
}

/** Resolves when the cue was started or given up; callers need not wait. */
export function playSound(name: string): Promise<void> {
  if (!prefs.enabled || prefs.volume === 0) return Promise.resolve()
  const t = backend.now()
  const last = lastStart.get(name)
  if (last !== undefined && t - last < THROTTLE_MS) return Promise.resolve()
  lastStart.set(name, t)
  return (async () => {
    const buf = await load(name)
    if (!buf) return
    const c = context()
    if (c.state === 'suspended') {
      try {
        await c.resume()
      } catch {
        return
      }
    }
    if (!prefs.enabled || prefs.volume === 0) return
    const src = c.createBufferSource()
    src.buffer = buf
    const gain = c.createGain()
    gain.gain.value = prefs.volume * prefs.volume
    src.connect(gain)
    gain.connect(c.destination)
    src.onended = () => {
      src.disconnect()
      gain.disconnect()
    }
    src.start()
  })()
}

/** Swaps the clock, context and file reader, and forgets all player state; for tests only. */
export function _setSoundBackendForTests(b: Partial<Backend> | null, files?: Record<string, string>): void {
  backend = b ? { ...defaultBackend, ...b } : defaultBackend
  ctx = null
  decoded.clear()
  loading.clear()
  lastStart.clear()
  prefs = parseSoundPrefs(readString(SOUNDS_KEY))
  if (files) table = buildSoundTable(files)
}
