// Audio device preferences (chosen microphone and output), device listing and the microphone probe.
import { readString, writeJson } from './storage'

export const AUDIO_DEVICES_KEY = 'qox_audio_devices'

export interface AudioDevicePrefs {
  inputId: string | null
  outputId: string | null
}

// The browser's names for the system's own device: a choice of one of them is the system's device.
const SYSTEM_ALIASES = new Set(['default', 'communications'])

export function isSystemDeviceAlias(id: string): boolean {
  return SYSTEM_ALIASES.has(id)
}

function idOf(v: unknown): string | null {
  return typeof v === 'string' && v !== '' && !SYSTEM_ALIASES.has(v) ? v : null
}

export function parseAudioDevicePrefs(raw: string | null): AudioDevicePrefs {
  if (raw === null) return { inputId: null, outputId: null }
  try {
    const v = JSON.parse(raw)
    if (!v || typeof v !== 'object' || Array.isArray(v)) return { inputId: null, outputId: null }
    return { inputId: idOf(v.inputId), outputId: idOf(v.outputId) }
  } catch {
    return { inputId: null, outputId: null }
  }
}

let prefs: AudioDevicePrefs = parseAudioDevicePrefs(readString(AUDIO_DEVICES_KEY))

export function audioDevicePrefs(): AudioDevicePrefs {
  return { ...prefs }
}

export function saveAudioDevicePrefs(next: Partial<AudioDevicePrefs>): AudioDevicePrefs {
  prefs = { inputId: idOf(next.inputId), outputId: idOf(next.outputId) }
  writeJson(AUDIO_DEVICES_KEY, prefs)
  return { ...prefs }
}

/** Re-reads storage; for tests. */
export function reloadAudioDevicePrefs(): void {
  prefs = parseAudioDevicePrefs(readString(AUDIO_DEVICES_KEY))
}

export interface AudioDeviceEntry {
  deviceId: string
  label: string
  kind: 'audioinput' | 'audiooutput'
}

function mediaDevices(): MediaDevices | null {
  return typeof navigator !== 'undefined' && navigator.mediaDevices ? navigator.mediaDevices : null
}

export async function listAudioDevices(): Promise<AudioDeviceEntry[]> {
  const md = mediaDevices()
  if (!md || typeof md.enumerateDevices !== 'function') return []
  try {
    const all = await md.enumerateDevices()
    return all
      .filter((d) => d.kind === 'audioinput' || d.kind === 'audiooutput')
      .map((d) => ({ deviceId: d.deviceId, label: d.label, kind: d.kind as AudioDeviceEntry['kind'] }))
  } catch {
    return []
  }
}

export type MicProbe = 'granted' | 'missing' | 'denied' | 'unavailable'

export async function probeMicrophone(): Promise<MicProbe> {
  const md = mediaDevices()
  if (!md || typeof md.getUserMedia !== 'function') return 'unavailable'
  try {
    const stream = await md.getUserMedia({ audio: true })
    for (const t of stream.getTracks()) t.stop()
    return 'granted'
  } catch (e) {
    const name = (e as { name?: string } | null)?.name
    return name === 'NotFoundError' || name === 'OverconstrainedError' ? 'missing' : 'denied'
  }
}

/** AudioContext.setSinkId is newer than the DOM typings in use. */
export type SinkableContext = AudioContext & { setSinkId?: (sinkId: string) => Promise<void> }

export type MicPermission = 'granted' | 'denied' | 'prompt' | 'unsupported'

export async function micPermissionState(): Promise<MicPermission> {
  const perms: Permissions | undefined = typeof navigator !== 'undefined' ? navigator.permissions : undefined
  if (!perms || typeof perms.query !== 'function') return 'unsupported'
  try {
    // 'microphone' is a Chromium name that the DOM typings do not list
    const st = await perms.query({ name: 'microphone' as PermissionName })
    if (st.state === 'granted' || st.state === 'denied') return st.state
    return 'prompt'
  } catch {
    return 'unsupported'
  }
}

export function watchDeviceChanges(cb: () => void): () => void {
  const md = mediaDevices()
  if (!md || typeof md.addEventListener !== 'function') return () => {}
  md.addEventListener('devicechange', cb)
  return () => md.removeEventListener('devicechange', cb)
}

export const canRouteAudioOutput: boolean =
  typeof AudioContext !== 'undefined' && typeof (AudioContext.prototype as SinkableContext).setSinkId === 'function'
