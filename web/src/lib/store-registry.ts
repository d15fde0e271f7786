// Stores looked up by name, so the root view drives every store that exists in the build
// (each area's store lands on its own; a missing one is simply skipped).
const modules = import.meta.glob('../stores/*.ts', { eager: true }) as Record<string, Record<string, unknown>>

export type LooseStore = Record<string, any>

export function optionalStore(name: string): LooseStore | null {
  const mod = modules[`../stores/${name}.ts`]
  const hook = mod?.[`use${name[0].toUpperCase()}${name.slice(1)}Store`]
  return typeof hook === 'function' ? (hook() as LooseStore) : null
}

/** Calls store[method]() when both exist; a failure is logged, never thrown. */
export function callIf(store: LooseStore | null, method: string, ...args: unknown[]): unknown {
  const fn = store?.[method]
  if (typeof fn !== 'function') return undefined
  try {
    const r = fn(...args)
    if (r && typeof (r as Promise<unknown>).catch === 'function') (r as Promise<unknown>).catch((e) => console.warn(`[app] ${method}:`, e))
    return r
  } catch (e) {
    console.warn(`[app] ${method}:`, e)
    return undefined
  }
}
