// Whether the user asked the system for less motion: animations are then skipped and
// states shown at once (the stylesheet does the same for every CSS transition).
export function prefersReducedMotion(): boolean {
  return typeof window.matchMedia === 'function' && window.matchMedia('(prefers-reduced-motion: reduce)').matches
}
