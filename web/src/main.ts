import { createApp } from 'vue'
import { createPinia } from 'pinia'
import './styles/global.css'
import './lib/theme'
import './lib/viewport'
import App from './App.vue'
import { isDesktop } from './lib/desktop'

createApp(App).use(createPinia()).mount('#app')

// The installed web app opens offline; the desktop shell serves its own files.
if (!isDesktop && 'serviceWorker' in navigator) {
  navigator.serviceWorker.register('/sw.js', { scope: '/' }).catch(() => {})
}
