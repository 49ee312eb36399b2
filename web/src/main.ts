import { createApp } from 'vue'
import App from './App.vue'
import { router } from './router'
import { setUnauthorizedHandler } from './api/http'
import { forgetUser } from './composables/session'
import './styles.css'

// An organiser route answering 401 means the session ended: back to the login form.
setUnauthorizedHandler(() => {
  forgetUser()
  const here = router.currentRoute.value
  if (!here.meta.public) router.replace({ path: '/login', query: { next: here.fullPath } })
})

createApp(App).use(router).mount('#app')
