// Shared (no imports): what a person is told when the server could not write their file: a full disk, a data folder the
// server may not write to, or something else; each its own answer, so nobody deletes files in vain.

export const DISK_FULL = 'На сервере закончилось место для файлов: файл не сохранён'
export const NO_WRITE_ACCESS = 'Сервер не может записать файл: нет прав на запись в папку данных. Сообщите администратору сервера'
export const WRITE_FAILED = 'Не удалось сохранить файл'

/** The status and text for a failed write of an uploaded file. */
export function fileWriteAnswer(e: unknown): { status: number; text: string } {
  const code = (e as { code?: string })?.code
  if (code === 'ENOSPC' || code === 'EDQUOT') return { status: 507, text: DISK_FULL }
  if (code === 'EACCES' || code === 'EPERM' || code === 'EROFS') return { status: 500, text: NO_WRITE_ACCESS }
  return { status: 500, text: WRITE_FAILED }
}
