import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'

// The native update client is reached only through the frame's internals: a fake of them stands
// in for it here (the real one is exercised by scripts/e2e/update.sh).
function fakeFrame() {
  const calls: { cmd: string; args: any }[] = []
  const channels = new Map<number, (m: unknown) => void>()
  let nextChannel = 1
  const answers: Record<string, (args: any) => unknown> = {}
  const internals = {
    invoke(cmd: string, args: unknown) {
      const plain = JSON.parse(JSON.stringify(args ?? {}))
      calls.push({ cmd, args: plain })
      const a = answers[cmd]
      if (!a) return Promise.reject(`Command ${cmd} not found`)
      try {
        return Promise.resolve(a(plain))
      } catch (e) {
        return Promise.reject(e)
      }
    },
    listen() {
      return () => {}
    },
    channel(cb: (m: unknown) => void) {
      const id = nextChannel++
      channels.set(id, cb)
      return id
    },
  }
  return { internals, calls, answers, send: (id: number, m: unknown) => channels.get(id)?.(m), cmds: () => calls.map((c) => c.cmd) }
}

type Frame = ReturnType<typeof fakeFrame>
const flush = async () => {
  for (let i = 0; i < 5; i++) await new Promise((r) => setTimeout(r, 0))
}
const found = (rid: number, version = '0.7.0') => ({ rid, currentVersion: '0.6.39', version, date: '2026-12-15T06:00:00Z', body: 'Исправления' })

async function loadStore(frame: Frame | null) {
  vi.resetModules()
  if (frame) (window as any).__QOX_INTERNALS__ = frame.internals
  else delete (window as any).__QOX_INTERNALS__
  setActivePinia(createPinia())
  const mod = await import('../../src/stores/updates')
  const lib = await import('../../src/lib/updater')
  return { store: mod.useUpdatesStore(), lib }
}

afterEach(() => {
  delete (window as any).__QOX_INTERNALS__
  vi.useRealTimers()
  vi.restoreAllMocks()
})

describe('updates store in a browser', () => {
  it('checks nothing, installs nothing, starts no timer and knows no version', async () => {
    const { store, lib } = await loadStore(null)
    const interval = vi.spyOn(globalThis, 'setInterval')
    expect(await store.check()).toBeNull()
    expect(await store.install()).toBe(false)
    store.startChecking()
    expect(interval).not.toHaveBeenCalled()
    await store.loadCurrentVersion()
    expect(store.currentVersion).toBeNull()
    expect(store.lastCheckedAt).toBeNull()
    expect(await lib.checkForUpdate()).toBeNull()
    expect(await lib.installPendingUpdate(() => {})).toBe(false)
    expect(await lib.getAppVersion()).toBeNull()
  })
})

