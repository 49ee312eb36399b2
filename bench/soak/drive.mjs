// The load side of bench/soak/soak.sh: one Node.js process that, for a given time, runs
// against one server at once
//   - visitors: verification code requested, read back from the database (no mail is sent
//     in a soak), verified, registered; their tickets are then checked in;
//   - organiser queries: the participants list and search, one participant, the events,
//     stats, winners, pool size, the session, the car shows;
//   - prize draws (drawn, then saved or skipped) with 20 live screens that stay connected
//     and read every message;
//   - misbehaving clients: a head trickled a byte a second, oversized heads and bodies,
//     garbage, connections dropped half way, a live screen that stops reading, wrong
//     logins and unknown ticket codes;
// and samples the server's RSS, open descriptors and CPU time before the load, after a
// warm-up minute and every minute, printing one table row per sample and a verdict at the
// end. Every request is throttled (a fixed period per loop), so the load stays small.
//
// Environment (set by soak.sh): SOAK_PORT, SOAK_PID, SOAK_COOKIE, SOAK_EVENT, SOAK_MINUTES,
// SOAK_ENGINE (sqlite | postgres), SOAK_DB (SQLite file or PostgreSQL DSN), SOAK_RATE
// (multiplies every request rate; default 1), SOAK_LOG (file for the details of unexpected
// answers).
// Exit status: 0 flat, 1 not flat or the server misbehaved, 2 the server died or hung.
import { execFile } from "node:child_process";
import crypto from "node:crypto";
import fs from "node:fs";
import http from "node:http";
import net from "node:net";
import WebSocket from "ws";

const env = process.env;
const port = Number(env.SOAK_PORT);
const pid = Number(env.SOAK_PID);
const cookie = env.SOAK_COOKIE;
const event = Number(env.SOAK_EVENT);
const minutes = Number(env.SOAK_MINUTES || 30);
const engine = env.SOAK_ENGINE || "sqlite";
const db = env.SOAK_DB;
const rate = Number(env.SOAK_RATE || 1);
const logFile = env.SOAK_LOG || "/dev/null";
const kScreens = 20;
// Verdict margins (see soak.sh's header for why these).
const kRssMargin = 0.1;
const kFdMargin = 5;

let running = true;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const log = (line) => fs.appendFileSync(logFile, `${new Date().toISOString()} ${line}\n`);

// ---------------------------------------------------------------- counters
// Per period (reset at each sample) and in all.
const kinds = ["requests", "errors", "limited", "refused"];
let period = Object.fromEntries(kinds.map((k) => [k, 0]));
const total = Object.fromEntries(kinds.map((k) => [k, 0]));
const byRoute = new Map(); // "route status" -> count, for the summary
const abuse = new Map(); // "misbehaviour: outcome" -> count
const unexpectedSeen = new Map();

function count(kind) {
  period[kind]++;
  total[kind]++;
}
function note(map, key) {
  map.set(key, (map.get(key) || 0) + 1);
}
function unexpected(what) {
  count("errors");
  const n = (unexpectedSeen.get(what) || 0) + 1;
  unexpectedSeen.set(what, n);
  if (n <= 5) log(`unexpected: ${what}`);
}

// ---------------------------------------------------------------- HTTP
const agent = new http.Agent({ keepAlive: true, maxSockets: 8 });

