// The voice module is its own chunk: loaded on the first join and kept for the page's life.

/** A lazy import that is made once; a failed load is forgotten so the next call tries again. */
export function lazyImport<T>(load: () => Promise<T>): () => Promise<T> {
  let pending: Promise<T> | null = null
  return () => {
    pending ??= load().catch((e) => {
      pending = null
      throw e
    })
    return pending
  }
}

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
