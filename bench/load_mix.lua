-- wrk script: rotates each connection through the liveness probe, an authenticated session
-- read and the metrics snapshot. TOKEN and UA come from the environment.
local token = os.getenv("TOKEN")
local ua = os.getenv("UA") or "qv-bench/1"
local paths = { "/health/live", "/api/v1/auth/session", "/api/v1/auth/system/metrics" }
local n = 0
local threads = {}
statuses = {}

setup = function(thread)
  table.insert(threads, thread)
end

request = function()
  n = n + 1
  local path = paths[(n % #paths) + 1]
  local headers = { ["User-Agent"] = ua }
  if path ~= "/health/live" then headers["Authorization"] = "Bearer " .. token end
  return wrk.format("GET", path, headers)
end

response = function(status)
  statuses[status] = (statuses[status] or 0) + 1
end

done = function(summary, latency, requests)
  local all = {}
  for _, t in ipairs(threads) do
    for status, count in pairs(t:get("statuses")) do all[status] = (all[status] or 0) + count end
  end
  for status, count in pairs(all) do io.write(string.format("status %d: %d\n", status, count)) end
  io.write(string.format("requests=%d non2xx_or_errors(socket)=%d/%d/%d/%d/%d\n",
    summary.requests, summary.errors.connect, summary.errors.read, summary.errors.write,
    summary.errors.status, summary.errors.timeout))
  io.write(string.format("latency p50=%.2fms p99=%.2fms max=%.2fms\n",
    latency:percentile(50) / 1000, latency:percentile(99) / 1000, latency.max / 1000))
end