// One request; `expect` lists the statuses that are right here. 429 is always fine (a
// limit doing its job); any other status, or no answer, is an error of the period.
// `fine(status, text)`, when given, may accept one more answer.
function request(method, path, { body, auth = true, expect = [200], route = path, fine } = {}) {
  return new Promise((resolve) => {
    const data = body === undefined ? undefined : JSON.stringify(body);
    const headers = { Host: `127.0.0.1:${port}` };
    if (auth) headers.Cookie = cookie;
    if (data !== undefined) {
      headers["Content-Type"] = "application/json";
      headers["Content-Length"] = Buffer.byteLength(data);
    }
    const req = http.request({ host: "127.0.0.1", port, method, path, headers, agent, timeout: 30000 },
      (res) => {
        const chunks = [];
        res.on("data", (c) => chunks.push(c));
        res.on("end", () => {
          const text = Buffer.concat(chunks).toString();
          count("requests");
          note(byRoute, `${method} ${route} ${res.statusCode}`);
          if (res.statusCode === 429) count("limited");
          else if (!expect.includes(res.statusCode) && !fine?.(res.statusCode, text)) {
            unexpected(`${method} ${route} answered ${res.statusCode}: ${text.slice(0, 200)}`);
          }
          let json = null;
          try { json = JSON.parse(text); } catch {}
          resolve({ status: res.statusCode, json });
        });
        res.on("error", () => {});
      });
    req.on("timeout", () => req.destroy(new Error("no answer in 30 s")));
    req.on("error", (e) => {
      count("requests");
      note(byRoute, `${method} ${route} ${e.code || e.message}`);
      if (running) unexpected(`${method} ${route}: ${e.message}`);
      resolve({ status: 0, json: null });
    });
    req.end(data);
  });
}

// Runs fn again and again, one call at a time, at most once per periodMs (scaled by rate).
async function loop(periodMs, fn) {
  const every = periodMs / rate;
  while (running) {
    const start = Date.now();
    try { await fn(); } catch (e) { unexpected(`driver: ${e.stack || e}`); }
    const left = every - (Date.now() - start);
    if (left > 0) await sleep(left);
  }
}

// ---------------------------------------------------------------- visitors
// Codes of the addresses waiting for one, read in one query per round.
const waiting = new Map(); // address -> resolve(code | null)
function sql(query) {
  return new Promise((resolve) => {
    const [cmd, args] = engine === "sqlite"
      ? ["sqlite3", ["-cmd", ".timeout 5000", db, query]]
      : ["psql", ["-qAt", db, "-c", query]];
    execFile(cmd, args, (err, out) => resolve(err ? "" : out));
  });
}
async function codeReader() {
  while (running || waiting.size) {
    await sleep(250);
    if (!waiting.size) continue;
    const list = [...waiting.keys()].map((a) => `'${a}'`).join(",");
    const out = await sql(`SELECT email, code FROM email_verifications WHERE email IN (${list})`);
    for (const line of out.split("\n")) {
      const [address, code] = line.split("|");
      const resolve = waiting.get(address);
      if (resolve && code) { waiting.delete(address); resolve(code); }
    }
    if (!running) for (const [a, r] of waiting) { waiting.delete(a); r(null); }
  }
}
const codeOf = (address) => new Promise((resolve) => waiting.set(address, resolve));

const tickets = []; // codes registered and not yet checked in
const checked = []; // codes checked in (rescanned now and then: 409)
const participants = []; // ids
let visitorNo = 0;
// SOAK_VISITORS > 0: the visitors' addresses repeat after that many, so the data stops
// growing and the run shows what the requests themselves leave behind. A returning
// address goes the whole road again and gets its existing ticket back.
const distinctVisitors = Number(process.env.SOAK_VISITORS || 0);
const ticketsSeen = new Set();
async function visitor() {
  ++visitorNo;
  const n = distinctVisitors > 0 ? ((visitorNo - 1) % distinctVisitors) + 1 : visitorNo;
  const address = `soak-${process.pid}-${n}@example.org`;
  const asked = await request("POST", "/api/request-email-verification",
    { body: { email: address }, auth: false, expect: [201], route: "/api/request-email-verification" });
  if (asked.status !== 201) return;
  const code = await codeOf(address);
  if (!code) return;
  const verified = await request("POST", "/api/verify-email",
    { body: { email: address, code }, auth: false });
  const token = verified.json?.verification_token;
  if (!token) return;
  const reg = await request("POST", "/api/register-participant", {
    auth: false, expect: distinctVisitors > 0 ? [200, 201] : [201],
    body: { event_id: event, first_name: "Soak", last_name: `Visitor ${visitorNo}`, phone: "+7 900 000",
            age: 20 + (visitorNo % 50), sex: visitorNo % 2 ? "male" : "female", children_count: 0,
            verification_token: token },
  });
  const ticket = reg.json?.qr_code;
  if (!ticket || ticketsSeen.has(ticket)) return;
  ticketsSeen.add(ticket);
  tickets.push(ticket);
  if (reg.json?.participant_id) participants.push(reg.json.participant_id);
}

