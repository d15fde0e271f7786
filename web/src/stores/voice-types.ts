// Shapes the voice store and its screen-share half both speak; kept apart so neither imports the other for them.

export interface VoiceMemberState {
  userId: string
  username: string
  micEnabled: boolean
  deafened: boolean
  sharingScreen: boolean
  watching: boolean
  joinedAt?: unknown
  watchTarget?: string | null
  [field: string]: unknown
}

export interface VoiceToken {
  token: string
  url: string
}

export interface ScreenShareEntry {
  userId: string
  username: string
  isLocal: boolean
  hasAudio: boolean
  native: boolean
}
