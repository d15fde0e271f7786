// The one road to the chat server's REST interface.
import { plainNames } from './plain-names'

export const API_ORIGIN: string = (import.meta.env.VITE_API_ORIGIN || 'http://127.0.0.1:8787').replace(/\/+$/, '')

export interface ErrorDetail {
  message: string
}

export class ApiError extends Error {
  status: number
  details?: ErrorDetail[]

  constructor(message: string, status: number, details?: ErrorDetail[]) {
    super(message)
    this.name = 'ApiError'
    this.status = status
    this.details = details
  }
}

export interface ApiOptions {
  method?: string
  body?: unknown
  token?: string | null
}

function isFormData(body: unknown): body is FormData {
  return typeof FormData !== 'undefined' && body instanceof FormData
}

export async function apiFetch<T = any>(path: string, options: ApiOptions = {}): Promise<T> {
  const { method = 'GET', body, token } = options
  const headers: Record<string, string> = {}
  const multipart = isFormData(body)
  if (body !== undefined && !multipart) headers['Content-Type'] = 'application/json'
  if (token) headers.Authorization = `Bearer ${token}`

  let res: Response
  try {
    res = await fetch(API_ORIGIN + path, {
      method,
      headers,
      body: body === undefined ? undefined : multipart ? body : JSON.stringify(body),
    })
  } catch {
    throw new ApiError('Не удалось связаться с сервером', 0)
  }

  let text = ''
  try {
    text = await res.text()
  } catch {
    throw new ApiError('Не удалось связаться с сервером', 0)
  }
  // parsed JSON of any shape: callers name the shape they expect and check what they read
  let value: any = null
  if (text !== '') {
    try {
      value = plainNames(JSON.parse(text))
    } catch {
      if (res.ok) throw new ApiError('Сервер вернул нечитаемый ответ', res.status)
      value = null
    }
  }
  if (!res.ok) {
    const obj = value && typeof value === 'object' ? value : null
    const message = obj && typeof obj.error === 'string' && obj.error ? obj.error : `Ошибка ${res.status}`
    throw new ApiError(message, res.status, obj && Array.isArray(obj.details) ? obj.details : undefined)
  }
  return value as T
}

/** The first-detail rule: first detail's message, else the ApiError's message, else the fallback. */
export function errorText(e: unknown, fallback = 'Неизвестная ошибка'): string {
  if (e instanceof ApiError) {
    const first = e.details && e.details.length > 0 ? e.details[0] : null
    if (first && typeof first.message === 'string' && first.message) return first.message
    return e.message || fallback
  }
  return fallback
}

/** The ApiError's own message (details not used), else the fallback. */
export function apiMessage(e: unknown, fallback = 'Неизвестная ошибка'): string {
  if (e instanceof ApiError && e.message) return e.message
  return fallback
}