describe('updates store in the desktop shell', () => {
  let frame: Frame
  beforeEach(() => {
    frame = fakeFrame()
    frame.answers['plugin:resources|close'] = () => null
  })

  it('a check that finds a version offers it; the next check drops the previous find', async () => {
    let rid = 0
    frame.answers['plugin:updater|check'] = () => (++rid === 1 ? found(1) : null)
    const { store, lib } = await loadStore(frame)
    expect(await store.check()).toBe('0.7.0')
    expect(store.available).toBe('0.7.0')
    expect(store.lastCheckedAt).toBeInstanceOf(Date)
    expect(lib.hasPendingUpdate()).toBe(true)

    expect(await store.check()).toBeNull()
    expect(store.available).toBeNull()
    expect(lib.hasPendingUpdate()).toBe(false)
    await flush()
    expect(frame.calls.filter((c) => c.cmd === 'plugin:resources|close')).toEqual([{ cmd: 'plugin:resources|close', args: { rid: 1 } }])
  })

  it('the module reports version, notes and date of the find', async () => {
    frame.answers['plugin:updater|check'] = () => found(7, '0.8.0')
    const { lib } = await loadStore(frame)
    expect(await lib.checkForUpdate()).toEqual({ version: '0.8.0', notes: 'Исправления', date: '2026-12-15T06:00:00Z' })
  })

  it('a failed check keeps what was known and says so', async () => {
    let fail = false
    frame.answers['plugin:updater|check'] = () => {
      if (fail) throw 'check: Connection refused'
      return found(1)
    }
    const { store, lib } = await loadStore(frame)
    await store.check()
    const checkedAt = store.lastCheckedAt
    const err = vi.spyOn(console, 'error').mockImplementation(() => {})
    fail = true
    expect(await store.check()).toBeNull()
    expect(store.error).toBe('Не удалось проверить обновления')
    expect(store.available).toBe('0.7.0')
    expect(store.lastCheckedAt).toBe(checkedAt)
    expect(lib.hasPendingUpdate()).toBe(true)
    expect(err).toHaveBeenCalledWith('[updates] проверка не удалась:', 'check: Connection refused')
    fail = false
    await store.check()
    expect(store.error).toBeNull()
  })

  it.each([
    ['with a size', [{ event: 'Started', data: { contentLength: 1000 } }, { event: 'Progress', data: { chunkLength: 250 } }, { event: 'Progress', data: { chunkLength: 754 } }, { event: 'Finished' }], [0, 25, 100, 100]],
    ['without a size', [{ event: 'Started', data: {} }, { event: 'Progress', data: { chunkLength: 250 } }, { event: 'Finished' }], [null, null, null]],
    ['with a size of 0', [{ event: 'Started', data: { contentLength: 0 } }, { event: 'Progress', data: { chunkLength: 5 } }], [null, null]],
  ])('install counts the percentage %s and stays on while the program restarts', async (_name, events, percents) => {
    frame.answers['plugin:updater|check'] = () => found(3)
    let channel = 0
    frame.answers['plugin:updater|download_and_install'] = (args) => {
      channel = args.onEvent.__qoxChannel
      return new Promise(() => {}) // the program ends before answering
    }
    const { store } = await loadStore(frame)
    await store.check()
    void store.install()
    await flush()
    expect(store.installing).toBe(true)
    expect(store.percent).toBeNull()
    expect(frame.calls.find((c) => c.cmd === 'plugin:updater|download_and_install')?.args).toEqual({ rid: 3, onEvent: { __qoxChannel: channel } })
    const seen: (number | null)[] = []
    for (const e of events) {
      frame.send(channel, e)
      seen.push(store.percent)
    }
    expect(seen).toEqual(percents)
    expect(store.installing).toBe(true)
  })

  it('a failed install clears the screen, keeps the offer and says so', async () => {
    frame.answers['plugin:updater|check'] = () => found(4)
    let channel = 0
    let reject: (e: unknown) => void = () => {}
    frame.answers['plugin:updater|download_and_install'] = (args) => {
      channel = args.onEvent.__qoxChannel
      return new Promise((_, r) => (reject = r))
    }
    const { store, lib } = await loadStore(frame)
    const err = vi.spyOn(console, 'error').mockImplementation(() => {})
    await store.check()
    const done = store.install()
    await flush()
    frame.send(channel, { event: 'Started', data: { contentLength: 10 } })
    frame.send(channel, { event: 'Progress', data: { chunkLength: 5 } })
    expect(store.percent).toBe(50)
    reject('signature: the file does not match its signature')
    expect(await done).toBe(false)
    expect(store.installing).toBe(false)
    expect(store.percent).toBeNull()
    expect(store.error).toBe('Не удалось установить обновление')
    expect(store.available).toBe('0.7.0')
    expect(lib.hasPendingUpdate()).toBe(true)
    expect(err).toHaveBeenCalledWith('[updates] установка не удалась:', 'signature: the file does not match its signature')
    // why, for the notice; the next try starts without it
    expect(store.installFailure).toEqual({
      version: '0.7.0',
      reason: 'файл обновления не прошёл проверку подписи и не установлен — программа осталась прежней',
    })
    frame.answers['plugin:updater|download_and_install'] = () => new Promise(() => {})
    void store.install()
    expect(store.installFailure).toBeNull()
  })

  it.each([
    ['signature: made with another key', 'файл обновления не прошёл проверку подписи и не установлен — программа осталась прежней'],
    ['download: the update server answered 404', 'сервер обновлений ответил ошибкой 404'],
    ['download: the connection ended after 5 of 10 bytes', 'файл обновления не скачался целиком — проверьте связь и попробуйте ещё раз'],
    ['install: rename: Permission denied', 'не удалось заменить файл программы — нет права записи в её папку?'],
    ['public key: the build has no update key', 'в этой сборке нет ключа для проверки обновлений'],
    [new Error('signature: the file does not match its signature'), 'файл обновления не прошёл проверку подписи и не установлен — программа осталась прежней'],
    ['resource id 3 is invalid', ''],
    [{ code: 1 }, ''],
  ])('the refusal %s reads as a reason the user understands', async (failure, reason) => {
    const { lib } = await loadStore(frame)
    expect(lib.installFailureReason(failure)).toBe(reason)
  })

  it('a second install while one runs returns false, and checks wait for the install', async () => {
    frame.answers['plugin:updater|check'] = () => found(5)
    frame.answers['plugin:updater|download_and_install'] = () => new Promise(() => {})
    const { store } = await loadStore(frame)
    await store.check()
    void store.install()
    expect(await store.install()).toBe(false)
    expect(await store.check()).toBe('0.7.0')
    await flush()
    expect(frame.cmds().filter((c) => c === 'plugin:updater|download_and_install')).toHaveLength(1)
    expect(frame.cmds().filter((c) => c === 'plugin:updater|check')).toHaveLength(1)
  })

  it('a check that ends during an install replaces the find without closing the update being installed', async () => {
    let answerCheck: (v: unknown) => void = () => {}
    let n = 0
    frame.answers['plugin:updater|check'] = () => (++n === 1 ? found(6) : new Promise((r) => (answerCheck = r)))
    frame.answers['plugin:updater|download_and_install'] = () => new Promise(() => {})
    const { store, lib } = await loadStore(frame)
    await store.check()
    const late = lib.checkForUpdate()
    await flush()
    void store.install()
    await flush()
    answerCheck(null)
    expect(await late).toBeNull()
    await flush()
    expect(frame.cmds()).not.toContain('plugin:resources|close')
  })

  it('install without an offer returns false and shows no install screen', async () => {
    const { store } = await loadStore(frame)
    expect(await store.install()).toBe(false)
    store.available = '0.7.0' // offered, yet nothing is pending on the frame side
    expect(await store.install()).toBe(false)
    expect(store.installing).toBe(false)
  })

  it('the timer checks every 6 hours, only one runs, and it never installs', async () => {
    vi.useFakeTimers()
    frame.answers['plugin:updater|check'] = () => found(8)
    const { store, lib } = await loadStore(frame)
    expect(lib.UPDATE_CHECK_INTERVAL_MS).toBe(21_600_000)
    store.startChecking()
    store.startChecking()
    await vi.advanceTimersByTimeAsync(21_600_000 - 1)
    expect(frame.cmds()).toEqual([])
    await vi.advanceTimersByTimeAsync(1)
    expect(frame.cmds()).toEqual(['plugin:updater|check'])
    expect(store.available).toBe('0.7.0')
    await vi.advanceTimersByTimeAsync(21_600_000)
    expect(frame.cmds().filter((c) => c === 'plugin:updater|check')).toHaveLength(2)
    expect(frame.cmds()).not.toContain('plugin:updater|download_and_install')
    store.stopChecking()
    await vi.advanceTimersByTimeAsync(21_600_000)
    expect(frame.cmds().filter((c) => c === 'plugin:updater|check')).toHaveLength(2)
  })

  it('the current version is read once; a failure is only logged', async () => {
    let n = 0
    frame.answers['plugin:app|version'] = () => {
      if (++n === 1) throw 'no app'
      return '0.6.39'
    }
    const { store } = await loadStore(frame)
    const err = vi.spyOn(console, 'error').mockImplementation(() => {})
    await store.loadCurrentVersion()
    expect(store.currentVersion).toBeNull()
    expect(err).toHaveBeenCalledWith('[updates] не удалось узнать версию:', 'no app')
    await store.loadCurrentVersion()
    await store.loadCurrentVersion()
    expect(store.currentVersion).toBe('0.6.39')
    expect(n).toBe(2)
  })
})
