// A text that depends only on the current clock second (the Date header, the access line's
// time), formatted again only when the second changes.
#pragma once

#include <chrono>
#include <string>

namespace qv::http {

// SecondText keeps the text of the last second it was asked for. Not thread-safe: each thread
// keeps its own (thread_local), which also spares busy I/O threads the C library's process-wide
// local-time lock on every request.
class SecondText {
 public:
  // For returns format(t floored to the second), reusing the last text within one second.
  template <typename Format>
  const std::string& For(std::chrono::system_clock::time_point t, Format format) {
    const auto second = std::chrono::floor<std::chrono::seconds>(t);
    if (text_.empty() || second != second_) {
      second_ = second;
      text_ = format(second);
    }
    return text_;
  }

 private:
  std::chrono::system_clock::time_point second_{};
  std::string text_;
};

}  // namespace qv::http
