// Crash recovery middleware.
#include "http/recovery.h"

#include <exception>

#include "logging/logger.h"

namespace qv::http {
namespace {

void Recovered(Context& c, std::string_view what) {
  logging::Default().Error("request handler failed",
                           {{"error", what}, {"method", c.Method()}, {"path", c.Path()}});
  if (!c.Written()) c.AbortWithStatus(500);
  // Needed for the case where an answer was already written and AbortWithStatus was skipped; the
  // chain must stop there too.
  c.Abort();
}

}  // namespace

HandlerFunc Recovery() {
  return [](Context& c) {
    try {
      c.Next();
    } catch (const std::exception& e) {
      Recovered(c, e.what());
    } catch (...) {
      // Reached by thrown values not derived from std::exception, which carry no what() text to
      // log.
      Recovered(c, "unknown exception");
    }
  };
}

}  // namespace qv::http
