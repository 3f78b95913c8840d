-- wrk: every request asks for a random tile from the list named by the
-- PATHS environment variable (METHOD chooses GET or HEAD); at the end one
-- machine-readable line per run. A line "PATH TAG" sends If-None-Match: TAG
-- (wrk cannot read a HEAD answer that announces a body, but a 304 it can).
local paths = {}
local tags = {}
local method = "GET"
local threads = 0

function setup(thread)
  threads = threads + 1
  thread:set("seed", threads)
end

function init(args)
  for line in io.lines(os.getenv("PATHS")) do
    local path, tag = line:match("^(%S+) (.+)$")
    paths[#paths + 1] = path or line
    tags[#paths] = tag
  end
  method = os.getenv("METHOD") or "GET"
  math.randomseed(os.time() * 100 + (seed or 0))
end

function request()
  local i = math.random(#paths)
  if tags[i] then
    return wrk.format(method, paths[i], { ["If-None-Match"] = tags[i] })
  end
  return wrk.format(method, paths[i])
end

function done(summary, latency, requests)
  local e = summary.errors
  io.write(string.format("RESULT %d %d %d %d %d %d %d\n", summary.requests, summary.bytes,
    summary.duration, latency:percentile(50), latency:percentile(99), e.status,
    e.connect + e.read + e.write + e.timeout))
end