let scans = 0;
async function checkIn() {
  scans++;
  if (tickets.length && scans % 10) {
    const code = tickets.shift();
    const r = await request("POST", "/api/scan-barcode",
      { body: { barcode: code, event_id: event }, route: "/api/scan-barcode (new)" });
    if (r.status === 200) checked.push(code);
  } else if (checked.length) {
    const code = checked[scans % checked.length];
    await request("POST", "/api/scan-barcode",
      { body: { barcode: code, event_id: event }, expect: [409], route: "/api/scan-barcode (again)" });
  }
}

// ---------------------------------------------------------------- organiser queries
let queryNo = 0;
async function query() {
  const n = queryNo++;
  const some = participants.length ? participants[n % participants.length] : null;
  const routes = [
    [`/api/participants?event_id=${event}&page=${1 + (n % 5)}&limit=50`, "/api/participants?event_id"],
    [`/api/participants?email=soak-${process.pid}-${n % Math.max(visitorNo, 1)}`, "/api/participants?email"],
    [`/api/participants?sort_by=created_at&sort_desc=false&limit=100`, "/api/participants"],
    some ? [`/api/participants/${some}/info`, "/api/participants/{id}/info"] : null,
    ["/api/events", "/api/events"],
    [`/api/events/${event}/stats`, "/api/events/{id}/stats"],
    [`/api/events/${event}/winners`, "/api/events/{id}/winners"],
    [`/api/events/${event}/eligible`, "/api/events/{id}/eligible"],
    ["/api/events/active", "/api/events/active"],
    ["/api/me", "/api/me"],
    ["/api/car-events", "/api/car-events"],
  ].filter(Boolean);
  const [path, route] = routes[n % routes.length];
  await request("GET", path, { route, auth: route !== "/api/events", expect: [200, 404] });
}

// ---------------------------------------------------------------- draws and screens
let broadcasts = 0; // messages every screen should have had
const screens = [];
let screenDrops = 0;
let screenMessages = 0;
function screen(i) {
  const s = { received: 0, ws: null };
  screens[i] = s;
  let opened;
  const first = new Promise((r) => { opened = r; });
  const connect = () => {
    if (!running) return;
    const ws = new WebSocket(`ws://127.0.0.1:${port}/api/ws`, { headers: { Cookie: cookie } });
    s.ws = ws;
    ws.on("open", opened);
    // Messages waiting together arrive in one frame, one per line.
    ws.on("message", (data) => {
      const n = data.toString().split("\n").length;
      s.received += n;
      screenMessages += n;
    });
    ws.on("error", (e) => { if (running) unexpected(`screen ${i}: ${e.message}`); });
    ws.on("close", (code) => {
      if (!running) return;
      screenDrops++;
      unexpected(`screen ${i} closed by the server (${code})`);
      setTimeout(connect, 1000);
    });
  };
  connect();
  return first;
}
async function draw() {
  // An empty pool is answered 500 "no eligible participants", as documented.
  const drawn = await request("POST", `/api/events/${event}/draw`, {
    route: "/api/events/{id}/draw",
    fine: (status, text) => status === 500 && text.includes("no eligible participants"),
  });
  if (drawn.status !== 200) return;
  broadcasts++;
  const pick = { event_id: event, participant_id: drawn.json.id ?? drawn.json.participant_id };
  const save = broadcasts % 3 === 0;
  const r = await request("POST", save ? "/api/winners" : "/api/winners/skip", { body: pick });
  if (save && r.status === 200) broadcasts++;
}

