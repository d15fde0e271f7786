// Two people in Chromium against the real chat server: a change one makes while the other's client is
// joining or opening the server reaches that client before the answer it is waiting for, an answer the
// server read before the change. The answers are held in the joiner's browser after the server has
// given them, until the joiner's page has heard the change; the change must still be there once the
// join (or the opening of the server) has finished.
import type { Page, Route } from 'playwright-core'
import { chatCalls, check, joinServerAs, shot, startFlow, store, waitFor } from './harness.ts'

const { web, api, browser, close } = await startFlow()
const { rest, register } = chatCalls(api)

async function open(token: string): Promise<{ page: Page; heard: string[] }> {
  const ctx = await browser.newContext({ viewport: { width: 1280, height: 800 } })
  await ctx.addInitScript((t) => localStorage.setItem('qox_token', t), token)
  const page = await ctx.newPage()
  // what the page's realtime connection has received, whichever transport carried it
  const heard: string[] = []
  page.on('websocket', (ws) => ws.on('framereceived', (f) => void heard.push(String(f.payload))))
  page.on('response', (r) => {
    if (r.url().includes('/socket.io/') && r.request().method() === 'GET') void r.text().then((t) => heard.push(t), () => undefined)
  })
  await page.goto(web + '/')
  return { page, heard }
}

/** Holds the answers to requests `which` picks (by their kind): each is read from the chat server at once, then kept until its kind is let go. */
function holdAnswers(page: Page, which: (method: string, path: string, seen: (kind: string) => boolean) => string | null) {
  const seen = new Set<string>()
  const held = new Map<string, number>()
  const gates = new Map<string, { open: () => void; opened: Promise<void>; answered: Promise<void>[] }>()
  const gate = (kind: string) => {
    let g = gates.get(kind)
    if (!g) {
      let open!: () => void
      const opened = new Promise<void>((r) => (open = r))
      gates.set(kind, (g = { open, opened, answered: [] }))
    }
    return g
  }
  let over = false
  const handler = async (route: Route) => {
    const req = route.request()
    const kind = over ? null : which(req.method(), new URL(req.url()).pathname, (k) => seen.has(k))
    if (!kind) return route.fallback()
    seen.add(kind)
    const g = gate(kind)
    let done!: () => void
    g.answered.push(new Promise<void>((r) => (done = r)))
    try {
      const response = await route.fetch()
      held.set(kind, (held.get(kind) ?? 0) + 1)
      await g.opened
      await route.fulfill({ response })
    } finally {
      done()
    }
  }
  const matcher = (url: URL) => url.origin === api
  return {
    start: () => page.route(matcher, handler),
    held: (kind: string) => held.get(kind) ?? 0,
    /** Lets the held answers of `kind` go; done once the page has them whole (their resource timing is in). */
    async release(kind: string, path: string) {
      const url = api + path
      const had = await page.evaluate((u) => performance.getEntriesByName(u).length, url)
      const g = gate(kind)
      g.open()
      await Promise.all(g.answered)
      const want = had + g.answered.length
      await waitFor(`the page has the ${kind} answer`, () => page.evaluate(([u, n]) => performance.getEntriesByName(u as string).length >= (n as number), [url, want] as const))
    },
    /** Stops holding; what is still held goes. */
    async stop() {
      over = true
      for (const g of gates.values()) g.open()
      await Promise.all([...gates.values()].flatMap((g) => g.answered))
      await page.unroute(matcher, handler)
    },
  }
}
const names = (page: Page, selector: string) => page.locator(selector).allInnerTexts()

