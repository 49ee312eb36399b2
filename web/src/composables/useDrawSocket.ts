import { onBeforeUnmount, onMounted, ref } from 'vue'
import { subscribeLive, type LiveMessage, type LiveState } from '@/api/live'

export interface DrawSocketHandlers {
  message: (m: LiveMessage) => void
  // The socket has opened: for the first time (`again` false) or after it was lost. What
  // happened while it was not open was missed, so the page brings its state up to date
  // from the server.
  opened?: (again: boolean) => void
}

// The live socket for the lifetime of the calling component, with its state for an
// indicator.
export function useDrawSocket(handlers: DrawSocketHandlers) {
  const state = ref<LiveState>('connecting')
  let unsubscribe: (() => void) | undefined
  let wasOpen = false

  onMounted(() => {
    unsubscribe = subscribeLive({
      message: handlers.message,
      state: (s) => {
        state.value = s
        if (s !== 'open') return
        handlers.opened?.(wasOpen)
        wasOpen = true
      },
    })
  })
  onBeforeUnmount(() => unsubscribe?.())

  return { state }
}
