// Test support: a real SMTP server on loopback for the tests of letters (the chat server's tests and the browser
// flows): it takes what is sent and keeps each letter, decoded.

import { SMTPServer } from 'smtp-server'

export interface CaughtLetter { from: string; to: string[]; subject: string; text: string; user: string | null }
/** Letters already handed out by `next`. */
const taken = new WeakSet<CaughtLetter>()

/** Decodes a letter's body by its transfer encoding (what nodemailer writes: 7bit, quoted-printable or base64). */
function bodyText(raw: string): { subject: string; text: string } {
  const at = raw.indexOf('\r\n\r\n')
  const head = raw.slice(0, at).replace(/\r\n[ \t]+/g, ' ')
  const body = raw.slice(at + 4)
  const header = (name: string) => head.match(new RegExp(`^${name}:\\s*(.*)$`, 'mi'))?.[1] ?? ''
  const encoding = header('Content-Transfer-Encoding').toLowerCase()
  const text = encoding === 'base64'
    ? Buffer.from(body, 'base64').toString('utf8')
    : encoding === 'quoted-printable'
      ? Buffer.from(body.replace(/=\r\n/g, '').replace(/=([0-9A-F]{2})/gi, (_, h) => String.fromCharCode(parseInt(h, 16))), 'latin1').toString('utf8')
      : body
  // an encoded word per piece: =?UTF-8?B?...?= or =?UTF-8?Q?...?=
  const subject = header('Subject').replace(/=\?utf-8\?([bq])\?([^?]*)\?=\s*/gi, (_, kind: string, data: string) =>
    kind.toLowerCase() === 'b' ? Buffer.from(data, 'base64').toString('utf8')
      : Buffer.from(data.replace(/_/g, ' ').replace(/=([0-9A-F]{2})/gi, (_m, h) => String.fromCharCode(parseInt(h, 16))), 'latin1').toString('utf8'))
  return { subject, text: text.replace(/\r\n/g, '\n') }
}

/**
 * A real SMTP server on loopback for the tests of letters: it takes what is sent (with the login
 * asked for, when one is given) and keeps each letter; `next` waits for the next one to a recipient.
 */
export async function smtpForTests(login?: { user: string; password: string }) {
  const letters: CaughtLetter[] = []
  const waiting: { to: string; resolve: (l: CaughtLetter) => void }[] = []
  const server = new SMTPServer({
    disabledCommands: login ? ['STARTTLS'] : ['STARTTLS', 'AUTH'],
    allowInsecureAuth: true,
    authOptional: !login,
    logger: false,
    onAuth(auth, _session, cb) {
      if (login && auth.username === login.user && auth.password === login.password) cb(null, { user: auth.username })
      else cb(new Error('Неверный логин SMTP'))
    },
    onData(stream, session, cb) {
      const chunks: Buffer[] = []
      stream.on('data', (c: Buffer) => chunks.push(c))
      stream.on('end', () => {
        const { subject, text } = bodyText(Buffer.concat(chunks).toString('latin1'))
        const letter: CaughtLetter = {
          from: session.envelope.mailFrom ? session.envelope.mailFrom.address : '',
          to: session.envelope.rcptTo.map((r) => r.address),
          subject, text, user: (session.user as string | undefined) ?? null,
        }
        letters.push(letter)
        const w = waiting.find((x) => letter.to.includes(x.to))
        if (w) {
          waiting.splice(waiting.indexOf(w), 1)
          w.resolve(letter)
        }
        cb()
      })
    },
  })
  await new Promise<void>((resolve) => server.listen(0, '127.0.0.1', () => resolve()))
  const port = (server.server.address() as { port: number }).port
  return {
    port,
    letters,
    /** The settings of a chat server that sends through this one. */
    settings: (resetUrl = 'http://127.0.0.1:5173/reset-password') => ({
      host: '127.0.0.1', port, secure: false, user: login?.user ?? null, password: login?.password ?? null, from: 'Qox <noreply@qox.test>', resetUrl,
    }),
    /** The next letter to the address (or one that came already and was not taken yet); fails when none comes (the deadline only ends a hang). */
    next(to: string, ms = 15000): Promise<CaughtLetter> {
      const had = letters.find((l) => l.to.includes(to) && !taken.has(l))
      if (had) {
        taken.add(had)
        return Promise.resolve(had)
      }
      return new Promise((resolve, reject) => {
        const w = { to, resolve: (l: CaughtLetter) => (clearTimeout(timer), taken.add(l), resolve(l)) }
        const timer = setTimeout(() => {
          waiting.splice(waiting.indexOf(w), 1)
          reject(new Error(`no letter to ${to}`))
        }, ms)
        waiting.push(w)
      })
    },
    close: () => new Promise<void>((resolve) => server.close(() => resolve())),
  }
}

/** The reset token in a letter's link. */
export const resetTokenIn = (letter: CaughtLetter) => new URL(letter.text.match(/https?:\/\/\S+/)![0]).searchParams.get('token') ?? ''
