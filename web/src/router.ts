import { createRouter, createWebHistory, type RouteRecordRaw } from 'vue-router'
import { ensureUser, gateHome, isGatePhone } from '@/composables/session'

// Every page is its own chunk, loaded when first visited. Pages marked public need no login.
const routes: RouteRecordRaw[] = [
  { path: '/login', component: () => import('@/pages/LoginPage.vue'), meta: { public: true, bare: true } },
  { path: '/', component: () => import('@/pages/EventsPage.vue') },
  { path: '/event/:id(\\d+)', component: () => import('@/pages/EventPage.vue') },
  {
    path: '/event/:id(\\d+)/self-signup',
    component: () => import('@/pages/SelfSignupPage.vue'),
    meta: { public: true, bare: true },
  },
  { path: '/event/:id(\\d+)/scan', component: () => import('@/pages/ScanPage.vue'), meta: { bare: true } },
  { path: '/event/:id(\\d+)/gate-phones', component: () => import('@/pages/GatePhonesPage.vue') },
  // A phone opens a gate pass's QR code here; the secret is in the fragment.
  { path: '/gate', component: () => import('@/pages/GatePassPage.vue'), meta: { public: true, bare: true } },
  { path: '/event/:id(\\d+)/draw', component: () => import('@/pages/DrawControlPage.vue') },
  {
    path: '/event/:id(\\d+)/draw-screen',
    component: () => import('@/pages/DrawScreenPage.vue'),
    meta: { bare: true },
  },
  {
    path: '/self-signup',
    component: () => import('@/pages/ActiveEventForward.vue'),
    props: { target: 'self-signup' },
    meta: { public: true, bare: true },
  },
  {
    path: '/scan',
    component: () => import('@/pages/ActiveEventForward.vue'),
    props: { target: 'scan' },
    meta: { public: true, bare: true },
  },
  { path: '/participants', component: () => import('@/pages/ParticipantsPage.vue') },
  { path: '/event/:id(\\d+)/participants', component: () => import('@/pages/ParticipantsPage.vue') },
  { path: '/select-mode', component: () => import('@/pages/SelectModePage.vue') },
  { path: '/auto', component: () => import('@/pages/CarEventsPage.vue') },
  { path: '/auto/event/new', component: () => import('@/pages/CarEventPage.vue') },
  { path: '/auto/event/:id(\\d+)', component: () => import('@/pages/CarEventPage.vue') },
  {
    path: '/auto/event/:id(\\d+)/admin-scan',
    component: () => import('@/pages/CarAdminScanPage.vue'),
    meta: { bare: true },
  },
  { path: '/auto/event/:id(\\d+)/results', component: () => import('@/pages/CarResultsPage.vue') },
  { path: '/auto/event/:id(\\d+)/draw', component: () => import('@/pages/CarDrawControlPage.vue') },
  {
    path: '/auto/event/:id(\\d+)/draw-screen',
    component: () => import('@/pages/CarDrawScreenPage.vue'),
    meta: { bare: true },
  },
  {
    path: '/vote-car/:token',
    component: () => import('@/pages/VoteCarPage.vue'),
    meta: { public: true, bare: true },
  },
  {
    path: '/:rest(.*)*',
    component: () => import('@/pages/NotFoundPage.vue'),
    meta: { public: true, bare: true },
  },
]

export const router = createRouter({ history: createWebHistory(), routes })

router.beforeEach(async (to) => {
  if (to.meta.public) return true
  // The page's code loads while the session is being checked, not after it.
  for (const record of to.matched) {
    const page = record.components?.default
    if (typeof page === 'function') (page as () => Promise<unknown>)().catch(() => {})
  }
  const user = await ensureUser()
  if (!user) {
    // A gate phone whose pass has ended is told so, not shown the organisers' login.
    if (isGatePhone()) return { path: '/gate', query: { ended: '1' }, replace: true }
    return { path: '/login', query: { next: to.fullPath } }
  }
  // A phone with a gate pass may open only its own event's entrance; every other
  // organiser page would be refused by the server page by page.
  if (user.gate) {
    const home = gateHome(user.gate)
    if (to.path !== home) return { path: home, replace: true }
  }
  return true
})

declare module 'vue-router' {
  interface RouteMeta {
    // Reachable without a login.
    public?: boolean
    // Shown without the organisers' header: visitor pages, the gate and the big screens.
    bare?: boolean
  }
}
