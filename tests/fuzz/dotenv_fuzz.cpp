// Fuzz target for .env text: ParseDotenv must accept or refuse any text without
// crashing; what it accepts holds only well-formed, distinct names, and a
// refusal names a line without quoting it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "config/dotenv.h"

namespace {

bool ValidName(std::string_view n) {
  if (n.empty() || (n[0] >= '0' && n[0] <= '9')) return false;
  for (char c : n) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto entries = qv::config::ParseDotenv(text);
  if (!entries) {
    if (!entries.error().starts_with("line ")) std::abort();
    return 0;
  }
  std::set<std::string, std::less<>> seen;
  for (const auto& [name, value] : *entries) {
    if (!ValidName(name) || !seen.insert(name).second) std::abort();
  }
  return 0;
}
