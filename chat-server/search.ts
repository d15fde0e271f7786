import { HttpError } from './http.ts'
import type { Ctx } from './context.ts'

export const SEARCH_MAX_QUERY = 200
export const SEARCH_LIMIT = 50

/** Lower case, "ё" as "е" (people type "е" for both), punctuation as a space, and runs of white space as one
 * space, so "Ёлка,   Мир!" matches "елка мир" and "ПЕРЕНЕСЁННАЯ!" matches "встреча перенесённая." */
const fold = (s: string) => s.toLocaleLowerCase('ru-RU').replace(/ё/g, 'е').replace(/\p{P}/gu, ' ').replace(/\s+/g, ' ').trim()

export function registerSearch(ctx: Ctx): void {
  // every word of the query must occur in the text; newest first
  ctx.router.add('GET', '/channels/:id/messages/search', async ({ req, params, url }) => {
    const u = ctx.requireUser(req)
    const found = ctx.messages?.readable(u.id, params.id)
    if (!found) throw new HttpError(404, 'Канал не найден')
    const q = fold(url.searchParams.get('q') ?? '')
    if (!q) throw new HttpError(422, 'Пустой запрос', [{ message: 'Пустой запрос' }])
    if (q.length > SEARCH_MAX_QUERY) throw new HttpError(422, `Запрос длиннее ${SEARCH_MAX_QUERY} символов`, [{ message: `Запрос длиннее ${SEARCH_MAX_QUERY} символов` }])
    const words = q.split(' ')
    // the next page goes on from the last result of the one before
    const before = url.searchParams.get('before')
    let from = found.messages.length - 1
    if (before) {
      const at = found.messages.findIndex((m) => m.id === before)
      if (at < 0) throw new HttpError(404, 'Сообщение не найдено')
      from = at - 1
    }
    const hits: (typeof found.messages)[number][] = []
    for (let i = from; i >= 0 && hits.length <= SEARCH_LIMIT; i--) {
      const m = found.messages[i]
      const text = fold(m.content)
      if (words.every((w) => text.includes(w))) hits.push(m)
    }
    const more = hits.length > SEARCH_LIMIT
    const page = hits.slice(0, SEARCH_LIMIT)
    return { messages: page.map((m) => found.view(m)), nextCursor: more ? page[page.length - 1].id : null }
  })
}
