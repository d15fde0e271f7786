// Helpers for tests that run against the real local chat server.

export async function until(cond: () => boolean, ms = 20_000, step = 20) {
  const end = Date.now() + ms
  while (!cond()) {
    if (Date.now() > end) throw new Error('condition not reached')
    await new Promise((r) => setTimeout(r, step))
  }
}

// REST calls and registration against the server whose origin the getter gives (set in beforeAll).
export function chatClient(origin: () => string) {
  async function rest(method: string, path: string, body?: unknown, token?: string) {
    const r = await fetch(origin() + path, {
      method,
      headers: { 'Content-Type': 'application/json', ...(token ? { Authorization: `Bearer ${token}` } : {}) },
      body: body === undefined ? undefined : JSON.stringify(body),
    })
    return { status: r.status, body: (await r.json().catch(() => null)) as any }
  }
  async function register(username: string): Promise<{ token: string; user: any }> {
    const r = await rest('POST', '/auth/register', { username, email: `${username}@x.test`, password: 'password1', termsAccepted: true })
    return r.body
  }
  return { rest, register }
}
