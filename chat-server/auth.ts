// Handlers: accounts and sessions (register, sign-in, passwords, reset links, profile, avatar).
import { Checker, HttpError } from './http.ts'
import { hashPassword, newToken, publicUser, tokenKey, verifyPassword, type UserRec } from './state.ts'
import { dropResetToken, issueResetToken, MAIL_FAILED, NO_MAIL, resetLetter } from './password-reset.ts'
import type { Ctx } from './context.ts'
import { cleanName } from './names.ts'
import { Buckets, RestCap, SignInThrottle } from './limits.ts'
import { isGroupWord } from './mentions.ts'

const USERNAME = /^[A-Za-z0-9_]{3,32}$/
const EMAIL = /^[^\s@]{1,64}@[^\s@]{1,190}\.[^\s@]{1,63}$/
const ACCENT = /^#[0-9a-fA-F]{6}$/
const okPassword = (v: string) => v.length >= 8 && v.length <= 128

export const AVATAR_LIMIT = 2 * 1024 * 1024

/** The picture's type from its first bytes; the declared type and the name are not trusted. */
export function sniffImage(data: Buffer): string | null {
  if (data.length >= 8 && data.subarray(0, 8).equals(Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]))) return 'image/png'
  if (data.length >= 3 && data[0] === 0xff && data[1] === 0xd8 && data[2] === 0xff) return 'image/jpeg'
  if (data.length >= 6 && (data.subarray(0, 6).toString('latin1') === 'GIF87a' || data.subarray(0, 6).toString('latin1') === 'GIF89a')) return 'image/gif'
  if (data.length >= 12 && data.subarray(0, 4).toString('latin1') === 'RIFF' && data.subarray(8, 12).toString('latin1') === 'WEBP') return 'image/webp'
  return null
}

