// Services: letters the server sends (password reset links) over SMTP. Without the settings there is no
// mailer, and the routes that would write say so instead of pretending.
import nodemailer from 'nodemailer'

export interface MailSettings {
  host: string
  port: number
  /** TLS from the first byte (usually port 465); otherwise STARTTLS when the server offers it. */
  secure: boolean
  user: string | null
  password: string | null
  /** The sender address, e.g. `Qox <noreply@example.org>`. */
  from: string
  /** The web client's reset page the letter links to; the token goes into its query. */
  resetUrl: string
}

export interface Letter { to: string; subject: string; text: string }

export interface Mailer {
  /** Resolves once the SMTP server has taken the letter; fails when it has not. */
  send(letter: Letter): Promise<void>
  /** The reset page's address for a token. */
  resetLink(token: string): string
  close(): void
}

export function createMailer(s: MailSettings): Mailer {
  const transport = nodemailer.createTransport({
    host: s.host,
    port: s.port,
    secure: s.secure,
    auth: s.user ? { user: s.user, pass: s.password ?? '' } : undefined,
    // a server that does not answer must not hold the request for minutes
    connectionTimeout: 15_000,
    greetingTimeout: 15_000,
    socketTimeout: 30_000,
  })
  return {
    async send(letter) {
      await transport.sendMail({ from: s.from, to: letter.to, subject: letter.subject, text: letter.text })
    },
    resetLink(token) {
      const u = new URL(s.resetUrl)
      u.searchParams.set('token', token)
      return u.toString()
    },
    close: () => transport.close(),
  }
}

/**
 * The settings from the environment: QOX_SMTP_HOST, QOX_SMTP_PORT (587, or 465 with
 * QOX_SMTP_SECURE=1), QOX_SMTP_USER, QOX_SMTP_PASSWORD, QOX_MAIL_FROM and QOX_RESET_URL. Mail is on
 * when the host, the sender and the reset page are all set; a half-set or malformed one stops the start.
 */
export function mailFromEnv(env: NodeJS.ProcessEnv = process.env): MailSettings | null {
  const host = env.QOX_SMTP_HOST?.trim()
  const from = env.QOX_MAIL_FROM?.trim()
  const resetUrl = env.QOX_RESET_URL?.trim()
  if (!host && !from && !resetUrl) return null
  if (!host || !from || !resetUrl) throw new Error('mail: QOX_SMTP_HOST, QOX_MAIL_FROM and QOX_RESET_URL are set together')
  let page: URL
  try {
    page = new URL(resetUrl)
  } catch {
    throw new Error('mail: QOX_RESET_URL is not an address')
  }
  if (page.protocol !== 'https:' && page.protocol !== 'http:') throw new Error('mail: QOX_RESET_URL is not a web address')
  const secure = env.QOX_SMTP_SECURE === '1'
  const port = env.QOX_SMTP_PORT ? Number(env.QOX_SMTP_PORT) : secure ? 465 : 587
  if (!Number.isInteger(port) || port < 1 || port > 65535) throw new Error('mail: QOX_SMTP_PORT needs a port number')
  return { host, port, secure, user: env.QOX_SMTP_USER || null, password: env.QOX_SMTP_PASSWORD || null, from, resetUrl: page.toString() }
}
