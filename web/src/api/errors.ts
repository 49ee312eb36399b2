import { texts } from '@/i18n'
import { ApiError } from './http'

// Turns a failure into text for the user: the server's own message where it has one.
export function errorText(e: unknown): string {
  if (e instanceof ApiError) {
    if (e.status === 0) return texts.common.errors.network
    if (e.status === 401) return texts.common.errors.unauthorized
    if (e.status >= 500 && !e.message) return texts.common.errors.server
    return e.message || texts.common.errors.generic
  }
  if (e instanceof Error && e.message) return e.message
  return texts.common.errors.generic
}
