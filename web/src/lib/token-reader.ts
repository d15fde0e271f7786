// Where the realtime handshake reads the session token from. A module of its own: the auth store
// registers the reader without loading the socket client, which the sign-in view does not need.
let tokenReader: () => string | null = () => null

export function setTokenReader(read: () => string | null): void {
  tokenReader = read
}

export function readToken(): string | null {
  return tokenReader()
}
