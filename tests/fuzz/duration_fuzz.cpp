// Fuzz target for duration text: ParseDuration must refuse or accept any text
// without crashing, and an accepted duration must survive FormatDuration and a
// second ParseDuration unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/duration.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = qv::base::ParseDuration(text);
  if (!parsed) {
    if (parsed.error().empty()) std::abort();  // every refusal says why
    return 0;
  }
  const std::string written = qv::base::FormatDuration(*parsed);
  auto again = qv::base::ParseDuration(written);
  if (!again || *again != *parsed) {
    std::fprintf(stderr, "round trip failed: %lld -> \"%s\"\n",
                 static_cast<long long>(parsed->count()), written.c_str());
    std::abort();
  }
  return 0;
}
