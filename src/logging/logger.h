// The structured process logger: one record per line on standard output.
//
// In release mode (QUORVELANE_MODE exactly "release") records are JSON objects
// at INFO and above:
//   {"time":"2026-12-19T10:15:00.042+01:00","level":"INFO","msg":"database connected","path":"/x"}
// otherwise text records at DEBUG and above:
//   time=2026-12-19T10:15:00.042+01:00 level=INFO msg="database connected" path=/x
// Before Init runs, records go to standard error as plain lines.
//
//   auto log = qv::logging::ForDomain("control", "qv-heal");
//   log.Warn("restart failed", {{"service", name}, {"error", err}});
//
// Every record is formatted first and then written with one write call under a
// lock, so records of different threads never interleave.
#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace qv::logging {

enum class Level { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };

// Attr is one key/value attribute of a record. The value is any JSON value:
// texts, integers, floats, flags, lists.
struct Attr {
  std::string key;
  nlohmann::ordered_json value;

  template <typename V>
  Attr(std::string k, V&& v) : key(std::move(k)), value(std::forward<V>(v)) {}
  Attr(std::string k, std::string_view v) : key(std::move(k)), value(std::string(v)) {}
  Attr(std::string k, const char* v) : key(std::move(k)), value(std::string(v ? v : "")) {}
};

using Attrs = std::vector<Attr>;

// Logger is a cheap handle (copyable) to the process output plus a fixed list
// of leading attributes. Thread-safe.
class Logger {
 public:
  Logger();

  void Debug(std::string_view msg, const Attrs& attrs = {}) const;
  void Info(std::string_view msg, const Attrs& attrs = {}) const;
  void Warn(std::string_view msg, const Attrs& attrs = {}) const;
  void Error(std::string_view msg, const Attrs& attrs = {}) const;
  void Log(Level level, std::string_view msg, const Attrs& attrs) const;

  // With returns a child that writes `attrs` before every record's own.
  Logger With(const Attrs& attrs) const;

  // Enabled tells whether records of `level` are written at all.
  bool Enabled(Level level) const;

 private:
  std::shared_ptr<const Attrs> prefix_;
};

// Init builds the process logger for the framework's mode: JSON at INFO when
// `release` (QUORVELANE_MODE=release, see config/mode.h), text at DEBUG otherwise.
void Init(bool release);

// IsInitialized tells whether Init has run.
bool IsInitialized();

// Default returns the process default logger (usable before Init).
const Logger& Default();

// ForDomain returns a child of the process logger whose records start with
// `domain` and `component`. Before Init it returns the plain default logger,
// without those attributes.
Logger ForDomain(std::string_view domain, std::string_view component);

// Fatal writes `message` as one INFO record and ends the process with status 1,
// without running any shut-down.
[[noreturn]] void Fatal(std::string_view message);

// FormatText and FormatJSON render one record as a line (with its newline);
// exposed for tests.
std::string FormatText(std::string_view time, Level level, std::string_view msg,
                       const Attrs& prefix, const Attrs& attrs);
std::string FormatJSON(std::string_view time, Level level, std::string_view msg,
                       const Attrs& prefix, const Attrs& attrs);

// SetOutput sends every record to `sink` instead of standard output (nullptr
// restores standard output), in the form Init would choose for `release`: for
// a host that keeps its own log, and for tests that read what was logged.
void SetOutput(std::function<void(std::string_view)> sink, bool release = false);

}  // namespace qv::logging
