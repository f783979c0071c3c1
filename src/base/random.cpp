// Random bytes from OpenSSL's generator.
#include "base/random.h"

#include <openssl/rand.h>

#include <algorithm>
#include <climits>

#include "base/text.h"

namespace qv::base {

std::expected<std::string, std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  size_t done = 0;
  // RAND_bytes takes an int count, so large requests go in pieces.
  while (done < n) {
    size_t chunk = std::min(n - done, static_cast<size_t>(INT_MAX));
    if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data() + done), static_cast<int>(chunk)) !=
        1) {
      return std::unexpected("random generator failed");
    }
    done += chunk;
  }
  return out;
}

std::expected<std::string, std::string> RandomHex(size_t n_bytes) {
  auto bytes = RandomBytes(n_bytes);
  if (!bytes) return std::unexpected(bytes.error());
  return HexEncode(*bytes);
}

}  // namespace qv::base
