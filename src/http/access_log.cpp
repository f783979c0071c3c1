// Access line formatting and the request logger middleware.
#include "http/access_log.h"

#include <unistd.h>

#include "base/duration.h"
#include "base/rfc3339.h"
#include "base/text.h"
#include "http/second_text.h"

namespace qv::http {
namespace {

// Times a request around the rest of its handler chain and reports it as one text line.
// AccessLogger fills an AccessRecord, FormatAccessLine renders it, and the sink receives the
// result; by default that is this function, which loops because write may accept only part of the
// line. Lines come out in order of completion though they carry the start time, so their
// timestamps can run backwards.
void WriteStdout(std::string_view line) {
  while (!line.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, line.data(), line.size());
    if (n <= 0) return;  // write errors on standard output are ignored
    line.remove_prefix(static_cast<size_t>(n));
  }
}

// LocalSecondText is the record's time in local RFC 3339 at second precision.
const std::string& LocalSecondText(std::chrono::system_clock::time_point t) {
  // One cache per thread needs no lock. The returned reference points into it, so the text must be
  // copied before the same thread asks again.
  thread_local SecondText cache;
  return cache.For(t, [](auto second) { return base::FormatRFC3339Local(second); });
}

}  // namespace

std::string FormatAccessLine(const AccessRecord& r) {
  std::string line = "[HTTP] ";
  line += LocalSecondText(r.time);
  line += " | " + std::to_string(r.status);
  line += " | " + base::FormatDuration(r.latency);
  line += " | " + r.client_ip;
  line += " | " + r.method + " " + base::Quote(r.path);
  line += "\n";
  return line;
}

HandlerFunc AccessLogger(AccessLogOptions options) {
  auto sink =
      options.sink ? std::move(options.sink) : std::function<void(std::string_view)>(WriteStdout);
  // The handler keeps one sink for all its requests, so a custom sink must cope with concurrent
  // calls if requests run on several threads.
  return [sink](Context& c) {
    AccessRecord r;
    r.time = std::chrono::system_clock::now();
    // Latency uses the steady clock because the system clock can be adjusted while the request
    // runs.
    auto start = std::chrono::steady_clock::now();
    auto finish = [&](int status) {
      r.status = status;
      r.latency = std::chrono::steady_clock::now() - start;
      r.client_ip = c.ClientIP();
      r.method = c.Method();
      r.path = c.Path();
      sink(FormatAccessLine(r));
    };
    try {
      c.Next();
    } catch (...) {
      // The exception has yet to reach whatever turns it into an answer, so the status is given
      // here and not read from the context.
      finish(500);
      throw;
    }
    // Outside the try block, so an exception from the sink does not log the request a second time.
    finish(c.ResponseStatus());
  };
}

}  // namespace qv::http
