// npm run media -- --port P --api-key K --api-secret S [--state-dir DIR] [--max-token-ttl SECONDS]
import { parseArgs } from 'node:util'
import { startMediaServer } from './server.ts'

const { values } = parseArgs({
  options: {
    port: { type: 'string', default: process.env.QOX_MEDIA_PORT ?? '7880' },
    host: { type: 'string', default: '127.0.0.1' },
    'api-key': { type: 'string', default: process.env.QOX_MEDIA_API_KEY ?? 'devkey' },
    'api-secret': { type: 'string', default: process.env.QOX_MEDIA_API_SECRET },
    'state-dir': { type: 'string', default: process.env.QOX_MEDIA_STATE_DIR },
    'max-token-ttl': { type: 'string', default: process.env.QOX_MEDIA_MAX_TOKEN_TTL_S },
  },
})
const secret = values['api-secret']
if (!secret || secret.length < 16) {
  console.error('[media] --api-secret (or QOX_MEDIA_API_SECRET) of at least 16 characters is required')
  process.exit(2)
}
const ttl = values['max-token-ttl']
const maxTokenTtlS = ttl === undefined || ttl === '' ? undefined : Number(ttl)
if (maxTokenTtlS !== undefined && !(Number.isInteger(maxTokenTtlS) && maxTokenTtlS > 0)) {
  console.error('[media] --max-token-ttl (or QOX_MEDIA_MAX_TOKEN_TTL_S) is a whole number of seconds above 0')
  process.exit(2)
}
const server = await startMediaServer({ port: Number(values.port), host: values.host, apiKey: values['api-key']!, apiSecret: secret,
  stateDir: values['state-dir'] || undefined, maxTokenTtlS })
console.log(`[media] listening on ws://${values.host}:${server.port}`)
const stop = () => { void server.stop().then(() => process.exit(0)) }
process.on('SIGTERM', stop)
process.on('SIGINT', stop)
