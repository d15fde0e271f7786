// Handlers: search in a channel. Every word of the query must occur in the text (compared folded, see
// search-text.ts); newest first, a page at a time. The store finds them through its full-text index.
import { HttpError } from './http.ts'
import type { Ctx } from './context.ts'
import { fold } from './search-text.ts'

export const SEARCH_MAX_QUERY = 200
export const SEARCH_LIMIT = 50

export function registerSearch(ctx: Ctx): void {
  ctx.router.add('GET', '/channels/:id/messages/search', async ({ req, params, url }) => {
    const u = ctx.requireUser(req)
    if (!ctx.messages?.canRead(u.id, params.id)) throw new HttpError(404, 'Канал не найден')
    const q = fold(url.searchParams.get('q') ?? '')
    if (!q) throw new HttpError(422, 'Пустой запрос', [{ message: 'Пустой запрос' }])
    if (q.length > SEARCH_MAX_QUERY) throw new HttpError(422, `Запрос длиннее ${SEARCH_MAX_QUERY} символов`, [{ message: `Запрос длиннее ${SEARCH_MAX_QUERY} символов` }])
    const words = [...new Set(q.split(' '))]
    // the next page goes on from the last result of the one before
    const beforeId = url.searchParams.get('before')
    const before = beforeId ? await ctx.store.messages.byId(beforeId) : null
    if (beforeId && (!before || before.channel_id !== params.id)) throw new HttpError(404, 'Сообщение не найдено')
    const hits = await ctx.store.messages.search(params.id, words, before ?? null, SEARCH_LIMIT + 1)
    const more = hits.length > SEARCH_LIMIT
    const page = hits.slice(0, SEARCH_LIMIT)
    return { messages: await ctx.messages.views(page), nextCursor: more ? page[page.length - 1].id : null }
  })
}
