// Where a request's body comes from while a handler reads it: the connection
// (the server's session) or a text in memory (tests, cheap inline routes).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace qv::http {

class BodySource {
 public:
  virtual ~BodySource() = default;
  // Read copies up to `n` further body bytes into `buf` and returns their
  // number; 0 means the body has ended. The error text says why the body
  // could not be read (time-out, connection closed, malformed chunking).
  // Called from one thread at a time.
  [[nodiscard]] virtual std::expected<size_t, std::string> Read(char* buf, size_t n) = 0;
  // DeclaredLength is the request's Content-Length, nullopt when the length
  // is not known in advance (chunked).
  virtual std::optional<uint64_t> DeclaredLength() const = 0;
};

// StringBodySource serves a body held in memory. With `truncated`, the text
// is only the start of a longer body and reading past it fails.
class StringBodySource : public BodySource {
 public:
  explicit StringBodySource(std::string_view data, std::optional<uint64_t> declared = std::nullopt,
                            bool truncated = false)
      : data_(data),
        declared_(declared ? declared : std::optional<uint64_t>(data.size())),
        truncated_(truncated) {}

  std::expected<size_t, std::string> Read(char* buf, size_t n) override;
  std::optional<uint64_t> DeclaredLength() const override { return declared_; }

 private:
  std::string_view data_;
  std::optional<uint64_t> declared_;
  bool truncated_;
  size_t pos_ = 0;
};

}  // namespace qv::http
