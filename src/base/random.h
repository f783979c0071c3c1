// Random bytes from the operating system's cryptographic generator.
#pragma once

#include <cstddef>
#include <expected>
#include <string>

namespace qv::base {

// RandomBytes returns `n` bytes from OpenSSL's RAND_bytes, fit for keys,
// tokens and salts. Fails only when the generator cannot deliver. Thread-safe.
[[nodiscard]] std::expected<std::string, std::string> RandomBytes(size_t n);

// RandomHex returns `n_bytes` random bytes written as 2 * n_bytes lower-case
// hexadecimal characters.
[[nodiscard]] std::expected<std::string, std::string> RandomHex(size_t n_bytes);

}  // namespace qv::base
