// Fixtures shared by the unit tests: a temporary directory of the test's own, and a capture of
// the process log.
//
//   qv::testing::TempDir dir;                       // removed with its contents at scope end
//   std::string path = dir.Write("a/b.txt", "x");   // parents made as needed
//   qv::testing::LogCapture logs;                   // records come here, not to stdout
//   EXPECT_EQ(logs.WithMsg("prune completed").size(), 1u);
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "logging/logger.h"

namespace qv::testing {

// ClosedPort returns a loopback port that nothing listens on (bound, then released).
inline uint16_t ClosedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// TempDir makes a fresh directory "qv-<prefix>-XXXXXX" under the system's temporary directory
// and removes it, with everything in it, when destroyed. Throws std::runtime_error when the
// directory cannot be made.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "test") {
    std::string tmpl =
        (std::filesystem::temp_directory_path() / ("qv-" + std::string(prefix) + "-XXXXXX"))
            .string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed: " + tmpl);
    path_ = std::move(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // path is the directory's absolute path.
  const std::string& path() const { return path_; }

  // File gives the path of `rel` inside the directory; nothing is created.
  std::string File(std::string_view rel) const { return path_ + "/" + std::string(rel); }

  // Write makes `rel` hold exactly `content` (parent directories are made as needed) and
  // returns its path.
  std::string Write(std::string_view rel, std::string_view content) const {
    const std::string file = File(rel);
    std::filesystem::create_directories(std::filesystem::path(file).parent_path());
    std::ofstream(file, std::ios::binary | std::ios::trunc)
        .write(content.data(), static_cast<std::streamsize>(content.size()));
    return file;
  }

 private:
  std::string path_;
};

// LogCapture takes every record of the process log while it lives, so that none reaches
// standard output, in the JSON form (the default) or the text form; the destructor gives the
// log back to standard output. One capture at a time. Thread-safe.
class LogCapture {
 public:
  explicit LogCapture(bool json = true) {
    logging::SetOutput(
        [this](std::string_view line) {
          std::lock_guard lock(mu_);
          lines_.emplace_back(line);
        },
        /*release=*/json);
  }
  ~LogCapture() { logging::SetOutput(nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Lines returns the records written so far as they were written (each ends in "\n").
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }

  // Text returns the records written so far, one after the other.
  std::string Text() const {
    std::string out;
    for (const auto& line : Lines()) out += line;
    return out;
  }

  // Records returns the records written so far that parse as JSON objects, parsed.
  std::vector<nlohmann::json> Records() const {
    std::vector<nlohmann::json> out;
    for (const auto& line : Lines()) {
      auto j = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
      if (j.is_object()) out.push_back(std::move(j));
    }
    return out;
  }

  // WithMsg returns the records (as Records) whose "msg" is `msg`.
  std::vector<nlohmann::json> WithMsg(std::string_view msg) const {
    std::vector<nlohmann::json> out;
    for (auto& r : Records()) {
      if (r.value("msg", "") == msg) out.push_back(std::move(r));
    }
    return out;
  }

  // Clear forgets the records written so far.
  void Clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace qv::testing
