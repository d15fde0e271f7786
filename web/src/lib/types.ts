// Records of the chat as the server sends them.

export interface User {
  id: string
  username: string
  displayName: string | null
  avatarUrl: string | null
  accentColor: string | null
  bio: string | null
  createdAt: string
  publicId: string
  publicIdFormatted: string
  email?: string
}

export interface SessionAnswer {
  token: string
  user: User
}

export interface Outcome {
  ok: boolean
  message: string
}

export interface AckReply<T = unknown> {
  ok: boolean
  error?: string
  data?: T
}
