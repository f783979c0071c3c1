// The process logger: formatting of text and JSON records and the one output.
//
// Design: a record is formatted completely into a string on the caller's
// thread, then written with a single write(2) (or handed to the test sink)
// under one mutex. The sink, form and minimum level are process state set by
// Init; they are read under the same mutex, so a record never sees half of a
// change.
#include "logging/logger.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "base/json.h"
#include "base/rfc3339.h"
#include "base/text.h"

namespace qv::logging {
namespace {

// Builds log records and sends them to one process-wide output. Output keeps the form, the lowest
// level and the sink under one mutex; Init and SetOutput change them, and Log reads them, formats
// the record and emits it within a single lock. The level methods all end in Log, which puts a
// logger's stored attributes before those of the call. Until Init or SetOutput runs, records take
// the plain form and, without a sink, go to standard error; the other forms use standard output.
enum class Form { kPlain, kText, kJSON };

struct Output {
  std::mutex mu;
  Form form = Form::kPlain;
  Level min_level = Level::kDebug;
  std::function<void(std::string_view)> sink;  // empty: the form's own stream
};

Output& Out() {
  static Output* out = new Output();  // never destroyed: threads may log during exit
  return *out;
}

std::atomic<bool> g_initialized{false};

const char* LevelName(Level l) {
  switch (l) {
    case Level::kDebug:
      return "DEBUG";
    case Level::kInfo:
      return "INFO";
    case Level::kWarn:
      return "WARN";
    case Level::kError:
      return "ERROR";
  }
  // Reached only by a value outside the enumerators, which the switch lets through.
  return "INFO";
}

void WriteAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n <= 0) return;  // write errors on the log stream are ignored
    // A write may take fewer bytes than asked for; the loop goes on with the rest.
    s.remove_prefix(static_cast<size_t>(n));
  }
}

// A text value needs quotes when it is empty or holds blanks, quotes, "=" or
// anything that is not printable ASCII-or-UTF-8.
bool NeedsQuoting(std::string_view s) {
  if (s.empty()) return true;
  // Read as unsigned, the bytes of a UTF-8 sequence are above 0x7f and pass; as signed characters
  // they would be negative and count as blanks.
  for (unsigned char c : s) {
    if (c <= ' ' || c == '"' || c == '=' || c == 0x7f) return true;
  }
  return false;
}

std::string TextValue(const nlohmann::ordered_json& v);

// Strings come back bare, without JSON quotes, because TextValue decides on quoting once the whole
// value is assembled. Arrays nested in an array fall through to JSON.
std::string TextScalar(const nlohmann::ordered_json& v) {
  if (v.is_string()) return v.get_ref<const std::string&>();
  if (v.is_null()) return "<nil>";
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  return base::DumpJSON(v);
}

std::string TextValue(const nlohmann::ordered_json& v) {
  std::string s;
  if (v.is_array()) {
    s = "[";
    bool first = true;
    for (const auto& item : v) {
      if (!first) s += ' ';
      first = false;
      s += TextScalar(item);
    }
    s += "]";
  } else if (v.is_object()) {
    s = base::DumpJSON(v);
  } else {
    s = TextScalar(v);
  }
  // The array [1,2] becomes "[1 2]", whose blank forces quotes, while ["a"] becomes "[a]" and
  // stays bare.
  return NeedsQuoting(s) ? base::Quote(s) : s;
}

void AppendTextAttrs(std::string& line, const Attrs& attrs) {
  for (const auto& a : attrs) {
    line += ' ';
    line += NeedsQuoting(a.key) ? base::Quote(a.key) : a.key;
    line += '=';
    line += TextValue(a.value);
  }
}

std::string NowText() { return base::FormatRFC3339Millis(std::chrono::system_clock::now()); }

std::string PlainTime() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  // A four-digit year gives 19 characters plus the terminator, well within the buffer.
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tm);
  return buf;
}

}  // namespace

std::string FormatText(std::string_view time, Level level, std::string_view msg,
                       const Attrs& prefix, const Attrs& attrs) {
  std::string line = "time=";
  line += time;
  line += " level=";
  line += LevelName(level);
  line += " msg=";
  line += NeedsQuoting(msg) ? base::Quote(msg) : std::string(msg);
  AppendTextAttrs(line, prefix);
  AppendTextAttrs(line, attrs);
  line += '\n';
  return line;
}

