import { test } from 'node:test'
import assert from 'node:assert/strict'
import { bundleWithoutRejected } from './server.ts'

const section = (kind: string, port: number, mid: string, dir: string) =>
  `\r\nm=${kind} ${port} UDP/TLS/RTP/SAVPF 96\r\nc=IN IP4 0.0.0.0\r\na=${dir}\r\na=mid:${mid}`
const offer = (group: string, ...sections: string[]) =>
  `v=0\r\no=- 1 2 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0${group ? `\r\na=group:BUNDLE ${group}` : ''}${sections.join('')}\r\n`
const groupOf = (sdp: string) => /a=group:BUNDLE ([^\r\n]*)/.exec(sdp)?.[1] ?? null
const mline = (sdp: string, mid: string) =>
  sdp.split(/(?=\r\nm=)/).find((s) => s.includes(`a=mid:${mid}\r\n`) || s.endsWith(`a=mid:${mid}`)) ?? ''

test('re-offer: rejected sections leave the BUNDLE group, its first section stays open as inactive', () => {
  const cases: [string, string, string, Record<string, RegExp>][] = [
    ['nothing rejected: unchanged', offer('0 1', section('audio', 9, '0', 'sendonly'), section('video', 9, '1', 'sendonly')), '0 1',
      { 0: /^\r\nm=audio 9 [^]*a=sendonly/ }],
    ['a later section rejected', offer('0 1 2', section('audio', 9, '0', 'sendonly'), section('video', 0, '1', 'inactive'),
      section('video', 9, '2', 'sendonly')), '0 2', { 1: /^\r\nm=video 0 / }],
    ['the first (tag) rejected: kept open and inactive', offer('0 1 2', section('audio', 0, '0', 'inactive'),
      section('audio', 9, '1', 'sendonly'), section('video', 0, '2', 'inactive')), '0 1',
    { 0: /^\r\nm=audio 9 [^]*a=inactive/, 2: /^\r\nm=video 0 / }],
    ['the tag rejected while still marked sending', offer('0 1', section('audio', 0, '0', 'sendonly'), section('video', 9, '1', 'sendonly')), '0 1',
      { 0: /^\r\nm=audio 9 [^]*a=inactive/ }],
    ['every section rejected', offer('0 1', section('audio', 0, '0', 'inactive'), section('video', 0, '1', 'inactive')), '0',
      { 0: /^\r\nm=audio 9 /, 1: /^\r\nm=video 0 / }],
  ]
  for (const [name, sdp, group, lines] of cases) {
    const out = bundleWithoutRejected(sdp)
    assert.equal(groupOf(out), group, name)
    for (const [mid, re] of Object.entries(lines)) assert.match(mline(out, mid), re, `${name}: mid ${mid}`)
    assert.equal(out.split('\r\nm=').length, sdp.split('\r\nm=').length, `${name}: no section is added or lost`)
  }
  const noGroup = offer('', section('audio', 0, '0', 'inactive'))
  assert.equal(bundleWithoutRejected(noGroup), noGroup, 'an offer without a group is left alone')
})
