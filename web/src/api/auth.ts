import { get, post, request } from './http'

export interface User {
  login: string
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
