// Handlers: moderation: a server's audit log, its automoderation settings and the judging of sends and
// edits by them (automod.ts), and moderators' deletes written to the log.
import { Checker } from './http.ts'
import type { Ctx } from './context.ts'
import { AUTOMOD_REFUSALS } from './automod.ts'
import { can, need } from './server-cache.ts'
import type { ServerKit } from './server-kit.ts'
import { AUTOMOD_RANGES, automodChanges, blockedWordsFit, keptBlockedWords, P } from './server-rules.ts'

/** Moderation: the audit log, automoderation's settings and its judging of sends, moderators' deletes logged. */
export function registerModeration(ctx: Ctx, kit: ServerKit) {
  const { store } = ctx
  const { router, cache } = kit

  router.add('GET', '/servers/:id/audit', async ({ req, params, url }) => {
    const u = ctx.requireUser(req)
    const s = cache.memberServer(u.id, params.id)
    need(s, u.id, P.VIEW_AUDIT)
    const actions = (url.searchParams.get('actions') ?? '').split(',').filter(Boolean)
    const before = Number(url.searchParams.get('before') ?? '')
    const rows = await store.audit.page(s.id, { since: kit.bounds().since, before: Number.isInteger(before) && before > 0 ? before : null, actions, limit: 51 })
    const page = rows.slice(0, 50)
    return { entries: page.map((e) => kit.auditView(e)), nextCursor: rows.length > 50 ? String(page[page.length - 1].seq) : null }
  })

  router.add('GET', '/servers/:id/automod', async ({ req, params }) => {
    const u = ctx.requireUser(req)
    const s = cache.memberServer(u.id, params.id)
    need(s, u.id, P.MANAGE_SERVER)
    return { automod: s.automod }
  })

  router.add('PATCH', '/servers/:id/automod', async ({ req, params }) => {
    const u = ctx.requireUser(req)
    const s = cache.memberServer(u.id, params.id)
    need(s, u.id, P.MANAGE_SERVER)
    const body = await ctx.json(req)
    const c = new Checker(body)
    const next = { ...s.automod }
    for (const [k, lo, hi] of AUTOMOD_RANGES) {
      const v = c.optInt(k, lo, hi)
      if (v !== undefined) next[k] = v
    }
    if (body.blockLinks !== undefined) {
      if (typeof body.blockLinks !== 'boolean') c.fail('blockLinks: да или нет')
      else next.blockLinks = body.blockLinks
    }
    if (body.blockedWords !== undefined) {
      if (!blockedWordsFit(body.blockedWords)) c.fail('Запрещённые слова: до 200 непустых слов по 64 символа')
      else next.blockedWords = keptBlockedWords(body.blockedWords)
    }
    c.done()
    const changes = automodChanges(s.automod, next)
    const e = kit.entry(s, 'automod_update', u.id, null, { changes })
    await kit.commit(e, (t) => t.servers.update(s.id, { automod: JSON.stringify(next) }))
    s.automod = next
    kit.tellEntry(s, e)
    kit.toMembers(s, 'automod:updated', { serverId: s.id, automod: next }, (id) => can(s, id, P.MANAGE_SERVER))
    return { automod: next }
  })

  // members with the channels right are not judged, as the settings panel tells the moderators
  ctx.automodCheck = (serverId, userId, content, extra = {}) => {
    const s = cache.servers.get(serverId)
    if (!s || can(s, userId, P.MANAGE_CHANNELS)) return null
    const phase = extra.phase ?? 'send'
    const rule = kit.judge.judge(serverId, userId, content, s.automod, phase)
    if (!rule) return null
    const name = s.channels.find((c) => c.id === extra.channelId)?.name
    // the refusal stands whether or not its entry could be written
    void kit.log(s, 'automod_block', userId, userId, { rule, phase, ...(name ? { name } : {}), preview: content.slice(0, 100) }).catch(() => {})
    return AUTOMOD_REFUSALS[rule]
  }
  ctx.onModeratorDelete = (serverId, actorId, authorId, channelName) => {
    const s = cache.servers.get(serverId)
    if (s) void kit.log(s, 'message_delete', actorId, authorId, { name: channelName }).catch(() => {})
  }
}
