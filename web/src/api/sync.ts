import { ref } from 'vue'
import { post } from './http'

// Runs one synchronisation of this offline instance with the online one (push, then
// pull) and waits for it: up to a few minutes on a slow link.
export async function triggerSync(): Promise<{ message: string }> {
  const answer = await post<{ message: string }>('/sync/trigger')
  syncRuns.value++
  return answer
}

// Counts the completed runs, so that pages showing synchronised data can reload.
export const syncRuns = ref(0)
