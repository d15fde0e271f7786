// Services: the media server's room service (list and remove participants), as the chat server and its tests reach it.
import { RoomServiceClient } from 'livekit-server-sdk'
import type { MediaSettings } from './context.ts'

export function roomService(media: Pick<MediaSettings, 'url' | 'apiKey' | 'apiSecret'>): RoomServiceClient {
  return new RoomServiceClient(media.url.replace(/^ws(s?):/, 'http$1:'), media.apiKey, media.apiSecret)
}
