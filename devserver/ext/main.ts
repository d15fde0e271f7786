import { DEFAULT_CLIENT_ID, startExtServer } from './server.ts'

function usage(): never {
  console.error('usage: ext [--port N] [--host ADDR] [--client-id HEX32]')
  process.exit(2)
}

const args = process.argv.slice(2)
let port = 8790
let host = '127.0.0.1'
let clientId = DEFAULT_CLIENT_ID
for (let i = 0; i < args.length; i++) {
  const a = args[i]
  if (a === '--port') {
    port = Number(args[++i])
    if (!Number.isInteger(port) || port < 0 || port > 65535) usage()
  } else if (a === '--host') host = args[++i] ?? usage()
  else if (a === '--client-id') clientId = args[++i] ?? usage()
  else usage()
}

const server = await startExtServer({ port, host, clientId })
console.log(`[ext] Spotify, LRCLIB and Steam stand-ins on ${server.origin}`)
const stop = async () => {
  await server.close()
  process.exit(0)
}
process.on('SIGTERM', stop)
process.on('SIGINT', stop)
