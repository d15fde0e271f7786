import { createApp } from 'vue'
import { createPinia } from 'pinia'
import './styles/global.css'
import './lib/theme'
import './lib/viewport'
import App from './App.vue'
import { isDesktop } from './lib/desktop'
import { afterFirstPaint } from './lib/first-paint'

// Start-up marks for scripts/bench/start.sh: every module evaluated, then the first view mounted.
performance.mark('qox-main')
createApp(App).use(createPinia()).mount('#app')
performance.mark('qox-mounted')

// the font subsets the first view does not draw in (see styles/global.css)
afterFirstPaint(() => import('./styles/fonts-rest.css'))

// The installed web app opens offline; the desktop shell serves its own files.
if (!isDesktop && 'serviceWorker' in navigator) {
  navigator.serviceWorker.register('/sw.js', { scope: '/' }).catch(() => {})
}