// ---------------------------------------------------------------- misbehaving clients
// A raw connection: writes the given parts (with pauses), then reads what comes back
// until the server closes or `wait` ms pass. Resolves with the first status (or "closed",
// "reset", "still open") and the seconds it took.
function raw(parts, { wait = 20000, abandonAfter } = {}) {
  return new Promise((resolve) => {
    const started = Date.now();
    const sock = net.connect(port, "127.0.0.1");
    let got = "";
    let done = false;
    const finish = (outcome) => {
      if (done) return;
      done = true;
      clearTimeout(timer);
      sock.destroy();
      resolve({ outcome, seconds: (Date.now() - started) / 1000 });
    };
    const timer = setTimeout(() => finish("still open"), wait);
    sock.on("data", (d) => {
      got += d.toString("latin1");
      const m = /^HTTP\/1\.1 (\d{3})/.exec(got);
      if (m) finish(m[1]);
    });
    sock.on("error", (e) => finish(e.code === "ECONNRESET" || e.code === "EPIPE" ? "reset" : e.code));
    sock.on("close", () => finish("closed"));
    sock.on("connect", async () => {
      for (const p of parts) {
        if (done) return;
        if (typeof p === "number") await sleep(p);
        else sock.write(p);
      }
      if (abandonAfter !== undefined) {
        await sleep(abandonAfter);
        finish("abandoned");
      }
    });
  });
}

// A head trickled one byte a second: the server must drop it once the head's time is up
// (http.read_header_timeout, 10 s by default), long before it is complete.
async function slowloris() {
  const head = "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Trickle: " + "a".repeat(200);
  const parts = [];
  for (const c of head) parts.push(c, 1000);
  const r = await raw(parts, { wait: 40000 });
  note(abuse, `slowloris: ${r.outcome === "still open" ? "still open after 40 s" : r.outcome} `
    + `(${r.seconds < 15 ? "within 15 s" : "after 15 s"})`);
  if (r.outcome === "still open" || r.seconds >= 15) unexpected(`slowloris kept for ${r.seconds} s`);
}

const misbehaviours = [
  ["oversized head", () => raw([`GET /api/health HTTP/1.1\r\nHost: x\r\nX-Big: ${"b".repeat(64 * 1024)}\r\n\r\n`]),
    ["431", "400", "closed", "reset"]],
  ["oversized body", () => raw([`POST /api/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n`
    + `Content-Length: ${8 << 20}\r\n\r\n`, "x".repeat(256 * 1024)]), ["413", "closed", "reset"]],
  ["oversized chunked body", () => raw([`POST /api/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n`
    + `Transfer-Encoding: chunked\r\n\r\n`, ...Array(40).fill(`8000\r\n${"y".repeat(0x8000)}\r\n`)]),
    ["413", "closed", "reset"]],
  ["garbage", () => raw([crypto.randomBytes(4096)]), ["400", "closed", "reset"]],
  ["garbage line", () => raw(["\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03 hello\r\n\r\n"]), ["400", "closed", "reset"]],
  ["head dropped half way", () => raw(["POST /api/login HTTP/1.1\r\nHost: x\r\nContent-Le"], { abandonAfter: 300 }),
    ["abandoned"]],
  ["body dropped half way", () => raw([`POST /api/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n`
    + `Content-Length: 1000\r\n\r\n{"login":"admin","pass`], { abandonAfter: 300 }), ["abandoned"]],
  ["connected and closed", () => raw([], { abandonAfter: 100 }), ["abandoned"]],
  ["wrong logins", async () => {
    for (let i = 0; i < 4; i++) {
      await request("POST", "/api/login", { body: { login: "admin", password: `wrong-${i}` },
        auth: false, expect: [401], route: "/api/login (wrong)" });
    }
    return { outcome: "401/429" };
  }, ["401/429"]],
  ["unknown ticket codes", async () => {
    for (let i = 0; i < 6; i++) {
      await request("GET", `/api/events/${event}/tickets/NOPE${i}${Date.now() % 1000}`,
        { auth: false, expect: [404], route: "/api/events/{id}/tickets/{unknown}" });
    }
    return { outcome: "404/429" };
  }, ["404/429"]],
];
let misbehaviourNo = 0;
async function misbehave() {
  const [name, run, fine] = misbehaviours[misbehaviourNo++ % misbehaviours.length];
  const r = await run();
  note(abuse, `${name}: ${r.outcome}`);
  if (!fine.includes(r.outcome)) unexpected(`${name}: ${r.outcome} after ${r.seconds} s`);
}

