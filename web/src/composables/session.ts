import { ref } from 'vue'
import * as auth from '@/api/auth'
import type { GatePass } from '@/api/gatePasses'

// Who is signed in (an organiser, or a phone with a gate pass), asked of the server once and
// kept until logout or a 401.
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

// The pass of a phone signed in at the entrance; null for an organiser or nobody.
export function gateScope(): GatePass | null {
  return currentUser.value?.gate ?? null
}

// A phone has just opened its pass: the server's session is a gate session now. The browser
// remembers being a gate phone, so that once the pass is revoked or runs out it is told so
// rather than shown the organisers' login form.
const gatePhoneKey = 'evenko.gate.phone'
export function enterGate(gate: GatePass) {
  currentUser.value = { id: 0, login: '', gate }
  try {
    localStorage.setItem(gatePhoneKey, '1')
  } catch {
    // storage refused: such a phone is shown the login form later
  }
}

export function isGatePhone(): boolean {
  try {
    return localStorage.getItem(gatePhoneKey) === '1'
  } catch {
    return false
  }
}

// An organiser signed in on this browser: it is no gate phone any more.
export function leaveGate() {
  try {
    localStorage.removeItem(gatePhoneKey)
  } catch {
    // nothing kept
  }
}

// Where a gate session belongs: the scan page of its pass's event.
export const gateHome = (gate: GatePass) => `/event/${gate.event_id}/scan`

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
