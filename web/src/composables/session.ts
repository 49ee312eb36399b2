import { ref } from 'vue'
import * as auth from '@/api/auth'

// The signed-in organiser, asked of the server once and kept until logout or a 401.
export const currentUser = ref<auth.User | null>(null)
let pending: Promise<auth.User | null> | null = null

export function ensureUser(): Promise<auth.User | null> {
  if (currentUser.value) return Promise.resolve(currentUser.value)
  if (!pending) {
    pending = auth
      .me()
      .then((u) => (currentUser.value = u))
      .catch(() => null)
      .finally(() => (pending = null))
  }
  return pending
}

export function forgetUser() {
  currentUser.value = null
}

// The server's version and kind (online or offline), asked once.
export const serverVersion = ref<auth.Version | null>(null)
let versionPending: Promise<auth.Version | null> | null = null
export function ensureVersion(): Promise<auth.Version | null> {
  if (serverVersion.value) return Promise.resolve(serverVersion.value)
  if (!versionPending) {
    versionPending = auth
      .version()
      .then((v) => (serverVersion.value = v))
      .catch(() => null)
      .finally(() => (versionPending = null))
  }
  return versionPending
}
