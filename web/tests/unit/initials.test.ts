import { expect, it } from 'vitest'
import { badgeCount, serverInitials } from '../../src/lib/initials'

it.each([
  ['мой_сервер-2', 'МС'], ['Команда', 'К'], ['  hello   world  again', 'HW'], ['_-  -_', ''], ['ёлка', 'Ё'],
])('initials of %j are %j', (n, i) => expect(serverInitials(n)).toBe(i))

it.each([[0, 0], [99, 99], [120, 99]])('badge of %d shows %d', (n, b) => expect(badgeCount(n)).toBe(b))
