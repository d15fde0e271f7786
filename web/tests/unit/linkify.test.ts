import { describe, expect, it } from 'vitest'
import { linkify, type Token } from '../../src/lib/linkify'

const T = (value: string): Token => ({ kind: 'text', value })
const L = (value: string, href: string): Token => ({ kind: 'link', value, href })
const M = (name: string, self = false): Token => ({ kind: 'mention', value: '@' + name, username: name, self })

describe('linkify', () => {
  it.each<[string, Token[]]>([
    ['', []],
    ['просто текст', [T('просто текст')]],
    ['see https://a.example/x?y=1 now', [T('see '), L('https://a.example/x?y=1', 'https://a.example/x?y=1'), T(' now')]],
    ['Сайт www.example.org.', [T('Сайт '), L('www.example.org', 'https://www.example.org/'), T('.')]],
    ['(см. https://en.wikipedia.org/wiki/Foo_(bar))', [T('(см. '), L('https://en.wikipedia.org/wiki/Foo_(bar)', 'https://en.wikipedia.org/wiki/Foo_(bar)'), T(')')]],
    ['HTTPS://EXAMPLE.COM', [T('HTTPS://EXAMPLE.COM')]],
    ['«http://x.ru/a»!', [T('«'), L('http://x.ru/a', 'http://x.ru/a'), T('»!')]],
    ['mail bob@example.com', [T('mail bob@example.com')]],
    ['@ab is short', [T('@ab is short')]],
    ['hi @bob!', [T('hi '), M('bob'), T('!')]],
    ['привет@bob', [T('привет'), M('bob')]],
    ['@@bob', [T('@@bob')]],
    ['@' + 'a'.repeat(33), [T('@' + 'a'.repeat(33))]],
    ['@' + 'a'.repeat(32), [M('a'.repeat(32))]],
    ['<b>bold</b> &amp; <script>x</script>', [T('<b>bold</b> &amp; <script>x</script>')]],
    ['https://x.ru/<img>', [L('https://x.ru/', 'https://x.ru/'), T('<img>')]],
    // an address with a user-info part is shown by where it leads
    ['http://javascript:alert(1)@example.com', [L('http://example.com/', 'http://example.com/')]],
    ['вход https://bank.example.ru@evil.example/login тут', [T('вход '), L('https://evil.example/login', 'https://evil.example/login'), T(' тут')]],
    ['https://user@host.example/a?b', [L('https://host.example/a?b', 'https://host.example/a?b')]],
  ])('%j', (text, tokens) => {
    expect(linkify(text, 'alice', false)).toEqual(tokens)
  })

  it('marks the own name and @everyone by the mentioned flag', () => {
    expect(linkify('@Alice hi', 'alice', false)).toEqual([M('Alice', true), T(' hi')])
    expect(linkify('@Everyone', 'alice', true)).toEqual([{ kind: 'mention', value: '@Everyone', username: 'everyone', self: true, everyone: true }])
    expect(linkify('@everyone', null, false)[0]).toMatchObject({ everyone: true, self: false })
  })

  it('javascript: and other schemes never become links', () => {
    expect(linkify('javascript:alert(1) data:text/html,x', 'a').every((t) => t.kind === 'text')).toBe(true)
  })
})
