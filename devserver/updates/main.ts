// npm run updates -- --tls-dir DIR --version 0.7.0 --package FILE [--signature FILE.minisig]
//                    [--port N] [--host ADDR] [--notes TEXT] [--date ISO] [--rate BYTES_PER_S] [--no-length]
// The test CA and the server certificate are made in --tls-dir when they are not there yet.
import { parseArgs } from 'node:util'
import { ensureTestCa } from './testca.ts'
import { startUpdateServer } from './server.ts'

const { values } = parseArgs({
  options: {
    port: { type: 'string', default: '8790' },
    host: { type: 'string', default: '127.0.0.1' },
    'tls-dir': { type: 'string' },
    version: { type: 'string' },
    notes: { type: 'string', default: '' },
    date: { type: 'string' },
    package: { type: 'string' },
    signature: { type: 'string' },
    rate: { type: 'string', default: '0' },
    'no-length': { type: 'boolean', default: false },
  },
})
const port = Number(values.port)
const rate = Number(values.rate)
if (!values['tls-dir'] || !values.version || !values.package || !Number.isInteger(port) || port < 0 || port > 65535 ||
    !Number.isFinite(rate) || rate < 0) {
  console.error('[updates] usage: --tls-dir DIR --version X.Y.Z --package FILE [--signature FILE] [--port N] [--rate B/s] [--no-length]')
  process.exit(2)
}
const ca = ensureTestCa(values['tls-dir'])
const server = await startUpdateServer({
  port, host: values.host, cert: ca.serverCert, key: ca.serverKey, version: values.version, notes: values.notes,
  date: values.date, packagePath: values.package, signaturePath: values.signature, rate, noLength: values['no-length'],
  log: (line) => console.log(`[updates] ${line}`),
})
console.log(`[updates] listening on ${server.origin} (CA ${ca.caCert})`)
const stop = () => { void server.close().then(() => process.exit(0)) }
process.on('SIGTERM', stop)
process.on('SIGINT', stop)
