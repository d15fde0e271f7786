// The order in which the stores start and stop with a session, written out in one place.
// Each step stands alone: one store failing to start must not keep the others from starting.
import { isDesktop } from '../lib/desktop'
import { useAchievementsStore } from './achievements'
import { useAuthStore } from './auth'
import { useDmStore } from './dm'
import { useFriendsStore } from './friends'
import { useMessagesStore } from './messages'
import { usePagesStore } from './pages'
import { usePanelsStore } from './panels'
import { usePresenceStore } from './presence'
import { useServersStore } from './servers'
import { useSpotifyStore } from './spotify'
import { useSteamStore } from './steam'
import { useUnreadStore } from './unread'
import { useUpdatesStore } from './updates'
import { useUsersStore } from './users'
import { useVoiceStore } from './voice'

function step(name: string, run: () => unknown): void {
  try {
    const r = run()
    if (r instanceof Promise) r.catch((e) => console.warn(`[app] ${name}:`, e))
  } catch (e) {
    console.warn(`[app] ${name}:`, e)
  }
}

/** Signed in: listeners first (nothing sent by the server is missed), then the connection, then the first loads. */
export function startSession(): void {
  const auth = useAuthStore()
  const users = useUsersStore()
  const servers = useServersStore()
  step('presence.bindListeners', () => usePresenceStore().bindListeners())
  step('voice.bindListeners', () => useVoiceStore().bindListeners())
  step('servers.bindListeners', () => servers.bindListeners())
  step('unread.bindListeners', () => useUnreadStore().bindListeners())
  step('users.bindListeners', () => users.bindListeners())
  step('friends.bindListeners', () => useFriendsStore().bindListeners())
  step('dm.bindListeners', () => useDmStore().bindListeners())
  step('achievements.bindListeners', () => useAchievementsStore().bindListeners())
  if (isDesktop) {
    const spotify = useSpotifyStore()
    const steam = useSteamStore()
    step('spotify.bindListeners', () => spotify.bindListeners())
    step('spotify.init', () => spotify.init())
    step('steam.bindListeners', () => steam.bindListeners())
    step('steam.init', () => steam.init())
  }
  if (auth.user) users.remember(auth.user)
  useMessagesStore().connect()
  step('fetchServers', () => servers.fetchServers())
  step('fetchUnread', () => useUnreadStore().fetchUnread())
  step('fetchFriends', () => useFriendsStore().fetchFriends())
  step('fetchConversations', () => useDmStore().fetchConversations())
}

/** Signed out (and the first run, before anyone signs in): every store back to empty. */
export function endSession(): void {
  step('servers.reset', () => useServersStore().reset())
  useMessagesStore().reset()
  step('presence.reset', () => usePresenceStore().reset())
  step('unread.reset', () => useUnreadStore().reset())
  step('users.reset', () => useUsersStore().reset())
  step('friends.reset', () => useFriendsStore().reset())
  step('dm.reset', () => useDmStore().reset())
  step('spotify.reset', () => useSpotifyStore().reset())
  step('steam.reset', () => useSteamStore().reset())
  step('achievements.reset', () => useAchievementsStore().reset())
  step('panels.reset', () => usePanelsStore().reset())
  step('pages.reset', () => usePagesStore().reset())
  step('voice.reset', () => useVoiceStore().reset())
}

/** The desktop shell's update check on mount: a found version is installed at once. */
export async function checkForUpdate(): Promise<void> {
  const updates = useUpdatesStore()
  step('loadCurrentVersion', () => updates.loadCurrentVersion())
  step('startChecking', () => updates.startChecking())
  try {
    const version = await updates.check()
    if (version) await updates.install()
  } catch (e) {
    console.warn('[app] update:', e)
  }
}
