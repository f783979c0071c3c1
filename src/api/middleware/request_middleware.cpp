// Crash recovery, request id and security headers.
#include "api/middleware/request_middleware.h"

#include <execinfo.h>

#include <chrono>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>

#include "api/errors.h"
#include "logging/logger.h"

namespace qv::api {
namespace {

// StackTrace renders the current call stack, one frame per line. Taken inside the handler that
// caught the failure, it shows the chain that ran the failing handler.
std::string StackTrace() {
  void* frames[64];
  const int n = ::backtrace(frames, 64);
  std::unique_ptr<char*, decltype(&std::free)> names(::backtrace_symbols(frames, n), &std::free);
  std::string out;
  for (int i = 0; i < n; ++i) {
    if (!out.empty()) out += '\n';
    out += names ? names.get()[i] : "?";
  }
  return out;
}

void Recovered(http::Context& c, std::string_view error) {
  logging::Default().Error("panic recovered", {{"error", error}, {"stack", StackTrace()}});
  if (!c.Written()) {
    AbortWithError(c, ErrorKind::kInternal, "An unexpected error occurred");
  }
  c.Abort();
}

}  // namespace

http::HandlerFunc RecoveryMiddleware() {
  return [](http::Context& c) {
    try {
      c.Next();
    } catch (const std::exception& e) {
      Recovered(c, e.what());
    } catch (...) {
      Recovered(c, "unknown exception");
    }
  };
}

http::HandlerFunc RequestIDMiddleware() {
  return [](http::Context& c) {
    std::string id = c.GetHeader("X-Request-ID");
    if (id.empty()) {
      id = std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count());
    }
    c.Header("X-Request-ID", id);
    c.Set(std::string(kRequestIDKey), std::move(id));
  };
}

http::HandlerFunc SecurityHeadersMiddleware() {
  return [](http::Context& c) {
    for (const auto& h : kSecurityHeaders) c.Header(h.name, h.value);
  };
}

}  // namespace qv::api
