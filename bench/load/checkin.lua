-- Check-in scans cycling through the ticket codes listed one per line in EVENKO_CODES;
-- each thread starts at its own offset. A code scanned a second time answers 409.
-- Environment: EVENKO_COOKIE, EVENKO_EVENT, EVENKO_CODES (file). offset is a global each
-- thread receives from setup().
local codes = {}
local pos = 0
local next_id = 0

function setup(thread)
  next_id = next_id + 1
  thread:set("offset", next_id)
end

function init(args)
  for line in io.lines(os.getenv("EVENKO_CODES")) do codes[#codes + 1] = line end
  pos = (offset or 0) * math.floor(#codes / 4)
  wrk.method = "POST"
  wrk.headers["Content-Type"] = "application/json"
  wrk.headers["Cookie"] = os.getenv("EVENKO_COOKIE")
end

function request()
  pos = pos % #codes + 1
  local body = string.format('{"barcode":"%s","event_id":%s}', codes[pos], os.getenv("EVENKO_EVENT"))
  return wrk.format(nil, "/api/scan-barcode", nil, body)
end

function done(summary, latency, requests)
  io.write(string.format("p50 %.2f ms, p99 %.2f ms\n", latency:percentile(50) / 1000,
                         latency:percentile(99) / 1000))
end
