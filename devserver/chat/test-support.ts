// REST calls for the server tests: JSON in, the status and the parsed (and raw) answer out.
export function restCaller(origin: () => string) {
  return async function call(method: string, path: string, body?: unknown, token?: string) {
    const headers: Record<string, string> = {}
    if (body !== undefined) headers['Content-Type'] = 'application/json'
    if (token) headers.Authorization = `Bearer ${token}`
    const res = await fetch(origin() + path, { method, headers, body: body === undefined ? undefined : JSON.stringify(body) })
    const text = await res.text()
    return { status: res.status, text, body: text ? JSON.parse(text) : null }
  }
}
