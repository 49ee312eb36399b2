#!/usr/bin/env bash
# Soak: one server under a small mixed load for a long time, its memory and descriptors
# sampled every minute. Not a test and not run by CI.
#   bash bench/soak/soak.sh [--minutes N] [--rate R] [--visitors N] [sqlite | postgres DSN]
# Default: 30 minutes on SQLite (WAL). --rate multiplies every request rate (default 1:
# about 25 requests a second plus 20 live screens and the misbehaving clients, which
# keeps the server and the load side together near one core).
# --visitors N: the visitors' addresses repeat after N (default: never), so that the
# data stops growing after N registrations and the samples show what the requests
# themselves leave behind; without it memory also grows with the data (SQLite's page
# caches fill up to their size as the database grows).
#
# All at once, for the whole run (bench/soak/drive.mjs, Node.js with the `ws` package):
#   visitors (code requested, read back from the database, verified, registered), their
#   tickets checked in (now and then one again: 409), organiser GET routes, prize draws
#   (saved or skipped) watched by 20 live screens that stay connected and read, and
#   misbehaving clients: heads trickled a byte a second, oversized heads and bodies,
#   garbage, connections dropped half way, a live screen that stops reading, wrong logins
#   and unknown ticket codes (their 401/404/429 answers are expected).
# Samples: the server's VmRSS and the count of /proc/<pid>/fd before the load, after a
# warm-up minute and then every minute, with the server's and the load side's CPU, the
# requests, unexpected answers and 429s of each minute, and /api/health's answer time.
#
# Verdict "flat" when, over the samples from the warm-up minute on, the highest value of
# the last third exceeds the highest of the first third by no more than
#   - 10 % RSS: the allocator's arenas and SQLite's page caches still settle during the
#     first minutes, and a few MiB of that is no leak; a leak of even 1 KiB per request
#     (over 10 000 requests between the thirds of a 30-minute run) would be ten times it;
#   - 5 descriptors: the load holds up to about 5 connections that come and go between
#     samples (two trickled heads, a stuck screen, a short misbehaving connection, a
#     keep-alive socket reopened); a leak of one per minute adds 10 or more.
# and the server holds no client connection once every client has gone,
# and no answer was unexpected (5xx, a dropped reading screen, a trickled head kept past
# 15 s, a stuck screen kept past 150 s, no answer at all).
#
# Builds nothing: run scripts/build first. EVENKO_LOAD_PORT picks the port (18090),
# EVENKO_LOAD_KEEP=1 keeps the work directory (server log, load log). Exit status 0 when
# flat and clean, 1 otherwise, 2 when the server died or stopped answering.
set -euo pipefail
cd "$(dirname "$0")/../.."
minutes=30
rate=1
visitors=0
while [ $# -gt 0 ]; do
  case $1 in
    --minutes) minutes=$2; shift 2 ;;
    --rate) rate=$2; shift 2 ;;
    --visitors) visitors=$2; shift 2 ;;
    *) break ;;
  esac
done
source bench/load/server.sh
load_args "$0" "$@"

driver=
cleanup() {
  trap - EXIT INT TERM
  [ -n "$driver" ] && kill "$driver" 2>/dev/null && wait "$driver" 2>/dev/null
  stop_evenko
  if [ -n "${EVENKO_LOAD_KEEP:-}" ]; then echo "kept $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

soak=bench/soak
if [ ! -d "$soak/node_modules" ]; then
  (cd "$soak" && npm ci --no-audit --no-fund >/dev/null)
fi

start_evenko "$work" "$port" "$engine" "$dsn"
cookie=$(sign_in "$port")
event=$(create_event "$port" "$cookie" Soak)
db=$dsn
[ "$engine" = sqlite ] && db=$work/evenko.db

echo "== soak: $engine, $minutes minutes, rate ×$rate, server pid $pid, event $event ($(nproc) cores)"
status=0
SOAK_PORT=$port SOAK_PID=$pid SOAK_COOKIE=$cookie SOAK_EVENT=$event SOAK_MINUTES=$minutes \
  SOAK_ENGINE=$engine SOAK_DB=$db SOAK_RATE=$rate SOAK_VISITORS=$visitors SOAK_LOG=$work/load.log \
  node "$soak/drive.mjs" &
driver=$!
wait "$driver" || status=$?
driver=

# What the server logged above info, by message.
echo "server log, warnings and errors by message:"
cat "$work"/*.log | grep -iE '"level":"(warn|error)' |
  sed -E 's/.*"level":"([A-Za-z]+)".*"msg":"([^"]*)".*/  \1: \2/' | sort | uniq -c | sort -rn | head -20 || true
exit "$status"
