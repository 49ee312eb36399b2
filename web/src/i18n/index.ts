import { ru } from './ru'

// The language in use. Pages read their texts from here: texts.gate.title and so on.
export const texts = ru

// Replaces {name} placeholders in a text.
export function fill(text: string, values: Record<string, string | number>): string {
  return text.replace(/\{(\w+)\}/g, (m, k: string) => (k in values ? String(values[k]) : m))
}
