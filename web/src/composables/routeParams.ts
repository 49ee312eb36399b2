import { computed } from 'vue'
import { useRoute } from 'vue-router'

// A positive whole-number route parameter (an event or car-show id); null when malformed.
export function parseId(raw: unknown): number | null {
  const s = Array.isArray(raw) ? raw[0] : raw
  if (typeof s !== 'string' || !/^\d{1,15}$/.test(s)) return null
  const n = Number(s)
  return n > 0 ? n : null
}

export function useIdParam(name = 'id') {
  const route = useRoute()
  return computed(() => parseId(route.params[name]))
}
