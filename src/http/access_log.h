// The framework's access line: one line per request on standard output, in
// the framework's own format (not a process-logger record):
//
//   [HTTP] 2026-12-19T10:15:00+01:00 | 200 | 1.234ms | 203.0.113.7 | GET "/api/v1/health"
//
// The path is written without its query string (tickets, codes and states
// travel in queries) and quoted with escapes, so no request can forge a line.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "http/context.h"

namespace qv::http {

struct AccessRecord {
  std::chrono::system_clock::time_point time;  // when the request started
  int status = 0;
  std::chrono::nanoseconds latency{0};
  std::string client_ip;
  std::string method;
  std::string path;  // decoded, without query
};

// FormatAccessLine renders one record as a line with its newline.
std::string FormatAccessLine(const AccessRecord& r);

struct AccessLogOptions {
  // sink receives each finished line; empty means standard output (one write
  // per line).
  std::function<void(std::string_view line)> sink;
};

// AccessLogger returns middleware that runs the rest of the chain and then
// writes the access line with the answer's status (500 when an exception
// passes through it, which it rethrows) and the client address (ClientIP).
HandlerFunc AccessLogger(AccessLogOptions options = {});

}  // namespace qv::http
