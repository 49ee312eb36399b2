-- Manual registration of a new visitor per request: every thread numbers its own
-- addresses, so no two requests share one.
-- Environment: EVENKO_COOKIE (session cookie "session_id=..."), EVENKO_EVENT (event id).
-- thread_id is a global each thread receives from setup().
local counter = 0
local next_id = 0

function setup(thread)
  next_id = next_id + 1
  thread:set("thread_id", next_id)
end

function init(args)
  wrk.method = "POST"
  wrk.headers["Content-Type"] = "application/json"
  wrk.headers["Cookie"] = os.getenv("EVENKO_COOKIE")
end

function request()
  counter = counter + 1
  local body = string.format(
    '{"event_id":%s,"first_name":"Load","last_name":"Test","email":"t%d-%d@example.org",' ..
    '"phone":"+7 900 000","age":30,"sex":"female","children_count":0}',
    os.getenv("EVENKO_EVENT"), thread_id, counter)
  return wrk.format(nil, "/api/register-participant-manual", nil, body)
end

function done(summary, latency, requests)
  io.write(string.format("p50 %.2f ms, p99 %.2f ms\n", latency:percentile(50) / 1000,
                         latency:percentile(99) / 1000))
end
