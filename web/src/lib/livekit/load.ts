// The voice module is its own chunk: loaded on the first join and kept for the page's life.

import { lazyImport } from '../lazy-import'

export type VoiceModule = typeof import('./index')

let loaded: VoiceModule | null = null
const importVoice = lazyImport(() => import('./index'))

export async function loadVoiceModule(): Promise<VoiceModule> {
  const m = await importVoice()
  loaded = m
  return m
}

/** The voice module when it has been loaded, else null (nothing is loaded by asking). */
export function voiceModuleIfLoaded(): VoiceModule | null {
  return loaded
}
