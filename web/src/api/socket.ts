// The live socket's address: /api/ws on the page's own host, ws: or wss: after the page.
export function socketUrl(loc: Location = window.location): string {
  const scheme = loc.protocol === 'https:' ? 'wss:' : 'ws:'
  return `${scheme}//${loc.host}/api/ws`
}
