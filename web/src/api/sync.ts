import { ref } from 'vue'
import { apiUrl, get, post } from './http'

// What a running synchronisation has done so far.
export interface SyncProgress {
  phase: 'push' | 'pull' | string
  sent: number
  received: number
  started_at: string
}

// The last run, finished well or not.
export interface SyncRun {
  started_at: string
  finished_at: string
  ok: boolean
  // The failure in the server's words (the online server's own, unchanged); empty when ok.
  error: string
  sent: number
  received: number
  refused: number
  conflicts: number
}

// A row this venue left out of its pushes, and why.
export interface RefusedRow {
  row: string
  reason: string
  at: string
}

// The link of this offline instance with the online one (offline instances only).
export interface SyncStatus {
  instance_id: string
  periodic: boolean
  interval_seconds: number
  running: boolean
  progress: SyncProgress | null
  last_run: SyncRun | null
  last_success_at: string | null
  // Rows recorded here and not yet sent.
  waiting: number
  // Newest first, at most 50.
  refused: RefusedRow[]
  // The correction of this computer's clock: the online clock minus ours.
  clock_offset_ms: number
  clock_warning: boolean
  next_run_at: string | null
}

export const syncStatus = (signal?: AbortSignal) => get<SyncStatus>('/sync/status', undefined, signal)

// Whether a run started here is under way, and how far it has got (null until the
// server tells).
export const syncing = ref(false)
export const syncProgress = ref<SyncProgress | null>(null)

// Counts the finished runs, failed ones too (a run that failed midway may still have
// brought rows), so that pages showing synchronised data or the link's state can reload.
export const syncRuns = ref(0)

// How often the link's state is asked for while a run started here goes on.
const PROGRESS_EVERY_MS = 700

// Runs one synchronisation of this offline instance with the online one (push, then
// pull) and waits for it: up to a few minutes on a slow link. Meanwhile syncProgress
// follows the run.
export async function triggerSync(): Promise<{ message: string }> {
  syncing.value = true
  syncProgress.value = null
  let pending = true
  let timer: ReturnType<typeof setTimeout> | undefined
  const follow = async () => {
    try {
      const s = await syncStatus()
      if (pending && s.running) syncProgress.value = s.progress
    } catch {
      // The progress is a courtesy: the run's own answer tells how it ended.
    }
    if (pending) timer = setTimeout(follow, PROGRESS_EVERY_MS)
  }
  timer = setTimeout(follow, PROGRESS_EVERY_MS)
  try {
    return await post<{ message: string }>('/sync/trigger')
  } finally {
    pending = false
    clearTimeout(timer)
    syncing.value = false
    syncProgress.value = null
    syncRuns.value++
  }
}

export type ConflictKind = 'ticket_code' | 'two_tickets' | 'two_checkins' | 'two_votes'

// One side of a conflict: the instance that recorded it, when, and what.
export interface ConflictSide {
  instance: string
  at: string
  detail: string
}

export interface SyncConflict {
  kind: ConflictKind | string
  // The ticket code, e-mail or voter both sides share.
  key: string
  first: ConflictSide
  second: ConflictSide
}

// Conflicts are asked for one event or one car show (online instances only).
export type ConflictScope = { event_id: number } | { car_event_id: number }

export async function listConflicts(scope: ConflictScope, signal?: AbortSignal): Promise<SyncConflict[]> {
  const answer = await get<{ conflicts: SyncConflict[] | null }>('/sync/conflicts', scope, signal)
  return answer.conflicts ?? []
}

export const conflictsCsvUrl = (scope: ConflictScope) => apiUrl('/sync/conflicts', { ...scope, format: 'csv' })
