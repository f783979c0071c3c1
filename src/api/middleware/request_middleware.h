// The engine-wide middleware that frames every API request: crash recovery, the request id
// and the fixed security headers. The route table decides their order.
//
//   engine.Use(qv::api::RecoveryMiddleware());
//   engine.Use(qv::api::RequestIDMiddleware());
//   engine.Use(qv::api::SecurityHeadersMiddleware());
#pragma once

#include <string_view>

#include "http/context.h"

namespace qv::api {

// kRequestIDKey is the request context key of the request id (std::string).
inline constexpr std::string_view kRequestIDKey = "request_id";

// RecoveryMiddleware runs the rest of the chain; when an exception unwinds out of it, logs
// ERROR "panic recovered" with `error` (the exception's text, "unknown exception" when it is
// not a std::exception) and `stack` (a backtrace taken where it was caught), answers 500 with
// {"code": "INTERNAL_ERROR", "message": "An unexpected error occurred"} unless an answer was
// already written (then nothing is added), and stops the chain. Later requests are unaffected.
http::HandlerFunc RecoveryMiddleware();

// RequestIDMiddleware takes the "X-Request-ID" request header when it is not empty, unchanged,
// else the current Unix time in nanoseconds in decimal; stores it under kRequestIDKey, sets the
// "X-Request-ID" response header to it and passes on.
http::HandlerFunc RequestIDMiddleware();

// SecurityHeadersMiddleware sets, in this order and before the rest of the chain runs (so every
// answer carries them, errors and not-found answers included): X-Content-Type-Options,
// X-Frame-Options, Strict-Transport-Security, X-XSS-Protection, Content-Security-Policy,
// Referrer-Policy, Permissions-Policy (values in kSecurityHeaders).
http::HandlerFunc SecurityHeadersMiddleware();

struct SecurityHeader {
  std::string_view name;
  std::string_view value;
};

// kSecurityHeaders are the headers SecurityHeadersMiddleware sets, in order.
inline constexpr SecurityHeader kSecurityHeaders[] = {
    {"X-Content-Type-Options", "nosniff"},
    {"X-Frame-Options", "DENY"},
    {"Strict-Transport-Security", "max-age=31536000; includeSubDomains"},
    {"X-XSS-Protection", "1; mode=block"},
    {"Content-Security-Policy",
     "default-src 'self'; script-src 'self' 'unsafe-inline'; style-src 'self' 'unsafe-inline'; "
     "img-src 'self' data:; connect-src 'self' ws: wss:; frame-ancestors 'none'"},
    {"Referrer-Policy", "strict-origin-when-cross-origin"},
    {"Permissions-Policy", "camera=(), microphone=(), geolocation=(), payment=()"},
};

}  // namespace qv::api
