// Handlers: a server's channels and categories: creation, changes (name, slow mode, place, category)
// and deletion, with what each module deletes of a channel in the same transaction. Where a channel
// goes and what its change says in the log is decided by server-rules.ts.
import { randomUUID } from 'node:crypto'
import { Checker } from './http.ts'
import type { Channel, Ctx } from './context.ts'
import { cleanName, nameRefusal } from './names.ts'
import { channelRow, need } from './server-cache.ts'
import type { ServerKit } from './server-kit.ts'
import { channelChange, childrenOf, NAME, newChannelPosition, P } from './server-rules.ts'

/** Channels and categories: creation, changes (name, slow mode, place) and deletion. */
export function registerChannels(ctx: Ctx, kit: ServerKit) {
  const { router, cache } = kit

  router.add('POST', '/servers/:id/channels', async ({ req, params }) => {
    const u = ctx.requireUser(req)
    const s = cache.memberServer(u.id, params.id)
    need(s, u.id, P.MANAGE_CHANNELS)
    const body = await ctx.json(req)
    const c = new Checker(body)
    const name = cleanName(c.str('name', nameRefusal(c.body.name, 'Название канала: до 32 символов'), NAME))
    const type = body.type
    if (type !== 'TEXT' && type !== 'VOICE' && type !== 'CATEGORY') c.fail('Тип канала: TEXT, VOICE или CATEGORY')
    let parentId = typeof body.parentId === 'string' ? body.parentId : null
    if (type === 'CATEGORY') parentId = null
    if (parentId && !s.channels.some((x) => x.id === parentId && x.type === 'CATEGORY')) c.fail('Категория не найдена')
    c.done()
    const ch: Channel = { id: randomUUID(), serverId: s.id, name, type: type as Channel['type'], parentId, position: newChannelPosition(s.channels, type as Channel['type'], parentId), slowmodeSec: 0 }
    const e = kit.entry(s, 'channel_create', u.id, null, { name, type })
    await kit.commit(e, (t) => t.servers.addChannel(channelRow(ch)))
    cache.addChannel(s, ch)
    kit.tellEntry(s, e)
    kit.toMembers(s, 'server:updated', { serverId: s.id, server: { channels: s.channels } })
    return { channel: ch }
  })

  router.add('PATCH', '/channels/:id', async ({ req, params }) => {
    const u = ctx.requireUser(req)
    const { s, ch } = cache.channelOf(u.id, params.id)
    need(s, u.id, P.MANAGE_CHANNELS)
    const body = await ctx.json(req)
    const c = new Checker(body)
    const name = c.optStr('name', nameRefusal(c.body.name, 'Название канала: до 32 символов'), NAME)
    const slow = c.optInt('slowmodeSec', 0, 21600)
    const position = c.optInt('position', 0, 10000)
    let parentId: string | null | undefined
    if (body.parentId !== undefined) {
      parentId = typeof body.parentId === 'string' ? body.parentId : null
      if (ch.type === 'CATEGORY' && parentId !== null) c.fail('Категорию нельзя вложить')
      if (parentId && !s.channels.some((x) => x.id === parentId && x.type === 'CATEGORY')) c.fail('Категория не найдена')
    }
    if (slow !== undefined && ch.type !== 'TEXT') c.fail('Слоумод бывает только у текстовых каналов')
    c.done()
    const { next, meta } = channelChange(ch, { name, slowmodeSec: slow, position, parentId })
    const e = kit.entry(s, 'channel_update', u.id, null, meta)
    await kit.commit(e, (t) => t.servers.updateChannel(ch.id, { name: next.name, slowmode_sec: next.slowmodeSec, position: next.position, parent_id: next.parentId }))
    Object.assign(ch, next)
    kit.tellEntry(s, e)
    kit.toMembers(s, 'channel:updated', { channel: ch })
    return { channel: ch }
  })

  router.add('DELETE', '/channels/:id', async ({ req, params }) => {
    const u = ctx.requireUser(req)
    const { s, ch } = cache.channelOf(u.id, params.id)
    need(s, u.id, P.MANAGE_CHANNELS)
    const e = kit.entry(s, 'channel_delete', u.id, null, { name: ch.name })
    await kit.commit(e, async (t) => {
      for (const w of ctx.channelDeleteWrites) await w(ch.id, t)
      await t.servers.deleteChannel(ch.id)
    })
    cache.dropChannel(s, ch.id)
    // a deleted category's channels stay, at the top level
    for (const child of childrenOf(s.channels, ch)) {
      child.parentId = null
      kit.toMembers(s, 'channel:updated', { channel: child })
    }
    kit.tellEntry(s, e)
    kit.toMembers(s, 'channel:deleted', { serverId: s.id, channelId: ch.id })
    // what was unread there went with it: the members' counts drop it (else a badge nobody can clear)
    if (ch.type !== 'CATEGORY') kit.toMembers(s, 'read:updated', { channelId: ch.id })
    for (const hook of ctx.channelDeleteHooks) hook(ch.id)
    return { ok: true }
  })
}