// A live screen that connects and never reads again: the server must let it go (no pong
// to its pings within pongWait, 60 s, or its queue full) instead of keeping it for ever.
// Each one is given 150 s, then dropped from this side and the next one opened.
async function stuckScreen() {
  const ws = new WebSocket(`ws://127.0.0.1:${port}/api/ws`, { headers: { Cookie: cookie } });
  ws.on("error", () => {});
  const opened = await new Promise((r) => { ws.on("open", () => r(true)); ws.on("close", () => r(false)); });
  if (!opened) { note(abuse, "stuck screen: not accepted"); return; }
  const sock = ws._socket;
  sock.pause();
  const started = Date.now();
  // Not reading, this side never sees the server's close frame or FIN; the kernel does:
  // the connection leaves ESTABLISHED once the server lets go.
  let outcome = "still open after 150 s";
  while (running && Date.now() - started < 150000) {
    await sleep(5000);
    if (!established(sock.localPort)) {
      outcome = `let go after ${Math.round((Date.now() - started) / 5000) * 5} s`;
      break;
    }
  }
  note(abuse, `stuck screen: ${outcome}`);
  if (!running && outcome.startsWith("still")) outcome = "open when the run ended";
  else if (outcome.startsWith("still")) unexpected("a screen that stopped reading was kept 150 s");
  ws.terminate();
}

// Whether the loopback connection from localPort to the server is ESTABLISHED (state 01).
function established(localPort) {
  const want = `:${localPort.toString(16).toUpperCase().padStart(4, "0")}`;
  const peer = `:${port.toString(16).toUpperCase().padStart(4, "0")}`;
  for (const file of ["/proc/net/tcp", "/proc/net/tcp6"]) {
    let text = "";
    try { text = fs.readFileSync(file, "utf8"); } catch { continue; }
    for (const line of text.split("\n").slice(1)) {
      const f = line.trim().split(/\s+/);
      if (f[1]?.endsWith(want) && f[2]?.endsWith(peer)) return f[3] === "01";
    }
  }
  return false;
}

// The server's connections on its HTTP port (listener and database connections aside):
// open sockets (inode set) with the server's port as their local end.
function clientConnections() {
  const local = `:${port.toString(16).toUpperCase().padStart(4, "0")}`;
  let n = 0;
  for (const file of ["/proc/net/tcp", "/proc/net/tcp6"]) {
    let text = "";
    try { text = fs.readFileSync(file, "utf8"); } catch { continue; }
    for (const line of text.split("\n").slice(1)) {
      const f = line.trim().split(/\s+/);
      if (f[1]?.endsWith(local) && f[3] !== "0A" && f[9] !== "0") n++;
    }
  }
  return n;
}

// ---------------------------------------------------------------- samples
const kHz = 100;
function sample() {
  try {
    const status = fs.readFileSync(`/proc/${pid}/status`, "utf8");
    const rss = Number(/VmRSS:\s+(\d+)/.exec(status)[1]);
    const fds = fs.readdirSync(`/proc/${pid}/fd`).length;
    const sockets = clientConnections();
    const stat = fs.readFileSync(`/proc/${pid}/stat`, "utf8").split(") ")[1].split(" ");
    const cpu = (Number(stat[11]) + Number(stat[12])) / kHz; // utime + stime, seconds
    const threads = Number(/Threads:\s+(\d+)/.exec(status)[1]);
    return { rss, fds, sockets, cpu, threads, at: Date.now(), own: process.cpuUsage() };
  } catch {
    return null;
  }
}
async function healthMs() {
  const start = Date.now();
  const r = await new Promise((resolve) => {
    const req = http.get({ host: "127.0.0.1", port, path: "/api/health", agent: false, timeout: 10000 }, (res) => {
      res.resume();
      res.on("end", () => resolve(res.statusCode));
    });
    req.on("timeout", () => req.destroy());
    req.on("error", () => resolve(0));
  });
  return r === 200 ? Date.now() - start : null;
}

