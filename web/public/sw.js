// Lets the installed web app open without a network. Two policies only:
// navigations network first (start page kept for offline), /assets/ cache first.
const CACHE = 'qox-v1'

self.addEventListener('install', () => {
  self.skipWaiting()
})

self.addEventListener('activate', (event) => {
  event.waitUntil(
    caches.keys()
      .then((names) => Promise.all(names.filter((n) => n !== CACHE).map((n) => caches.delete(n))))
      .then(() => self.clients.claim()),
  )
})

// Only a good same-origin answer is kept: an error page stored here would be served forever.
function storable(res) {
  return res && res.ok && res.status === 200 && res.type === 'basic'
}

// Only the start page itself may stand in for it offline (not the terms page or an error).
function isStartPage(url, res) {
  const p = url.pathname
  if (p.startsWith('/assets/') || /\.[a-z0-9]+$/i.test(p) && p !== '/index.html') return false
  const type = res.headers.get('content-type') || ''
  return type.includes('text/html')
}

self.addEventListener('fetch', (event) => {
  const req = event.request
  const url = new URL(req.url)
  if (url.origin !== self.location.origin || req.method !== 'GET') return
  if (url.pathname.startsWith('/updates/')) return

  if (req.mode === 'navigate') {
    event.respondWith(
      fetch(req).then(
        (res) => {
          if (storable(res) && isStartPage(url, res)) {
            const copy = res.clone()
            caches.open(CACHE).then((c) => c.put('/index.html', copy)).catch(() => {})
          }
          return res
        },
        async (err) => {
          const stored = await caches.match('/index.html', { cacheName: CACHE })
          if (stored) return stored
          throw err
        },
      ),
    )
    return
  }

  if (url.pathname.startsWith('/assets/')) {
    event.respondWith(
      caches.match(req, { cacheName: CACHE }).then((hit) => {
        if (hit) return hit
        return fetch(req).then((res) => {
          if (storable(res)) {
            const copy = res.clone()
            caches.open(CACHE).then((c) => c.put(req, copy)).catch(() => {})
          }
          return res
        })
      }),
    )
  }
})
