/// <reference types="vite/client" />
declare module '*.vue' {
  import type { DefineComponent } from 'vue'
  const component: DefineComponent<object, object, unknown>
  export default component
}
interface ImportMetaEnv {
  readonly VITE_API_ORIGIN?: string
}
interface ImportMetaEnv {
  readonly VITE_TERMS_URL?: string
}
interface ImportMetaEnv {
  readonly VITE_SPOTIFY_CLIENT_ID?: string
  readonly VITE_SPOTIFY_ACCOUNTS_URL?: string
  readonly VITE_SPOTIFY_API_URL?: string
  readonly VITE_SPOTIFY_IMAGE_HOST?: string
  readonly VITE_SPOTIFY_IMAGE_HOST_SECURE?: string
  readonly VITE_SPOTIFY_WEB_PLAYER_URL?: string
  readonly VITE_LRCLIB_URL?: string
  readonly VITE_STEAM_STORE_URL?: string
  readonly VITE_STEAM_IMAGES_URL?: string
}
