import type { Message } from './types'

/** What a row of the message list asks of the list: a row emits them, its block passes them on. */
export type MessageRowEvents = {
  react: [id: string, button: HTMLElement]
  picker: [id: string]
  'react-close': []
  profile: [userId: string, el: HTMLElement]
  sheet: [message: Message]
  jump: [id: string]
  'edit-start': [message: Message]
  'edit-cancel': []
  'edit-save': []
  'update:editText': [text: string]
}
