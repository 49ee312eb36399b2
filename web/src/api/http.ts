// The one way pages reach the server: JSON over fetch on the page's own origin, errors as
// ApiError with the server's own error text and the HTTP status.

export class ApiError extends Error {
  constructor(
    readonly status: number,
    message: string,
    readonly body: unknown = undefined,
    // Seconds from a Retry-After header (429, 503), when the answer had one.
    readonly retryAfter: number | undefined = undefined,
  ) {
    super(message)
    this.name = 'ApiError'
  }
}

// Called when an organiser route answers 401: the session has ended.
let onUnauthorized: (() => void) | undefined
export function setUnauthorizedHandler(fn: () => void) {
  onUnauthorized = fn
}
// For requests made outside `request` (an upload followed with XMLHttpRequest).
export function reportUnauthorized() {
  onUnauthorized?.()
}

export interface RequestOptions {
  method?: string
  query?: Record<string, string | number | boolean | undefined | null>
  json?: unknown
  body?: BodyInit
  signal?: AbortSignal
  // A 401 here is an answer of the page itself (the login form), not an ended session.
  quietUnauthorized?: boolean
}

export function apiUrl(path: string, query?: RequestOptions['query']): string {
  let url = '/api' + path
  if (query) {
    const params = new URLSearchParams()
    for (const [k, v] of Object.entries(query)) {
      if (v !== undefined && v !== null && v !== '') params.set(k, String(v))
    }
    const s = params.toString()
    if (s) url += '?' + s
  }
  return url
}

export async function request<T>(path: string, opts: RequestOptions = {}): Promise<T> {
  const headers: Record<string, string> = { Accept: 'application/json' }
  let body = opts.body
  if (opts.json !== undefined) {
    headers['Content-Type'] = 'application/json'
    body = JSON.stringify(opts.json)
  }
  let res: Response
  try {
    res = await fetch(apiUrl(path, opts.query), {
      method: opts.method ?? 'GET',
      headers,
      body,
      credentials: 'same-origin',
      signal: opts.signal,
    })
  } catch (e) {
    if ((e as Error).name === 'AbortError') throw e
    throw new ApiError(0, 'network')
  }
  const text = await res.text()
  let data: unknown = undefined
  if (text) {
    try {
      data = JSON.parse(text)
    } catch {
      data = text
    }
  }
  if (!res.ok) {
    const message =
      data && typeof data === 'object' && 'error' in data && typeof data.error === 'string'
        ? data.error
        : typeof data === 'string' && data.trim()
          ? data.trim()
          : res.statusText
    if (res.status === 401 && !opts.quietUnauthorized) onUnauthorized?.()
    const retry = Number.parseInt(res.headers.get('Retry-After') ?? '', 10)
    throw new ApiError(res.status, message, data, Number.isFinite(retry) ? retry : undefined)
  }
  return data as T
}

export const get = <T>(path: string, query?: RequestOptions['query'], signal?: AbortSignal) =>
  request<T>(path, { query, signal })
export const post = <T>(path: string, json?: unknown) => request<T>(path, { method: 'POST', json })
export const put = <T>(path: string, json?: unknown) => request<T>(path, { method: 'PUT', json })
export const del = <T>(path: string, query?: RequestOptions['query'], json?: unknown) =>
  request<T>(path, { method: 'DELETE', query, json })
