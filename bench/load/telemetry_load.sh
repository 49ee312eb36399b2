#!/usr/bin/env bash
# The cost of telemetry export on the request path, in one run: /api/health and check-in
# under wrk (32 connections) with export off, then with export on to a local collector
# (bench/load/otlp_sink.py, answering at once), and on with one trace in ten recorded,
# each on a fresh instance.
#   bash bench/load/telemetry_load.sh sqlite
#   bash bench/load/telemetry_load.sh postgres DSN
# Builds nothing: run scripts/build first. Ends with a table of requests/s and p99.
set -euo pipefail
cd "$(dirname "$0")/../.."
source bench/load/server.sh
load_args "$0" "$@"
sink_port=$((port + 1))
sink=
trap 'stop_evenko; [ -n "$sink" ] && kill "$sink" 2>/dev/null; rm -rf "$work"' EXIT

python3 bench/load/otlp_sink.py "$sink_port" &
sink=$!
summary=()

# wrk's report → "req/s p99"
figures() { awk '/^Requests\/sec/ {r=$2} /^p50/ {p=$5} END {printf "%s %s", r, p}'; }

run_mode() {
  local mode=$1
  shift
  local dir=$work/$mode
  rm -f "$dir/evenko.db"
  start_evenko "$dir" "$port" "$engine" "$dsn" "$@"
  local cookie event
  cookie=$(sign_in "$port")
  event=$(create_event "$port" "$cookie" "Load $mode")
  export EVENKO_COOKIE=$cookie EVENKO_EVENT=$event EVENKO_CODES=$dir/codes.txt
  # Tickets to scan: a short burst of registrations.
  wrk -t2 -c32 -d3s -s bench/load/register.lua "http://127.0.0.1:$port" >/dev/null
  if [ "$engine" = sqlite ]; then
    sqlite3 "$dir/evenko.db" "SELECT code FROM barcodes WHERE event_id = $event" >"$dir/codes.txt"
  else
    psql -qAt "$dsn" -c "SELECT code FROM barcodes WHERE event_id = $event" >"$dir/codes.txt"
  fi
  echo "== /api/health, export $mode ($engine, 32 connections, ${duration}s)"
  wrk -t2 -c32 -d"${duration}s" --latency -s bench/load/latency.lua \
    "http://127.0.0.1:$port/api/health" | tee "$dir/health.txt"
  echo "== check-in, export $mode ($engine, 32 connections, ${duration}s, $(wc -l <"$dir/codes.txt") tickets)"
  wrk -t2 -c32 -d"${duration}s" --latency -s bench/load/checkin.lua \
    "http://127.0.0.1:$port" | tee "$dir/checkin.txt"
  summary+=("health   export $mode: $(figures <"$dir/health.txt")")
  summary+=("check-in export $mode: $(figures <"$dir/checkin.txt")")
  stop_evenko
}

run_mode off
run_mode on OTEL_EXPORTER_OTLP_ENDPOINT="http://127.0.0.1:$sink_port" OTEL_SERVICE_NAME=evenko-load
run_mode on-10% OTEL_EXPORTER_OTLP_ENDPOINT="http://127.0.0.1:$sink_port" OTEL_SERVICE_NAME=evenko-load \
  OTEL_TRACES_SAMPLER=parentbased_traceidratio OTEL_TRACES_SAMPLER_ARG=0.1
kill "$sink"
wait "$sink" 2>/dev/null || true
sink=
echo "== $engine, requests/s and p99 in ms"
printf '%s\n' "${summary[@]}"
