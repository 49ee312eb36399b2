// Ticket codes as people and scanners type them, and as the gate shows them. The server
// reads a code the same way (core/ticket_code), so what the page sends is what it looks up.

// The ЙЦУКЕН layout's letter keys, row by row, and the Latin key in the same place: a
// scanner set to the Russian layout types "Щ" for the "O" it read.
const russianKeys = 'ёйцукенгшщзхъфывапролджэячсмитьбю'
const latinKeys = "`qwertyuiop[]asdfghjkl;'zxcvbnm,."
const latinOf = new Map<string, string>()
for (let i = 0; i < russianKeys.length; i++) {
  latinOf.set(russianKeys[i], latinKeys[i])
  latinOf.set(russianKeys[i].toUpperCase(), latinKeys[i])
}

// Spaces and hyphens people put between groups, including the typographic ones a word
// processor or a phone keyboard substitutes.
const separators = new Set([
  ' ', '-', '\t', '\r', '\n',
  '\u00a0', // no-break space
  '\u2010', '\u2011', '\u2012', '\u2013', '\u2014', // hyphen, non-breaking hyphen, dashes
  '\u2212', // minus
  '\u3000', // ideographic space
  '\uff0d', // full-width hyphen
])

// The code as stored: separators dropped, full-width characters as ASCII, a Russian-layout
// letter as its Latin key, upper case.
export function normalizeTicketCode(typed: string): string {
  let out = ''
  for (const ch of typed) {
    if (separators.has(ch)) continue
    let c = ch
    const cp = c.codePointAt(0)!
    if (cp >= 0xff01 && cp <= 0xff5e) c = String.fromCodePoint(cp - 0xfee0)
    c = latinOf.get(c) ?? c
    if (c >= 'a' && c <= 'z') c = c.toUpperCase()
    out += c
  }
  return out
}

// The code in groups for reading aloud and by eye. The present form (14 characters or more:
// a letter or digit, the event in three digits or more, ten random digits) reads as
// "O 001 0240 692008"; anything else in groups of four.
export function groupTicketCode(code: string): string {
  const chars = Array.from(code)
  const n = chars.length
  const cuts = n >= 14 ? [1, n - 10, n - 6, n] : Array.from({ length: Math.ceil(n / 4) }, (_, i) => Math.min(n, 4 * (i + 1)))
  const groups: string[] = []
  let from = 0
  for (const to of cuts) {
    groups.push(chars.slice(from, to).join(''))
    from = to
  }
  return groups.join(' ')
}
