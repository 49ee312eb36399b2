import { get, post, request } from './http'
import type { GatePass } from './gatePasses'

// The signed-in organiser, or a phone at the entrance signed in with a gate pass (id 0, no
// login, `gate` set).
export interface User {
  login: string
  id?: number
  gate?: GatePass
  [key: string]: unknown
}

export interface Version {
  build_time: string
  commit: string
  instance_id: string
  instance_type: 'online' | 'offline' | string
  version: string
}

export const login = (login: string, password: string) =>
  request<{ message?: string }>('/login', {
    method: 'POST',
    json: { login, password },
    quietUnauthorized: true,
  })
export const logout = () => post<unknown>('/logout')
export const me = () => request<User>('/me', { quietUnauthorized: true })
export const version = () => get<Version>('/version')
