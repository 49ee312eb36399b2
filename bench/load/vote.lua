-- Car votes, each from a new browser: a fresh voter token per request, spread over the
-- show's stickers listed one per line in EVENKO_TOKENS. Every vote is a first vote.
local tokens = {}
local n = 0
local thread_id = 0

function setup(thread)
  thread_id = thread_id + 1
  thread:set("tid", thread_id)
end

function init(args)
  for line in io.lines(os.getenv("EVENKO_TOKENS")) do tokens[#tokens + 1] = line end
  wrk.method = "POST"
end

function request()
  n = n + 1
  local voter = string.format("%016x%08x%08x", math.random(0, 0x7fffffff), tid or 0, n)
  local headers = {["Cookie"] = "vote_token=" .. voter, ["User-Agent"] = "load"}
  return wrk.format(nil, "/api/vote-car/" .. tokens[n % #tokens + 1], headers, nil)
end

function done(summary, latency, requests)
  io.write(string.format("p50 %.2f ms, p99 %.2f ms\n", latency:percentile(50) / 1000,
                         latency:percentile(99) / 1000))
end