export function registerAuthRoutes(ctx: Ctx): void {
  const { router, state } = ctx
  const registrations = new Buckets(ctx.abuseLimits.registerPerAddress, ctx.now, ctx.live, 'register')
  const signIns = new SignInThrottle(ctx.abuseLimits, ctx.now, ctx.live)
  const profileChanges = new RestCap(ctx.abuseLimits.sharedChangesPerAccount, ctx.now, ctx.live, 'profile')
  const resetsByAddress = new Buckets(ctx.abuseLimits.resetPerAddress, ctx.now, ctx.live, 'reset-address')
  const resetsByEmail = new Buckets(ctx.abuseLimits.resetPerEmail, ctx.now, ctx.live, 'reset-email')
  const addressOf = (req: { socket: { remoteAddress?: string } }) => req.socket.remoteAddress ?? ''
  const wait = (res: { setHeader(k: string, v: string): void }, ms: number, text: (s: number) => string): never => {
    const s = Math.max(1, Math.ceil(ms / 1000))
    res.setHeader('Retry-After', String(s))
    const t = text(s)
    throw new HttpError(429, t, [{ message: t }])
  }
  const inTime = (s: number) => (s < 120 ? `${s} с` : `${Math.ceil(s / 60)} мин`)
  /** The account's password asked again (to change it, to delete the account): wrong ones are throttled as sign-ins are. */
  const checkPassword = async (req: { socket: { remoteAddress?: string } }, res: { setHeader(k: string, v: string): void }, u: { id: string; passwordHash: string }, password: string) => {
    const address = addressOf(req)
    await signIns.sync(u.id, address)
    const held = signIns.wait(u.id, address)
    if (held) wait(res, held, (s) => `Слишком много неверных паролей. Попробуйте через ${inTime(s)}`)
    const ok = await verifyPassword(password, u.passwordHash)
    if (ok) signIns.succeeded(u.id, address)
    else signIns.failed(u.id, address)
    return ok
  }

  router.add('POST', '/auth/register', async ({ req, res }) => {
    const body = await ctx.json(req)
    const c = new Checker(body)
    const username = c.str('username', 'Логин: от 3 до 32 латинских букв, цифр или _', (v) => USERNAME.test(v))
    const email = c.str('email', 'Укажите корректный email', (v) => EMAIL.test(v)).toLowerCase()
    c.str('password', 'Пароль: от 8 до 128 символов', okPassword)
    if (body.termsAccepted !== true) c.fail('Нужно принять условия использования')
    if (ctx.inviteCode && body.inviteCode !== ctx.inviteCode) c.fail('Неверный код приглашения')
    c.done()
    // "@everyone" and the like mean a group: such a login would take the group's mentions
    if (state.byLogin(username) || isGroupWord(username)) throw new HttpError(409, 'Этот логин уже занят', [{ message: 'Этот логин уже занят' }])
    if (state.byLogin(email)) throw new HttpError(409, 'Этот email уже зарегистрирован', [{ message: 'Этот email уже зарегистрирован' }])
    const many = registrations.take(addressOf(req))
    if (many) wait(res, many, (s) => `Слишком много регистраций с этого адреса. Попробуйте через ${inTime(s)}`)
    const { user: u, token } = await state.createUser(username, email, body.password as string)
    return { token, user: publicUser(u, true) }
  })

  router.add('POST', '/auth/login', async ({ req, res }) => {
    const body = await ctx.json(req)
    const c = new Checker(body)
    const login = c.str('login', 'Укажите логин или email')
    const password = c.str('password', 'Укажите пароль')
    c.done()
    const u = state.byLogin(login)
    // an unknown login is throttled like a known one: the answers do not tell them apart
    const account = u ? u.id : `?${login.toLowerCase()}`
    const address = addressOf(req)
    await signIns.sync(account, address)
    const held = signIns.wait(account, address)
    if (held) wait(res, held, (s) => `Слишком много неудачных попыток входа. Попробуйте через ${inTime(s)}`)
    // same answer for an unknown login and a wrong password
    if (!u || !(await verifyPassword(password, u.passwordHash))) {
      signIns.failed(account, address)
      throw new HttpError(401, 'Неверный логин или пароль')
    }
    signIns.succeeded(account, address)
    return { token: await state.openSession(u.id), user: publicUser(u, true) }
  })

  router.add('GET', '/auth/me', async ({ req }) => ({ user: publicUser(ctx.requireUser(req), true) }))

  router.add('POST', '/auth/logout', async ({ req }) => {
    ctx.requireUser(req)
    const token = ctx.bearer(req) as string
    await state.closeSession(token)
    await ctx.dropTokens([token])
    return { ok: true }
  })

  router.add('POST', '/auth/change-password', async ({ req, res }) => {
    const u = ctx.requireUser(req)
    const body = await ctx.json(req)
    const c = new Checker(body)
    const current = c.str('currentPassword', 'Укажите текущий пароль')
    const next = c.str('newPassword', 'Новый пароль: от 8 до 128 символов', okPassword)
    c.done()
    if (!(await checkPassword(req, res, u, current))) throw new HttpError(403, 'Неверный текущий пароль', [{ message: 'Неверный текущий пароль' }])
    // every old session ends, this device gets a fresh token
    const ended = await state.storedSessionsBut(u.id)
    const fresh = newToken()
    await state.updateUser(u, { passwordHash: await hashPassword(next) }, async (t) => {
      await t.users.dropSessions(ended)
      await t.users.addSession(tokenKey(fresh), u.id)
    })
    state.sessions.forget(ended)
    state.sessions.load(tokenKey(fresh), u.id)
    await ctx.dropTokens(ended)
    return { token: fresh, message: 'Пароль изменён' }
  })

  router.add('POST', '/auth/forgot-password', async ({ req, res }) => {
    const body = await ctx.json(req)
    const c = new Checker(body)
    const email = c.str('email', 'Укажите корректный email', (v) => EMAIL.test(v)).toLowerCase()
    c.done()
    if (!ctx.mailer) throw new HttpError(503, NO_MAIL, [{ message: NO_MAIL }])
    // by the address asked for, known or not: the limit tells nothing about which exist
    const many = resetsByAddress.take(addressOf(req)) || resetsByEmail.take(email)
    if (many) wait(res, many, (s) => `Слишком много запросов на сброс пароля. Попробуйте через ${inTime(s)}`)
    const u = state.byLogin(email)
    if (u && u.email === email) {
      // several processes: the links asked for through the others count towards the few kept
      if (ctx.live.shared) await state.refreshResetTokens(u.id)
      const { token, key } = await issueResetToken(state, ctx.store, u.id)
      try {
        await ctx.mailer.send(resetLetter(u.email, u.username, ctx.mailer.resetLink(token)))
      } catch (e) {
        await dropResetToken(state, ctx.store, key)
        console.error('[chat] mail: the reset letter was not taken:', e instanceof Error ? e.message : e)
        throw new HttpError(502, MAIL_FAILED, [{ message: MAIL_FAILED }])
      }
    }
    // the same answer whether the address is known or not
    return { message: 'Если адрес зарегистрирован, мы отправили письмо со ссылкой' }
  })

  router.add('POST', '/auth/reset-password', async ({ req }) => {
    const body = await ctx.json(req)
    const c = new Checker(body)
    const token = c.str('token', 'Ссылка недействительна')
    const next = c.str('newPassword', 'Новый пароль: от 8 до 128 символов', okPassword)
    c.done()
    // several processes: the link may have been made, or used, through another one
    if (ctx.live.shared) await state.findResetToken(token)
    const entry = state.resetTokens.get(token)
    if (!entry || entry.expires < Date.now()) throw new HttpError(400, 'Ссылка недействительна или устарела', [{ message: 'Ссылка недействительна или устарела' }])
    const u = state.users.get(entry.userId)
    if (!u) throw new HttpError(400, 'Ссылка недействительна или устарела')
    const ended = await state.storedSessionsBut(u.id)
    await state.updateUser(u, { passwordHash: await hashPassword(next) }, async (t) => {
      await t.users.dropResetTokens([tokenKey(token)])
      await t.users.dropSessions(ended)
    })
    state.resetTokens.forget([tokenKey(token)])
    state.sessions.forget(ended)
    await ctx.dropTokens(ended)
    return { message: 'Пароль изменён, войдите с новым паролем' }
  })

  router.add('DELETE', '/auth/account', async ({ req, res }) => {
    const u = ctx.requireUser(req)
    const body = await ctx.json(req)
    const c = new Checker(body)
    const password = c.str('password', 'Укажите пароль')
    c.done()
    if (!(await checkPassword(req, res, u, password))) throw new HttpError(403, 'Неверный пароль')
    // every process's caches drop what was the person's in these
    const servers = ctx.servers?.serversOf(u.id) ?? []
    // everything of the account goes in one transaction; only then does anyone see it go
    await ctx.store.write(async (t) => {
      for (const write of ctx.accountDeleteWrites) await write(u, t)
      await state.deleteUserIn(t, u.id)
    })
    // the channels close first, while servers and friends still link the person to others: they see them go offline
    await ctx.dropTokens(state.sessionsBut(u.id))
    // also sessions opened through other processes that this one never saw
    ctx.io.in(`user:${u.id}`).disconnectSockets(true)
    for (const hook of ctx.accountDeleteHooks) hook(u)
    signIns.forget(u.id)
    // the avatar and whatever else the person stored: its address answers 404 from now on
    state.forgetUser(u.id)
    if (ctx.live.shared) await Promise.all([ctx.live.tell('users:gone', u.id), ...servers.map((id) => ctx.live.tell('servers:changed', id))])
    return { ok: true }
  })

  router.add('PATCH', '/users/me', async ({ req, res }) => {
    const u = ctx.requireUser(req)
    profileChanges.check(res, u.id)
    const body = await ctx.json(req)
    const c = new Checker(body)
    const displayName = c.optStr('displayName', 'Имя: не длиннее 32 символов', (v) => cleanName(v).length <= 32)
    const bio = c.optStr('bio', 'О себе: не длиннее 190 символов', (v) => v.length <= 190)
    const accent = c.optStr('accentColor', 'Цвет: # и шесть шестнадцатеричных цифр', (v) => ACCENT.test(v))
    c.done()
    const change: Partial<UserRec> = {}
    if (displayName !== undefined) change.displayName = displayName === null || cleanName(displayName) === '' ? null : cleanName(displayName)
    if (bio !== undefined) change.bio = bio === null || bio === '' ? null : bio
    if (accent !== undefined) change.accentColor = accent === null ? null : accent.toLowerCase()
    await state.updateUser(u, change)
    for (const hook of ctx.userChangeHooks) hook(u)
    return { user: publicUser(u, true) }
  })

  router.add('POST', '/users/me/avatar', async ({ req, res }) => {
    const u = ctx.requireUser(req)
    profileChanges.check(res, u.id)
    const room = await ctx.files.room(AVATAR_LIMIT)
    if (!room) throw new HttpError(413, 'Файл слишком большой: место для файлов на сервере закончилось')
    let file
    try {
      file = await ctx.readFile(req, AVATAR_LIMIT)
    } finally {
      room.release()
    }
    const type = sniffImage(file.head)
    if (!type) {
      file.discard()
      throw new HttpError(415, 'Нужна картинка PNG, JPEG, GIF или WebP')
    }
    // the account may have gone while the file came in
    if (state.users.get(u.id) !== u) {
      file.discard()
      throw new HttpError(401, 'Нет авторизации')
    }
    const name = await file.keep()
    const old = u.avatarName
    const up = state.uploadRecord(u.id, type, file.size, null, name)
    try {
      await state.updateUser(u, { avatarName: up.name, avatarUrl: `${ctx.origin()}/uploads/${up.name}` }, async (t) => {
        await state.addUploadIn(t, up)
        if (old) await t.users.dropUploads([old])
      })
    } catch (e) {
      ctx.store.files.remove(name)
      throw e
    }
    state.knowUpload(up)
    if (old) state.forgetUpload(old)
    for (const hook of ctx.userChangeHooks) hook(u)
    return { avatarUrl: u.avatarUrl }
  })

  router.add('DELETE', '/users/me/avatar', async ({ req, res }) => {
    const u = ctx.requireUser(req)
    profileChanges.check(res, u.id)
    const old = u.avatarName
    await state.updateUser(u, { avatarName: null, avatarUrl: null }, async (t) => {
      if (old) await t.users.dropUploads([old])
    })
    if (old) state.forgetUpload(old)
    for (const hook of ctx.userChangeHooks) hook(u)
    return { ok: true }
  })
}
