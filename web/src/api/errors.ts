import { texts } from '@/i18n'
import { ApiError } from './http'

// Turns a failure into text for the user: the server's own message where it has one.
export function errorText(e: unknown): string {
  if (e instanceof ApiError) {
    // 502–504 come from a proxy in front of a server that is down or unreachable.
    if (e.status === 0 || (e.status >= 502 && e.status <= 504)) return texts.common.errors.network
    if (e.status === 401) return texts.common.errors.unauthorized
    if (e.status >= 500 && !e.message) return texts.common.errors.server
    return e.message || texts.common.errors.generic
  }
  if (e instanceof Error && e.message) return e.message
  return texts.common.errors.generic
}
