/**
 * A snapshot answer (a REST or acknowledged request that brings a whole list or item) and the realtime
 * events that change the same state travel two ways: an event may reach the page while the answer is on
 * its way, and the answer, read by the server before that change, would then put the older state back.
 *
 * Events go through `event`: applied at once and, while any answer is away, kept in their order. An
 * answer goes through `answer`: once taken in, the events that came after its request went out are
 * applied over it again, in order. The events this is used for carry the whole state of what they change
 * (or are idempotent), so applying one again after a snapshot that already holds it changes nothing,
 * and one the snapshot does not hold yet brings it up to date; none of them carry a version to compare.
 */
export interface SnapshotGate {
  event(apply: () => void): void
  answer<T>(call: () => Promise<T>, take: (answer: T) => boolean): Promise<boolean>
}

export function snapshotGate(): SnapshotGate {
  let seq = 0
  let away = 0
  const kept: { seq: number; apply: () => void }[] = []
  return {
    event(apply) {
      apply()
      if (away > 0) kept.push({ seq: ++seq, apply })
    },
    async answer(call, take) {
      away++
      const since = seq
      try {
        const got = await call()
        if (!take(got)) return false
        for (const k of kept) if (k.seq > since) k.apply()
        return true
      } finally {
        if (--away === 0) kept.length = 0
      }
    },
  }
}

/**
 * For state whose events and snapshot entries carry the server's time of the change (per person): the
 * latest time seen of each, so an older entry or event, whichever way it came, does not undo a newer one.
 * A missing time (0) is always taken: there is nothing to compare.
 */
export function latestTimes() {
  const seen = new Map<string, number>()
  return {
    /** True when `at` is not older than what was seen of `id` (and it is now the latest). */
    take(id: string, at: number): boolean {
      if (!(at > 0)) return true
      if (at < (seen.get(id) ?? 0)) return false
      seen.set(id, at)
      return true
    },
    clear: () => seen.clear(),
  }
}
