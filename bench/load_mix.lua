-- wrk script: rotates each thread's requests through the read routes of the panel (liveness,
-- session, metrics snapshot, notifications, backups list, audit log, active sessions, settings,
-- OpenID Connect token introspection) with a trickle of writes (one request in WRITE_EVERY:
-- dismiss the notifications, save a setting, add a log bookmark), and counts every status.
-- TOKEN, UA, OIDC_BASIC and OIDC_ACCESS come from the environment (bench/load_mix.sh).
local token = os.getenv("TOKEN")
local ua = os.getenv("UA") or "qv-bench/1"
local basic = os.getenv("OIDC_BASIC")
local access = os.getenv("OIDC_ACCESS")
local write_every = tonumber(os.getenv("WRITE_EVERY") or "100")
local reads = {
  "/health/live", "/api/v1/auth/session", "/api/v1/auth/notifications",
  "/api/v1/admin/backup/list", "/api/v1/admin/audit-log?limit=50", "/api/v1/auth/sessions",
  "/api/v1/auth/settings", "introspect", "/api/v1/auth/system/metrics",
}
local writes = {
  { "POST", "/api/v1/auth/notifications/dismiss-all", "{}" },
  { "PUT", "/api/v1/admin/settings", '{"language":"en","timezone":"UTC"}' },
  { "POST", "/api/v1/admin/logs/bookmarks",
    '{"log_source":"system","log_line":"load mix","timestamp":"2026-12-19T00:00:00Z"}' },
}
local n = 0
local w = 0
local threads = {}
thread_id = 0
statuses = {}
writes_sent = 0
introspections = 0
inactive = 0

setup = function(thread)
  thread:set("thread_id", #threads + 1)
  table.insert(threads, thread)
end

local function auth_headers()
  return { ["User-Agent"] = ua, ["Authorization"] = "Bearer " .. token }
end

request = function()
  n = n + 1
  if write_every > 0 and n % write_every == 0 then
    w = w + 1
    writes_sent = writes_sent + 1
    local op = writes[(w % #writes) + 1]
    local headers = auth_headers()
    headers["Content-Type"] = "application/json"
    return wrk.format(op[1], op[2], headers, op[3])
  end
  local path = reads[(n % #reads) + 1]
  if path == "/health/live" then return wrk.format("GET", path, { ["User-Agent"] = ua }) end
  if path == "introspect" then
    -- The provider's endpoints allow ten calls a minute per address: every introspection comes
    -- from an address of its own, as from many relying parties behind the proxy.
    introspections = introspections + 1
    local i = introspections
    local xff = string.format("10.%d.%d.%d", thread_id + 16 * (math.floor(i / 65536) % 16),
      math.floor(i / 256) % 256, i % 256)
    return wrk.format("POST", "/api/v1/public/oidc/introspect", {
      ["User-Agent"] = ua, ["Authorization"] = "Basic " .. basic, ["X-Forwarded-For"] = xff,
      ["Content-Type"] = "application/x-www-form-urlencoded" }, "token=" .. access)
  end
  return wrk.format("GET", path, auth_headers())
end

response = function(status, headers, body)
  statuses[status] = (statuses[status] or 0) + 1
  -- A refused token still answers 200: count those answers apart.
  if body and string.find(body, '"active":false', 1, true) then inactive = inactive + 1 end
end

done = function(summary, latency, requests)
  local all = {}
  local sent_writes, sent_introspections, refused = 0, 0, 0
  for _, t in ipairs(threads) do
    for status, count in pairs(t:get("statuses")) do all[status] = (all[status] or 0) + count end
    sent_writes = sent_writes + t:get("writes_sent")
    sent_introspections = sent_introspections + t:get("introspections")
    refused = refused + t:get("inactive")
  end
  for status, count in pairs(all) do io.write(string.format("status %d: %d\n", status, count)) end
  io.write(string.format("writes_sent=%d introspections_sent=%d inactive_answers=%d\n",
    sent_writes, sent_introspections, refused))
  io.write(string.format("requests=%d non2xx_or_errors(socket)=%d/%d/%d/%d/%d\n",
    summary.requests, summary.errors.connect, summary.errors.read, summary.errors.write,
    summary.errors.status, summary.errors.timeout))
  io.write(string.format("latency p50=%.2fms p99=%.2fms max=%.2fms\n",
    latency:percentile(50) / 1000, latency:percentile(99) / 1000, latency.max / 1000))
end
