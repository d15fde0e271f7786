// Popovers used from many rows, fetched on their first opening (lib/lazy.ts).
import { lazy } from '@/lib/lazy'

export const EmojiPicker = lazy(() => import('./EmojiPicker.vue'), 'pop')
export const ImageLightbox = lazy(() => import('./ImageLightbox.vue'), 'page')
