import { createApp } from 'vue'
import App from './App.vue'
import { router } from './router'
import { setUnauthorizedHandler } from './api/http'
import { forgetUser, gateScope } from './composables/session'
import './styles.css'

// An organiser route answering 401 means the session ended: back to the login form. A phone
// whose gate pass was revoked or ran out is told so on the pass's own page instead.
setUnauthorizedHandler(() => {
  const wasGate = gateScope() !== null
  forgetUser()
  const here = router.currentRoute.value
  if (wasGate) {
    router.replace({ path: '/gate', query: { ended: '1' } })
    return
  }
  if (!here.meta.public) router.replace({ path: '/login', query: { next: here.fullPath } })
})

// Mounted once the first page is known, so no frame of the wrong layout is drawn.
const app = createApp(App).use(router)
router.isReady().then(() => app.mount('#app'))
