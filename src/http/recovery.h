// Crash recovery middleware: an exception escaping the rest of the chain
// becomes a 500 answer and one log line instead of reaching the server.
#pragma once

#include "http/context.h"

namespace qv::http {

// Recovery runs the rest of the chain; when an exception escapes it, logs one
// ERROR record "request handler failed" with `error`, `method` and `path` (no
// query), answers 500 with an empty body unless an answer was already
// written, and aborts the chain. The next request is served as usual.
HandlerFunc Recovery();

}  // namespace qv::http