try {
  const anna = await register('race_anna')
  const boris = await register('race_boris')
  const race = await rest('POST', '/servers', { name: 'Гонка' }, boris.token)
  const second = await rest('POST', '/servers', { name: 'Второй' }, boris.token)
  const raceId = race.server.id as string
  await rest('POST', '/servers/join', { name: 'Второй', key: second.joinKey }, anna.token)
  const guests = (await rest('POST', `/servers/${raceId}/roles`, { name: 'Гости', permissions: 0, position: 5 }, boris.token)).role

  const b = await open(boris.token)
  await b.page.locator('textarea[name=message]').waitFor()
  const a = await open(anna.token)
  await a.page.locator('button.tile.srv[title="Второй"][aria-current="true"]').waitFor()
  await waitFor('anna is connected', () => store(a.page, 'presence', 's.ready'))

  // ---- a channel renamed while the join is on its way ----
  const general = race.server.channels.find((c: { type: string }) => c.type === 'TEXT')
  const raceMember = (await rest('GET', `/servers/${raceId}/roles`, undefined, boris.token)).roles.find((r: { kind: string }) => r.kind === 'MEMBER')
  // the join's answer, and the list read on her own join event (asked for after the join went out)
  const joinHold = holdAnswers(a.page, (m, p, seen) => (m === 'POST' && p === '/servers/join' ? 'join' : m === 'GET' && p === '/servers' && seen('join') ? 'list' : null))
  await joinHold.start()
  await joinServerAs(a.page, 'Гонка', race.joinKey)
  await waitFor('the join and the list answers are read and held', () => joinHold.held('join') > 0 && joinHold.held('list') > 0)
  await rest('PATCH', `/channels/${general.id}`, { name: 'новости' }, boris.token)
  await waitFor("anna's page has heard of the rename", () => a.heard.some((t) => t.includes('channel:updated') && t.includes('новости')))
  // the list's answer is taken in first, then the join's (whose member list comes after it)
  await joinHold.release('list', '/servers')
  await joinHold.release('join', '/servers/join')
  await joinHold.stop()
  await a.page.locator('button.tile.srv[title="Гонка"][aria-current="true"]').waitFor()
  await waitFor('the join has finished: its member list is in', () =>
    store(a.page, 'servers', `s.members.some((m) => m.userId === ${JSON.stringify(anna.user.id)} && m.role.id === ${JSON.stringify(raceMember.id)})`))
  const channels = await names(a.page, '.channel-list .ch.text .cname')
  check(channels.includes('новости') && !channels.includes('общий'), `the channel renamed during the join shows its new name (${channels})`)
  await shot(a.page, 'races-1-renamed-during-join')

  // ---- a role renamed while the server is being opened ----
  await rest('PATCH', `/servers/${raceId}/members/${anna.user.id}`, { roleId: guests.id }, boris.token)
  await a.page.locator('.members .m-role', { hasText: 'Гости' }).waitFor()
  await a.page.locator('button.tile.srv[title="Второй"]').click()
  await waitFor('the other server is open', () => store(a.page, 'servers', `s.activeServer?.name === 'Второй' && !s.loading`))
  const members = `/servers/${raceId}/members`
  const roles = `/servers/${raceId}/roles`
  const openHold = holdAnswers(a.page, (m, p) => (m === 'GET' && p === members ? 'members' : m === 'GET' && p === roles ? 'roles' : null))
  await openHold.start()
  await a.page.locator('button.tile.srv[title="Гонка"]').click()
  await waitFor('the member list and the roles are read and held', () => openHold.held('members') > 0 && openHold.held('roles') > 0)
  // boris renames the role in his role editor
  await b.page.click('.channel-list .server-name')
  await b.page.click('button.open-roles')
  await b.page.locator('.role-editor li.role[data-role="Гости"] button.edit').click()
  await b.page.fill('input[name=role-name]', 'Друзья')
  await b.page.click('.role-form button[type=submit]')
  await b.page.locator('.role-editor li.role[data-role="Друзья"]').waitFor()
  await shot(b.page, 'races-2-role-renamed-by-boris')
  await waitFor("anna's page has heard of the role's new name", () => a.heard.some((t) => t.includes('roles:updated') && t.includes('Друзья')))
  // the roles' answer is taken in first, then the member list's
  await openHold.release('roles', roles)
  await openHold.release('members', members)
  await openHold.stop()
  await waitFor('the server has opened: its member list is in', () =>
    store(a.page, 'servers', `s.activeServer?.name === 'Гонка' && s.members.some((m) => m.userId === ${JSON.stringify(anna.user.id)} && m.role.id === ${JSON.stringify(guests.id)})`))
  const roleNames = (await store(a.page, 'servers', 's.roles.map((r) => r.name)')) as string[]
  const badge = await names(a.page, '.members .m-role')
  check(roleNames.includes('Друзья') && !roleNames.includes('Гости'), `the roles read while opening show the new name (${roleNames})`)
  check(badge.includes('Друзья') && !badge.includes('Гости'), `and so does her badge in the member list (${badge})`)
  await shot(a.page, 'races-3-role-renamed-during-open')
} finally {
  await close()
}
process.exit(0)