std::string FormatJSON(std::string_view time, Level level, std::string_view msg,
                       const Attrs& prefix, const Attrs& attrs) {
  nlohmann::ordered_json rec;
  rec["time"] = std::string(time);
  rec["level"] = LevelName(level);
  rec["msg"] = std::string(msg);
  for (const auto* list : {&prefix, &attrs}) {
    // A repeated key overwrites the earlier value but keeps its first position, so call attributes
    // win over the prefix. The text form writes both instead.
    for (const auto& a : *list) rec[a.key] = a.value;
  }
  std::string line = base::DumpJSON(rec);
  line += '\n';
  return line;
}

// The prefix starts as an empty list, not a null pointer, since With and Log dereference it
// unchecked.
Logger::Logger() : prefix_(std::make_shared<const Attrs>()) {}

// The parent's list is copied and extended, never changed, so loggers already sharing it are
// unaffected. The parent's attributes stay in front.
Logger Logger::With(const Attrs& attrs) const {
  Logger child;
  Attrs all = *prefix_;
  all.insert(all.end(), attrs.begin(), attrs.end());
  child.prefix_ = std::make_shared<const Attrs>(std::move(all));
  return child;
}

bool Logger::Enabled(Level level) const {
  auto& out = Out();
  std::lock_guard lock(out.mu);
  return static_cast<int>(level) >= static_cast<int>(out.min_level);
}

void Logger::Log(Level level, std::string_view msg, const Attrs& attrs) const {
  auto& out = Out();
  // Held until the record is out, so records from different threads cannot interleave and the form
  // cannot change midway.
  std::lock_guard lock(out.mu);
  if (static_cast<int>(level) < static_cast<int>(out.min_level)) return;
  std::string line;
  int fd = STDOUT_FILENO;
  switch (out.form) {
    case Form::kJSON:
      line = FormatJSON(NowText(), level, msg, *prefix_, attrs);
      break;
    case Form::kText:
      line = FormatText(NowText(), level, msg, *prefix_, attrs);
      break;
    case Form::kPlain:
      // Unlike in the text form, the message is written as it is, without quoting.
      line = PlainTime() + " " + LevelName(level) + " " + std::string(msg);
      AppendTextAttrs(line, *prefix_);
      AppendTextAttrs(line, attrs);
      line += '\n';
      fd = STDERR_FILENO;
      break;
  }
  if (out.sink) {
    // The sink runs with the mutex held, and that mutex is not recursive: a sink must not log,
    // call Enabled or change the output.
    out.sink(line);
  } else {
    WriteAll(fd, line);
  }
}

void Logger::Debug(std::string_view msg, const Attrs& attrs) const { Log(Level::kDebug, msg, attrs); }
void Logger::Info(std::string_view msg, const Attrs& attrs) const { Log(Level::kInfo, msg, attrs); }
void Logger::Warn(std::string_view msg, const Attrs& attrs) const { Log(Level::kWarn, msg, attrs); }
void Logger::Error(std::string_view msg, const Attrs& attrs) const { Log(Level::kError, msg, attrs); }

void Init(bool release) {
  auto& out = Out();
  {
    std::lock_guard lock(out.mu);
    if (release) {
      out.form = Form::kJSON;
      out.min_level = Level::kInfo;
    } else {
      out.form = Form::kText;
      out.min_level = Level::kDebug;
    }
  }
  // Set last, so a thread that sees true also finds the new form and level in place. A sink
  // installed earlier stays in use.
  g_initialized.store(true);
}

bool IsInitialized() { return g_initialized.load(); }

const Logger& Default() {
  static const Logger* logger = new Logger();
  return *logger;
}

// A logger obtained before initialization lacks both attributes and does not gain them later, so
// callers that keep one should ask for it after Init.
Logger ForDomain(std::string_view domain, std::string_view component) {
  if (!IsInitialized()) return Default();
  return Default().With({{"domain", domain}, {"component", component}});
}

void Fatal(std::string_view message) {
  Default().Info(message);
  // _Exit skips exit handlers, static destructors and the flushing of stdio buffers, so open
  // streams are flushed by hand first.
  std::fflush(nullptr);
  std::_Exit(1);
}

// Passing an empty sink returns the output to standard output, in the form chosen by release.
void SetOutput(std::function<void(std::string_view)> sink, bool release) {
  auto& out = Out();
  std::lock_guard lock(out.mu);
  out.sink = std::move(sink);
  out.form = release ? Form::kJSON : Form::kText;
  out.min_level = release ? Level::kInfo : Level::kDebug;
  g_initialized.store(true);
}

}  // namespace qv::logging
