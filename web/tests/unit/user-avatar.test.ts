// UserAvatar: the users cache decides name, colour and picture over the properties.
import { beforeEach, describe, expect, it } from 'vitest'
import { mount } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import UserAvatar from '../../src/components/UserAvatar.vue'
import { useUsersStore } from '../../src/stores/users'
import { colorFor } from '../../src/lib/palette'

beforeEach(() => setActivePinia(createPinia()))

type Cached = { username?: string; displayName?: string | null; avatarUrl?: string | null; accentColor?: string | null }
type Props = { username?: string | null; displayName?: string | null; avatarUrl?: string | null; accentColor?: string | null }

const cases: { name: string; cached: Cached | null; props: Props; letter?: string; picture?: string | null; colorKey?: [string, string | null] }[] = [
  { name: 'cached display name wins', cached: { username: 'zed', displayName: 'Юля' }, props: { username: 'anna', displayName: 'Анна' }, letter: 'Ю', colorKey: ['zed', null] },
  { name: 'empty cached name falls back to the property', cached: { username: 'zed', displayName: '' }, props: { displayName: 'Анна' }, letter: 'А' },
  { name: 'no cache: display name, then username', cached: null, props: { username: 'boris' }, letter: 'B', colorKey: ['boris', null] },
  { name: 'nothing at all shows "?" and colours by id', cached: null, props: {}, letter: '?', colorKey: ['u1', null] },
  { name: 'a cached user without a picture hides the property picture', cached: { username: 'zed', avatarUrl: null }, props: { avatarUrl: 'http://x/a.png' }, picture: null },
  { name: 'not cached: the property picture shows', cached: null, props: { avatarUrl: 'http://x/a.png' }, picture: 'http://x/a.png' },
  { name: 'cached accent colour over the property', cached: { username: 'zed', accentColor: '#112233' }, props: { accentColor: '#445566' }, colorKey: ['zed', '#112233'] },
  { name: 'a colour that is not #rrggbb is not used', cached: null, props: { username: 'k', accentColor: 'red;x' }, colorKey: ['k', null] },
]

describe('UserAvatar', () => {
  it.each(cases)('$name', ({ cached, props, letter, picture, colorKey }) => {
    if (cached) useUsersStore().remember({ id: 'u1', ...cached })
    const w = mount(UserAvatar, { props: { userId: 'u1', ...props } })
    if (letter !== undefined) expect(w.find('.letter').text()).toBe(letter)
    if (picture !== undefined) {
      const img = w.find('img')
      if (picture === null) expect(img.exists()).toBe(false)
      else expect(img.attributes('src')).toBe(picture)
    }
    if (colorKey) expect(w.find('.letter').attributes('style')).toContain(`--ac: ${colorFor(colorKey[0], colorKey[1])}`)
  })
})
