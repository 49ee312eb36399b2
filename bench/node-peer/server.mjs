// A single-threaded Node.js server doing what Evenko does for GET /api/health and
// POST /api/scan-barcode, with the same statements on the same database: the yardstick
// of bench/load/checkin_ratio.sh. Not a part of Evenko.
//   node server.mjs sqlite FILE PORT
//   node server.mjs postgres DSN PORT
import http from 'node:http';
import process from 'node:process';

const [, , engine, dsn, portText] = process.argv;
const port = Number(portText);

const sessionSql =
  'SELECT id, user_id, expires_at, created_at FROM sessions WHERE id = ? AND expires_at > ?';
const barcodeSql =
  'SELECT id, event_id, participant_id, participant_email, code, email_status, email_error, ' +
  'b64_image FROM barcodes WHERE event_id = ? AND code = ?';
const participantCols =
  'id, event_id, event_visited, first_name, last_name, sur_name, email, phone, age, ' +
  "children_count, COALESCE(sex, '') AS sex";
const checkInSql =
  'UPDATE events_participants SET event_visited = TRUE, updated_at = ? ' +
  'WHERE id = ? AND event_id = ? AND event_visited = FALSE AND deleted_at IS NULL ' +
  `RETURNING ${participantCols}, EXISTS (SELECT 1 FROM winners w ` +
  'WHERE w.participant_id = events_participants.id) AS is_winner, deleted_at';
const participantSql =
  'SELECT ep.id, ep.event_id, ep.event_visited, ep.first_name, ep.last_name, ep.sur_name, ' +
  "ep.email, ep.phone, ep.age, ep.children_count, COALESCE(ep.sex, '') AS sex, " +
  'EXISTS (SELECT 1 FROM winners w WHERE w.participant_id = ep.id) AS is_winner, ep.deleted_at ' +
  'FROM events_participants ep WHERE ep.id = ?';
const eventSql =
  'SELECT e.id, e.name, e.description, e.starts_at, e.series, e.is_active, ' +
  'e.registration_enabled, e.created_at, e.updated_at FROM events e WHERE e.id = ?';

// The engine behind one interface: get(sql, params) → first row or undefined.
async function openEngine() {
  if (engine === 'sqlite') {
    const { default: Database } = await import('better-sqlite3');
    const db = new Database(dsn);
    db.pragma('journal_mode = WAL');
    // The same durability as the server it is measured beside (PEER_SQLITE_SYNC).
    const sync = process.env.PEER_SQLITE_SYNC === 'FULL' ? 'FULL' : 'NORMAL';
    db.pragma(`synchronous = ${sync}`);
    db.pragma('busy_timeout = 5000');
    const cache = new Map();
    const now = () => new Date().toISOString().replace('T', ' ').replace('Z', '+00:00');
    return {
      now,
      get: async (sql, params) => {
        let stmt = cache.get(sql);
        if (!stmt) cache.set(sql, (stmt = db.prepare(sql)));
        return stmt.get(...params);
      },
    };
  }
  const { default: pg } = await import('pg');
  const pool = new pg.Pool({ connectionString: dsn, max: 20 });
  const names = new Map();
  return {
    now: () => new Date(),
    get: async (sql, params) => {
      let name = names.get(sql);
      if (!name) names.set(sql, (name = `s${names.size}`));
      let n = 0;
      const text = sql.replace(/\?/g, () => `$${++n}`);
      const res = await pool.query({ name, text, values: params });
      return res.rows[0];
    },
  };
}

const db = await openEngine();

function send(res, status, body) {
  const text = JSON.stringify(body);
  res.writeHead(status, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(text) });
  res.end(text);
}

function sessionOf(req) {
  for (const part of (req.headers.cookie ?? '').split(';')) {
    const [k, v] = part.trim().split('=');
    if (k === 'session_id') return v;
  }
  return undefined;
}

async function scan(req, res, body) {
  const id = sessionOf(req);
  if (!id || !(await db.get(sessionSql, [id, db.now()]))) return send(res, 401, { error: 'unauthorized' });
  let form;
  try {
    form = JSON.parse(body);
  } catch {
    return send(res, 400, { error: 'invalid request' });
  }
  const code = String(form.barcode ?? '').trim();
  if (!code || !form.event_id) return send(res, 400, { error: 'invalid request' });
  const barcode = await db.get(barcodeSql, [form.event_id, code]);
  if (!barcode) return send(res, 404, { error: 'not found' });
  let participant = await db.get(checkInSql, [db.now(), barcode.participant_id, barcode.event_id]);
  const checkedIn = Boolean(participant);
  if (!checkedIn) participant = await db.get(participantSql, [barcode.participant_id]);
  const event = await db.get(eventSql, [barcode.event_id]);
  if (checkedIn) {
    return send(res, 200, { message: 'Participant marked as visited', status: 'ok', participant, event });
  }
  const deleted = participant?.deleted_at != null;
  return send(res, deleted ? 410 : 409, {
    error: deleted ? 'Участник был удален' : 'Участник уже зарегистрирован!',
    status: deleted ? 'deleted' : 'already_used',
    participant,
    event,
  });
}

http
  .createServer((req, res) => {
    if (req.method === 'GET' && req.url === '/api/health') {
      return send(res, 200, { build_time: '', commit: '', instance_id: 'N1', instance_type: engine, version: 'peer' });
    }
    if (req.method === 'POST' && req.url === '/api/scan-barcode') {
      const chunks = [];
      req.on('data', (c) => chunks.push(c));
      req.on('end', () => {
        scan(req, res, Buffer.concat(chunks).toString()).catch((e) => send(res, 500, { error: String(e) }));
      });
      return undefined;
    }
    return send(res, 404, { error: 'not found' });
  })
  .listen(port, '127.0.0.1', () => console.log(`node peer listening on ${port}`));
