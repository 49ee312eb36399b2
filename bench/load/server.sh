# Shared by the load scripts (sourced, not run): starts an evenko instance in a work
# directory and signs in. EVENKO_BIN picks another executable than build/src/evenko,
# EVENKO_LOAD_LOG_LEVEL another log level than warn.
#   start_evenko WORK PORT ENGINE DSN [VAR=VALUE ...]   sets $pid; extra variables go to
#                                                        the server's environment
#   sign_in PORT                                         prints the session cookie
#   create_event PORT COOKIE NAME                        prints the new event's id
#   stop_evenko                                          SIGTERM and wait
# EVENKO_SQLITE_SYNC sets the default SQLite DSN's synchronous level (NORMAL unless
# given; scripts/run writes FULL) and EVENKO_SQLITE_OPTIONS adds DSN options to it
# ("&_group_commit=0" commits every write by itself).
#   load_args SCRIPT [sqlite | postgres DSN]             sets engine, dsn, duration
#                                                        (EVENKO_LOAD_SECONDS), port
#                                                        (EVENKO_LOAD_PORT) and a fresh
#                                                        work directory

load_args() {
  local script=$1
  engine=${2:-sqlite}
  dsn=${3:-}
  duration=${EVENKO_LOAD_SECONDS:-10}
  port=${EVENKO_LOAD_PORT:-18090}
  work=$(mktemp -d)
  [ "$engine" = sqlite ] || [ -n "$dsn" ] || { echo "usage: $script postgres DSN" >&2; exit 2; }
}

start_evenko() {
  local work=$1 port=$2 engine=$3 dsn=$4 type=offline
  shift 4
  if [ "$engine" = sqlite ]; then
    dsn=${dsn:-"file:$work/evenko.db?_journal_mode=WAL&_synchronous=${EVENKO_SQLITE_SYNC:-NORMAL}${EVENKO_SQLITE_OPTIONS:-}"}
  else
    type=online
    [ -n "$dsn" ] || { echo "postgres needs a DSN" >&2; return 2; }
  fi
  mkdir -p "$work"
  cat > "$work/config.yml" <<YAML
instance_id: "L1"
instance_type: $type
dsn: "$dsn"
log_level: ${EVENKO_LOAD_LOG_LEVEL:-warn}
http_port: $port
admin: {login: admin, password: "load-secret"}
sync: {sync_token: "load-token"}
YAML
  (cd "$work" && exec env "$@" "${EVENKO_BIN:-$OLDPWD/build/src/evenko}" -config config.yml >"$work/server.log" 2>&1) &
  pid=$!
  for _ in $(seq 100); do
    curl -fs "http://127.0.0.1:$port/api/health" >/dev/null && return 0
    sleep 0.1
  done
  echo "evenko did not start; see $work/server.log" >&2
  return 1
}

sign_in() {
  curl -fs -c - -o /dev/null -H 'Content-Type: application/json' \
    -d '{"login":"admin","password":"load-secret"}' "http://127.0.0.1:$1/api/login" |
    awk '$6 == "session_id" {print "session_id=" $7}'
}

create_event() {
  curl -fs -H "Cookie: $2" -H 'Content-Type: application/json' \
    -d "{\"name\":\"$3\"}" "http://127.0.0.1:$1/api/events" | sed -E 's/.*"id":([0-9]+).*/\1/'
}

stop_evenko() {
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}
