-- wrk script: wrong-password logins, each from a fresh forwarded address, so the login limiter
-- lets every one through to the bcrypt comparison.
--
--   wrk -t4 -c64 -d20s -s bench/login_flood.lua http://127.0.0.1:PORT
-- (the user "root" must exist; every answer is then a 401.)
local n = 0
setup = function(thread) thread:set("id", math.random(1, 200)) end
request = function()
  n = n + 1
  local xff = string.format("10.%d.%d.%d", id, math.floor(n / 250) % 250, n % 250 + 1)
  return wrk.format("POST", "/api/v1/public/auth/login",
    {["Content-Type"] = "application/json", ["X-Forwarded-For"] = xff},
    '{"username":"root","password":"wrong-password"}')
end
