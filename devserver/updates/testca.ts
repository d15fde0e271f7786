// A throw-away certificate authority and a server certificate for 127.0.0.1 and localhost, made
// with openssl, so the update server runs over real TLS that a client trusts only on purpose.
import { execFileSync } from 'node:child_process'
import { existsSync, mkdirSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'

export interface TestCa {
  caCert: string
  serverCert: string
  serverKey: string
}

export function ensureTestCa(dir: string): TestCa {
  mkdirSync(dir, { recursive: true })
  const p = (f: string) => join(dir, f)
  const out: TestCa = { caCert: p('ca.crt'), serverCert: p('server.crt'), serverKey: p('server.key') }
  if (existsSync(out.caCert) && existsSync(out.serverCert) && existsSync(out.serverKey)) return out
  const openssl = (...args: string[]) => execFileSync('openssl', args, { stdio: ['ignore', 'ignore', 'pipe'] })
  openssl('req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes',
    '-keyout', p('ca.key'), '-out', out.caCert, '-days', '2', '-subj', '/CN=Qox update test CA',
    '-addext', 'basicConstraints=critical,CA:TRUE', '-addext', 'keyUsage=critical,keyCertSign,cRLSign')
  openssl('req', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes',
    '-keyout', out.serverKey, '-out', p('server.csr'), '-subj', '/CN=127.0.0.1')
  writeFileSync(p('server.ext'), [
    'basicConstraints=CA:FALSE',
    'keyUsage=critical,digitalSignature',
    'extendedKeyUsage=serverAuth',
    'subjectAltName=IP:127.0.0.1,DNS:localhost',
  ].join('\n') + '\n')
  openssl('x509', '-req', '-in', p('server.csr'), '-CA', out.caCert, '-CAkey', p('ca.key'), '-CAcreateserial',
    '-out', out.serverCert, '-days', '2', '-extfile', p('server.ext'))
  return out
}
