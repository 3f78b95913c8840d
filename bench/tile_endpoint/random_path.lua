-- wrk: every request asks for a random tile from the list named by the
-- PATHS environment variable (METHOD chooses GET or HEAD); at the end one
-- machine-readable line per run.
local paths = {}
local method = "GET"
local threads = 0

function setup(thread)
  threads = threads + 1
  thread:set("seed", threads)
end

function init(args)
  for line in io.lines(os.getenv("PATHS")) do
    paths[#paths + 1] = line
  end
  method = os.getenv("METHOD") or "GET"
  math.randomseed(os.time() * 100 + (seed or 0))
end

function request()
  return wrk.format(method, paths[math.random(#paths)])
end

function done(summary, latency, requests)
  local e = summary.errors
  io.write(string.format("RESULT %d %d %d %d %d %d %d\n", summary.requests, summary.bytes,
    summary.duration, latency:percentile(50), latency:percentile(99), e.status,
    e.connect + e.read + e.write + e.timeout))
end
