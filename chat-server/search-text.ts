// Shared (no imports): a text rule, how search compares texts. The store keeps each message's text folded
// this way in an indexed column; search folds the query the same way.

/** Lower case, "ё" as "е" (people type "е" for both), punctuation as a space, and runs of white space as one
 * space, so "Ёлка,   Мир!" matches "елка мир" and "ПЕРЕНЕСЁННАЯ!" matches "встреча перенесённая." The plain
 * lower case: Russian has no casing rules of its own, and asking for the locale's costs each send more. */
export const fold = (s: string): string => s.toLowerCase().replace(/ё/g, 'е').replace(/\p{P}/gu, ' ').replace(/\s+/g, ' ').trim()