const rows = [];
let last = null;
function row(label, s, health) {
  const dt = last ? (s.at - last.at) / 1000 : 0;
  const srvCpu = last ? (100 * (s.cpu - last.cpu)) / dt : 0;
  const ownCpu = last ? (s.own.user + s.own.system - last.own.user - last.own.system) / 1e4 / dt : 0;
  const r = { label, ...s, srvCpu, ownCpu, health, ...period };
  rows.push(r);
  console.log([label.padStart(6), (s.rss / 1024).toFixed(1).padStart(8), String(s.fds).padStart(5),
    String(s.sockets).padStart(5),
    String(s.threads).padStart(4), srvCpu.toFixed(0).padStart(5), ownCpu.toFixed(0).padStart(5),
    String(period.requests).padStart(7), String(period.errors).padStart(6), String(period.limited).padStart(5),
    String(tickets.length + checked.length).padStart(7), String(checked.length).padStart(7),
    String(broadcasts).padStart(6), String(health ?? "none").padStart(7)].join(" "));
  last = s;
  period = Object.fromEntries(kinds.map((k) => [k, 0]));
}

// ---------------------------------------------------------------- run
async function main() {
  console.log("minute  RSS MiB   fds conns thr srv%  drv%  requests errors  429 visitors checked  msgs health ms");
  const before = sample();
  row("start", before, await healthMs());
  const codes = codeReader();
  const open = [];
  for (let i = 0; i < kScreens; i++) open.push(screen(i));
  await Promise.race([Promise.all(open), sleep(10000)]);
  // [loops, period of each in ms, what]: at rate 1 about 8 visitors, 16 scans and 30
  // queries a second, a draw every 2 s, a misbehaving client every 1.5 s, two trickled
  // heads and one stuck screen at any time.
  const plan = [[8, 1000, visitor], [2, 125, checkIn], [3, 100, query], [1, 2000, draw],
                [1, 1500, misbehave], [2, 1000, slowloris], [1, 1000, stuckScreen]];
  const loops = plan.flatMap(([n, ms, fn]) => Array.from({ length: n }, () => loop(ms, fn)));
  let died = false, hung = false;
  const begun = Date.now();
  for (let m = 1; m <= minutes; m++) {
    await sleep(Math.max(0, begun + m * 60000 - Date.now()));
    const s = sample();
    if (!s) { died = true; console.log(`server process ${pid} is gone (crashed?)`); break; }
    const h = await healthMs();
    if (h === null) hung = true;
    row(String(m), s, h);
  }
  running = false;
  for (const s of screens) s?.ws?.terminate();
  agent.destroy();
  await Promise.race([Promise.all(loops), sleep(45000)]);
  await codes;
  agent.destroy();
  await sleep(3000);
  let after = died ? null : sample();
  if (after && after.sockets > before.sockets) {
    // Show what the server still holds, then give its timeouts (idle, head, pong: 60 s at
    // most by default) their time: a socket kept past them is one it has lost track of.
    console.log(`\nthe server still holds ${after.sockets - before.sockets} more connection(s) than before the load:`);
    console.log(await new Promise((r) => execFile("ss", ["-anpe"], (e, out) =>
      r((out || "").split("\n").filter((l) => l.includes(`pid=${pid},`) && l.includes(`:${port} `))
        .join("\n")))));
    await sleep(65000);
    after = sample();
    console.log(`65 s later: ${after.sockets} connections (before the load: ${before.sockets})`);
  }

  // Screens: every reading screen should have had every draw's messages.
  const got = screens.map((s) => s.received);
  console.log(`\nlive screens: ${kScreens} connected throughout, ${broadcasts} messages broadcast, `
    + `received per screen min ${Math.min(...got)} max ${Math.max(...got)}, dropped by the server ${screenDrops}`);
  console.log(`visitors registered ${tickets.length + checked.length}, checked in ${checked.length}; `
    + `requests ${total.requests}, 429 ${total.limited}, unexpected ${total.errors}`);
  console.log("misbehaving clients (outcome: times):");
  for (const [k, v] of [...abuse].sort()) console.log(`  ${k}: ${v}`);
  console.log("answers by route and status:");
  for (const [k, v] of [...byRoute].sort()) console.log(`  ${k}: ${v}`);
  if (unexpectedSeen.size) {
    console.log("unexpected (first of each kind; details in the log):");
    for (const [k, v] of unexpectedSeen) console.log(`  ${v}× ${k.slice(0, 160)}`);
  }
  if (died || hung) {
    console.log(`\nverdict: the server ${died ? "died" : "did not answer /api/health within 10 s"}`);
    process.exit(2);
  }
  console.log(`idle after the load (all clients gone): RSS ${(after.rss / 1024).toFixed(1)} MiB, `
    + `${after.fds} fds, ${after.sockets} client connections, ${after.threads} threads (before: `
    + `${(before.rss / 1024).toFixed(1)} MiB, ${before.fds} fds, ${before.sockets} client connections, `
    + `${before.threads} threads)`);

  // Samples from the end of the warm-up minute on, in thirds.
  const steady = rows.filter((r) => r.label !== "start");
  const third = Math.max(1, Math.floor(steady.length / 3));
  const first = steady.slice(0, third), lastThird = steady.slice(-third);
  const max = (rs, k) => Math.max(...rs.map((r) => r[k]));
  const rssFirst = max(first, "rss"), rssLast = max(lastThird, "rss");
  const fdFirst = max(first, "fds"), fdLast = max(lastThird, "fds");
  const rssFlat = rssLast <= rssFirst * (1 + kRssMargin);
  const fdFlat = fdLast <= fdFirst + kFdMargin;
  // Idle again, the server holds no client connection; its other descriptors may have
  // grown by the database connections its pool opened under load (SQLite: two each, the
  // database and its log; PostgreSQL: one socket each), which it keeps.
  const idleFlat = after.sockets <= before.sockets;
  const clean = total.errors === 0;
  const span = (rs) => `minutes ${rs[0].label}-${rs[rs.length - 1].label}`;
  console.log(`\nRSS: highest of the first third (${span(first)}) ${(rssFirst / 1024).toFixed(1)} MiB, `
    + `of the last third (${span(lastThird)}) ${(rssLast / 1024).toFixed(1)} MiB `
    + `(${(100 * (rssLast / rssFirst - 1)).toFixed(1)} %, margin ${kRssMargin * 100} %): ${rssFlat ? "flat" : "GROWING"}`);
  console.log(`fds: highest of the first third ${fdFirst}, of the last third ${fdLast} `
    + `(${fdLast - fdFirst >= 0 ? "+" : ""}${fdLast - fdFirst}, margin +${kFdMargin}); client connections `
    + `idle before ${before.sockets}, idle after ${after.sockets}: ${fdFlat && idleFlat ? "flat" : "GROWING"}`);
  console.log(`unexpected answers: ${total.errors}`);
  const flat = rssFlat && fdFlat && idleFlat;
  console.log(`verdict: ${flat ? "flat" : "NOT flat"}${clean ? ", no unexpected answers" : `, ${total.errors} unexpected answers`}`);
  process.exit(flat && clean ? 0 : 1);
}

process.on("SIGTERM", () => process.exit(130));
process.on("SIGINT", () => process.exit(130));
main();
