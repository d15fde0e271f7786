// Rules shared by a message row's action bar and the touch sheet.
export const quickReactions = ['👍', '❤️', '😄', '🎉', '😢', '🔥']

// The quick reaction row (and its picker) opens below its button near the top of the list.
export const OPEN_BELOW_PX = 380
export function opensBelow(buttonTop: number, listTop: number): boolean {
  return buttonTop - listTop < OPEN_BELOW_PX
}

export const EDITED_GONE = 'Сообщение, которое вы редактировали, удалено'

export function deleteLabel(own: boolean): string {
  return own ? 'Удалить' : 'Удалить как модератор'
}

export function deleteQuestion(own: boolean, authorName: string): string {
  return own ? 'Удалить сообщение?' : 'Удалить сообщение ' + authorName + '?'
}

export function confirmDelete(own: boolean, authorName: string): boolean {
  return window.confirm(deleteQuestion(own, authorName))
}

// Who may see the pin action: the author, a moderator, and anyone in a direct conversation.
export function mayPin(own: boolean, canDeleteMessages: boolean, isDm: boolean): boolean {
  return own || canDeleteMessages || isDm
}

/** The seconds still to wait that the server's slow-mode refusal names, or null for any other text. */
export function slowRefusalSeconds(error: string | null | undefined): number | null {
  const m = /^Слоумод: подождите (\d{1,6}) с$/.exec(error ?? '')
  return m && Number(m[1]) > 0 ? Number(m[1]) : null
}
