// Conditional and ranged serving plans, HTTP dates, the extension-to-type table, and reading a
// planned body from memory or a file.
#include "http/file_serve.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <random>

#include "base/text.h"
#include "http/sniff.h"

namespace qv::http {
namespace {

using std::chrono::seconds;

// The blanks and line ends that surround list items and range specs.
constexpr std::string_view kBlanks = " \t\r\n";

std::string Errno(std::string_view what) { return std::string(what) + ": " + std::strerror(errno); }

// ---- HTTP dates ----

constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Cursor reads a date text field by field.
struct Cursor {
  std::string_view s;
  bool ok = true;

  void Lit(std::string_view lit) {
    if (ok && s.starts_with(lit)) {
      s.remove_prefix(lit.size());
    } else {
      ok = false;
    }
  }
  int Digits(std::size_t n) {
    if (!ok || s.size() < n) {
      ok = false;
      return 0;
    }
    int v = 0;
    for (std::size_t i = 0; i < n; ++i) {
      if (s[i] < '0' || s[i] > '9') {
        ok = false;
        return 0;
      }
      v = v * 10 + (s[i] - '0');
    }
    s.remove_prefix(n);
    return v;
  }
  // Name matches one of `names` (letter case ignored) and returns its index.
  template <std::size_t N>
  int Name(const std::array<std::string_view, N>& names) {
    for (std::size_t i = 0; ok && i < N; ++i) {
      if (s.size() >= names[i].size() && base::EqualFold(s.substr(0, names[i].size()), names[i])) {
        s.remove_prefix(names[i].size());
        return static_cast<int>(i);
      }
    }
    ok = false;
    return 0;
  }
};

std::optional<TimePoint> MakeTime(int year, int month, int day, int hour, int min, int sec) {
  using namespace std::chrono;
  const year_month_day ymd{std::chrono::year(year),
                           std::chrono::month(static_cast<unsigned>(month)),
                           std::chrono::day(static_cast<unsigned>(day))};
  if (!ymd.ok() || hour > 23 || min > 59 || sec > 59) return std::nullopt;
  const sys_seconds t = sys_days(ymd) + hours(hour) + minutes(min) + seconds(sec);
  // A TimePoint only spans the years 1677 to 2262; a date beyond is held to the nearest end,
  // which still compares with every real file time as the date itself would.
  const sys_seconds lo = ceil<seconds>(TimePoint::min());
  const sys_seconds hi = floor<seconds>(TimePoint::max());
  return TimePoint(std::clamp(t, lo, hi));
}

std::optional<TimePoint> ParseImfFixdate(std::string_view text) {
  // Sun, 06 Nov 1994 08:49:37 GMT
  Cursor c{text};
  c.Name(kDays);
  c.Lit(", ");
  const int day = c.Digits(2);
  c.Lit(" ");
  const int month = c.Name(kMonths) + 1;
  c.Lit(" ");
  const int year = c.Digits(4);
  c.Lit(" ");
  const int hour = c.Digits(2);
  c.Lit(":");
  const int min = c.Digits(2);
  c.Lit(":");
  const int sec = c.Digits(2);
  c.Lit(" GMT");
  if (!c.ok || !c.s.empty()) return std::nullopt;
  return MakeTime(year, month, day, hour, min, sec);
}

std::optional<TimePoint> ParseRfc850(std::string_view text) {
  // Sunday, 06-Nov-94 08:49:37 GMT (any zone abbreviation is read as UTC)
  Cursor c{text};
  c.Name(kLongDays);
  c.Lit(", ");
  const int day = c.Digits(2);
  c.Lit("-");
  const int month = c.Name(kMonths) + 1;
  c.Lit("-");
  int year = c.Digits(2);
  year += year >= 69 ? 1900 : 2000;
  c.Lit(" ");
  const int hour = c.Digits(2);
  c.Lit(":");
  const int min = c.Digits(2);
  c.Lit(":");
  const int sec = c.Digits(2);
  c.Lit(" ");
  if (!c.ok || c.s.size() < 3 || c.s.size() > 5) return std::nullopt;
  for (const char ch : c.s) {
    if (ch < 'A' || ch > 'Z') return std::nullopt;
  }
  return MakeTime(year, month, day, hour, min, sec);
}

std::optional<TimePoint> ParseAsctime(std::string_view text) {
  // Sun Nov  6 08:49:37 1994
  Cursor c{text};
  c.Name(kDays);
  c.Lit(" ");
  const int month = c.Name(kMonths) + 1;
  c.Lit(" ");
  int day = 0;
  if (c.ok && c.s.starts_with(' ')) {
    c.Lit(" ");
    day = c.Digits(1);
  } else if (c.ok && c.s.size() >= 2 && c.s[1] >= '0' && c.s[1] <= '9') {
    day = c.Digits(2);
  } else {
    day = c.Digits(1);
  }
  c.Lit(" ");
  const int hour = c.Digits(2);
  c.Lit(":");
  const int min = c.Digits(2);
  c.Lit(":");
  const int sec = c.Digits(2);
  c.Lit(" ");
  const int year = c.Digits(4);
  if (!c.ok || !c.s.empty()) return std::nullopt;
  return MakeTime(year, month, day, hour, min, sec);
}

int64_t UnixSeconds(TimePoint t) {
  return std::chrono::floor<seconds>(t.time_since_epoch()).count();
}

bool IsZeroTime(const std::optional<TimePoint>& t) {
  return !t || t->time_since_epoch().count() == 0;
}

// ---- ETags ----

// ScanETag reads one ETag at the start of `s` (after blanks): "x" or W/"x". Returns the ETag and
// what follows, or an empty ETag when there is none.
std::pair<std::string_view, std::string_view> ScanETag(std::string_view s) {
  s = base::Trim(s, kBlanks);
  std::size_t start = s.starts_with("W/") ? 2 : 0;
  if (s.size() - start < 2 || s[start] != '"') return {};
  for (std::size_t i = start + 1; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == 0x21 || (c >= 0x23 && c <= 0x7E) || c >= 0x80) continue;
    if (c == '"') return {s.substr(0, i + 1), s.substr(i + 1)};
    return {};
  }
  return {};
}

bool ETagStrongMatch(std::string_view a, std::string_view b) {
  return a == b && !a.empty() && a.front() == '"';
}

bool ETagWeakMatch(std::string_view a, std::string_view b) {
  if (a.starts_with("W/")) a.remove_prefix(2);
  if (b.starts_with("W/")) b.remove_prefix(2);
  return a == b;
}

enum class Cond { kNone, kTrue, kFalse };

struct Check {
  const ServeRequest& req;
  const ContentInfo& content;

  std::string Get(std::string_view name) const { return req.header ? req.header(name) : ""; }
  bool GetOrHead() const { return req.method == "GET" || req.method == "HEAD"; }

  // ETagList evaluates an If-Match / If-None-Match list: kTrue when an entry matches.
  Cond ETagList(std::string_view list, bool strong) const {
    while (true) {
      list = base::Trim(list, kBlanks);
      if (list.empty()) break;
      if (list.front() == ',') {
        list.remove_prefix(1);
        continue;
      }
      if (list.front() == '*') return Cond::kTrue;
      auto [etag, rest] = ScanETag(list);
      if (etag.empty()) break;
      if (strong ? ETagStrongMatch(etag, content.etag) : ETagWeakMatch(etag, content.etag)) {
        return Cond::kTrue;
      }
      list = rest;
    }
    return Cond::kFalse;
  }

  Cond IfMatch() const {
    const std::string im = Get("If-Match");
    if (im.empty()) return Cond::kNone;
    return ETagList(im, true);
  }

  // IfNoneMatch is kFalse when an entry matches (the request's condition fails).
  Cond IfNoneMatch() const {
    const std::string inm = Get("If-None-Match");
    if (inm.empty()) return Cond::kNone;
    return ETagList(inm, false) == Cond::kTrue ? Cond::kFalse : Cond::kTrue;
  }

  Cond IfUnmodifiedSince() const {
    const std::string ius = Get("If-Unmodified-Since");
    if (ius.empty() || IsZeroTime(content.mod_time)) return Cond::kNone;
    const auto t = ParseHTTPDate(ius);
    if (!t) return Cond::kNone;
    return UnixSeconds(*content.mod_time) <= UnixSeconds(*t) ? Cond::kTrue : Cond::kFalse;
  }

  Cond IfModifiedSince() const {
    if (!GetOrHead()) return Cond::kNone;
    const std::string ims = Get("If-Modified-Since");
    if (ims.empty() || IsZeroTime(content.mod_time)) return Cond::kNone;
    const auto t = ParseHTTPDate(ims);
    if (!t) return Cond::kNone;
    return UnixSeconds(*content.mod_time) <= UnixSeconds(*t) ? Cond::kFalse : Cond::kTrue;
  }

  Cond IfRange() const {
    if (!GetOrHead()) return Cond::kNone;
    const std::string ir = Get("If-Range");
    if (ir.empty()) return Cond::kNone;
    if (auto [etag, rest] = ScanETag(ir); !etag.empty()) {
      return ETagStrongMatch(etag, content.etag) ? Cond::kTrue : Cond::kFalse;
    }
    // The validator may be the modification date instead.
    if (!content.mod_time) return Cond::kFalse;
    const auto t = ParseHTTPDate(ir);
    if (!t) return Cond::kFalse;
    return UnixSeconds(*t) == UnixSeconds(*content.mod_time) ? Cond::kTrue : Cond::kFalse;
  }
};

// ---- Ranges ----

struct Range {
  int64_t start;
  int64_t length;
};

enum class RangeError { kNone, kInvalid, kNoOverlap };

// ParseRange reads a Range header against content of `size` bytes, clamping ends past the
// content. Ranges starting at or past the end are dropped; when that leaves none, kNoOverlap.
RangeError ParseRange(std::string_view s, int64_t size, std::vector<Range>& out) {
  out.clear();
  if (s.empty()) return RangeError::kNone;
  constexpr std::string_view kPrefix = "bytes=";
  if (!s.starts_with(kPrefix)) return RangeError::kInvalid;
  s.remove_prefix(kPrefix.size());
  bool no_overlap = false;
  while (true) {
    const auto comma = s.find(',');
    std::string_view ra = base::Trim(s.substr(0, comma), kBlanks);
    if (!ra.empty()) {
      const auto dash = ra.find('-');
      if (dash == std::string_view::npos) return RangeError::kInvalid;
      const std::string_view start = base::Trim(ra.substr(0, dash), kBlanks);
      const std::string_view end = base::Trim(ra.substr(dash + 1), kBlanks);
      Range r{};
      bool keep = true;
      if (start.empty()) {
        // A suffix: the last `end` bytes.
        if (end.empty() || end.front() == '-') return RangeError::kInvalid;
        auto n = base::ParseInt(end);
        if (!n || *n < 0) return RangeError::kInvalid;
        const int64_t len = std::min(*n, size);
        r = {size - len, len};
        if (len == 0) keep = false, no_overlap = true;
      } else {
        auto first = base::ParseInt(start);
        if (!first || *first < 0) return RangeError::kInvalid;
        if (*first >= size) {
          keep = false;
          no_overlap = true;
        } else {
          r.start = *first;
          if (end.empty()) {
            r.length = size - r.start;
          } else {
            auto last = base::ParseInt(end);
            if (!last || r.start > *last) return RangeError::kInvalid;
            r.length = std::min(*last, size - 1) - r.start + 1;
          }
        }
      }
      if (keep) out.push_back(r);
    }
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
  if (no_overlap && out.empty()) return RangeError::kNoOverlap;
  return RangeError::kNone;
}

std::string ContentRange(const Range& r, int64_t size) {
  return "bytes " + std::to_string(r.start) + "-" + std::to_string(r.start + r.length - 1) + "/" +
         std::to_string(size);
}

std::string RandomBoundary() {
  std::array<unsigned char, 30> bytes{};
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got < bytes.size()) {
    std::random_device rd;
    for (auto& b : bytes) b = static_cast<unsigned char>(rd());
  }
  return base::HexEncode(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// Ext is the final path element's suffix from its last '.', "" when it has none.
std::string_view Ext(std::string_view name) {
  for (std::size_t i = name.size(); i > 0; --i) {
    if (name[i - 1] == '/') break;
    if (name[i - 1] == '.') return name.substr(i - 1);
  }
  return {};
}

// ---- MIME types by extension ----

std::string WithTextCharset(std::string type) {
  if (type.starts_with("text/") && type.find(';') == std::string::npos) type += "; charset=utf-8";
  return type;
}

std::map<std::string, std::string> LoadMimeTypes() {
  std::map<std::string, std::string> types = {
      {".avif", "image/avif"},
      {".css", "text/css; charset=utf-8"},
      {".gif", "image/gif"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".wasm", "application/wasm"},
      {".webp", "image/webp"},
      {".xml", "text/xml; charset=utf-8"},
  };
  // The shared MIME database when present (first entry per extension wins; the built-in table
  // before all), else the mime.types files. Entries never replace the built-in table.
  for (const char* globs : {"/usr/local/share/mime/globs2", "/usr/share/mime/globs2"}) {
    std::ifstream in(globs);
    if (!in) continue;
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty() || line.front() == '#') continue;
      // weight:type:glob[:flags]
      const auto c1 = line.find(':');
      const auto c2 = c1 == std::string::npos ? c1 : line.find(':', c1 + 1);
      if (c2 == std::string::npos) continue;
      const auto c3 = line.find(':', c2 + 1);
      const std::string type = line.substr(c1 + 1, c2 - c1 - 1);
      const std::string glob = line.substr(c2 + 1, c3 == std::string::npos ? c3 : c3 - c2 - 1);
      if (!glob.starts_with("*.") || type.empty()) continue;
      const std::string ext = glob.substr(1);
      if (ext.find_first_of("?*[") != std::string::npos) continue;
      types.emplace(base::ToLower(ext), WithTextCharset(type));
    }
    return types;
  }
  for (const char* file : {"/etc/mime.types", "/etc/apache2/mime.types", "/etc/apache/mime.types",
                           "/etc/httpd/conf/mime.types"}) {
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
      const std::vector<std::string_view> fields = base::SplitFields(line, " \t");
      if (fields.size() <= 1 || fields[0].front() == '#') continue;
      for (std::size_t k = 1; k < fields.size() && fields[k].front() != '#'; ++k) {
        types.emplace("." + base::ToLower(fields[k]), WithTextCharset(std::string(fields[0])));
      }
    }
  }
  return types;
}

void AddHeader(ServePlan& plan, std::string name, std::string value) {
  plan.headers.emplace_back(std::move(name), std::move(value));
}

void RemoveHeader(ServePlan& plan, std::string_view name) {
  std::erase_if(plan.headers, [&](const auto& h) { return base::EqualFold(h.first, name); });
}

void SetHeader(ServePlan& plan, std::string name, std::string value) {
  RemoveHeader(plan, name);
  AddHeader(plan, std::move(name), std::move(value));
}

// NotModified turns `plan` into a 304: no representation metadata but the validators.
void NotModified(ServePlan& plan, const ContentInfo& content) {
  plan.status = 304;
  RemoveHeader(plan, "Content-Type");
  RemoveHeader(plan, "Content-Length");
  if (!content.etag.empty()) RemoveHeader(plan, "Last-Modified");
  plan.send_body = false;
  plan.content_length = 0;
}

void RangeNotSatisfiable(ServePlan& plan, const ServeRequest& request, bool no_overlap,
                         int64_t size) {
  plan.status = 416;
  plan.send_body = request.method != "HEAD";
  if (no_overlap) SetHeader(plan, "Content-Range", "bytes */" + std::to_string(size));
  plan.error_body = no_overlap ? "invalid range: failed to overlap\n" : "invalid range\n";
  SetHeader(plan, "Content-Type", "text/plain; charset=utf-8");
  SetHeader(plan, "X-Content-Type-Options", "nosniff");
  plan.content_length = static_cast<int64_t>(plan.error_body.size());
}

}  // namespace

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

FileHandle::~FileHandle() {
  if (fd_ >= 0) ::close(fd_);
}

std::string_view ServePlan::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (base::EqualFold(key, name)) return value;
  }
  return {};
}

std::string FormatHTTPDate(TimePoint t) {
  using namespace std::chrono;
  const auto secs = floor<seconds>(t);
  const auto day = floor<days>(secs);
  const year_month_day ymd{day};
  const hh_mm_ss<seconds> hms{secs - day};
  const unsigned weekday = std::chrono::weekday{day}.c_encoding();
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02u %s %04d %02d:%02d:%02d GMT",
                std::string(kDays[weekday]).c_str(), static_cast<unsigned>(ymd.day()),
                std::string(kMonths[static_cast<unsigned>(ymd.month()) - 1]).c_str(),
                static_cast<int>(ymd.year()), static_cast<int>(hms.hours().count()),
                static_cast<int>(hms.minutes().count()), static_cast<int>(hms.seconds().count()));
  return buf;
}

std::optional<TimePoint> ParseHTTPDate(std::string_view text) {
  if (auto t = ParseImfFixdate(text)) return t;
  if (auto t = ParseRfc850(text)) return t;
  return ParseAsctime(text);
}

std::string TypeByExtension(std::string_view ext) {
  static const std::map<std::string, std::string> types = LoadMimeTypes();
  if (ext.empty()) return "";
  auto it = types.find(base::ToLower(ext));
  return it == types.end() ? "" : it->second;
}

ServePlan PlanServeContent(const ServeRequest& request, const ContentInfo& content,
                           const ServeOptions& options) {
  ServePlan plan;
  const Check check{request, content};
  const int64_t size = std::max<int64_t>(content.size, 0);

  if (!IsZeroTime(content.mod_time)) {
    AddHeader(plan, "Last-Modified", FormatHTTPDate(*content.mod_time));
  }
  if (!content.etag.empty()) AddHeader(plan, "ETag", content.etag);

  // Preconditions, in the order HTTP evaluates them.
  Cond cond = check.IfMatch();
  if (cond == Cond::kNone) cond = check.IfUnmodifiedSince();
  if (cond == Cond::kFalse) {
    plan.status = 412;
    plan.send_body = false;
    return plan;
  }
  switch (check.IfNoneMatch()) {
    case Cond::kFalse:
      if (check.GetOrHead()) {
        NotModified(plan, content);
      } else {
        plan.status = 412;
        plan.send_body = false;
      }
      return plan;
    case Cond::kNone:
      if (check.IfModifiedSince() == Cond::kFalse) {
        NotModified(plan, content);
        return plan;
      }
      break;
    case Cond::kTrue:
      break;
  }
  std::string range_header = check.Get("Range");
  if (!range_header.empty() && check.IfRange() == Cond::kFalse) range_header.clear();

  std::string type = content.content_type;
  if (type.empty()) type = TypeByExtension(Ext(content.name));
  if (type.empty()) type = DetectContentType(content.head);
  AddHeader(plan, "Content-Type", type);

  std::vector<Range> ranges;
  switch (ParseRange(range_header, size, ranges)) {
    case RangeError::kNone:
      break;
    case RangeError::kInvalid:
      RangeNotSatisfiable(plan, request, false, size);
      return plan;
    case RangeError::kNoOverlap:
      RangeNotSatisfiable(plan, request, true, size);
      return plan;
  }
  // More bytes asked for than the content holds (overlaps), or very many ranges: probably an
  // attack or a confused client. Send the whole content instead.
  int64_t sum = 0;
  bool over = static_cast<int64_t>(ranges.size()) > options.max_ranges;
  for (const Range& r : ranges) {
    if (__builtin_add_overflow(sum, r.length, &sum)) over = true;
  }
  if (over || sum > size) ranges.clear();

  if (ranges.size() == 1) {
    plan.status = 206;
    AddHeader(plan, "Content-Range", ContentRange(ranges[0], size));
    plan.parts.push_back({ranges[0].start, ranges[0].length, ""});
    plan.content_length = ranges[0].length;
  } else if (ranges.size() > 1) {
    plan.status = 206;
    const std::string boundary = options.boundary.empty() ? RandomBoundary() : options.boundary;
    SetHeader(plan, "Content-Type", "multipart/byteranges; boundary=" + boundary);
    int64_t total = 0;
    for (std::size_t i = 0; i < ranges.size(); ++i) {
      std::string prefix = (i == 0 ? "--" : "\r\n--") + boundary + "\r\n";
      prefix += "Content-Range: " + ContentRange(ranges[i], size) + "\r\n";
      prefix += "Content-Type: " + type + "\r\n\r\n";
      total += static_cast<int64_t>(prefix.size()) + ranges[i].length;
      plan.parts.push_back({ranges[i].start, ranges[i].length, std::move(prefix)});
    }
    plan.trailer = "\r\n--" + boundary + "--\r\n";
    plan.content_length = total + static_cast<int64_t>(plan.trailer.size());
  } else {
    if (size > 0) plan.parts.push_back({0, size, ""});
    plan.content_length = size;
  }
  AddHeader(plan, "Accept-Ranges", "bytes");
  AddHeader(plan, "Content-Length", std::to_string(plan.content_length));
  plan.send_body = request.method != "HEAD";
  return plan;
}

std::expected<ServePlan, FileServeError> PlanServeFd(
    const ServeRequest& request, int fd, int64_t size, std::optional<TimePoint> mod_time,
    std::string_view name, std::string_view content_type, std::string_view etag,
    const ServeOptions& options) {
  ContentInfo info;
  info.name = std::string(name);
  info.size = size;
  info.mod_time = mod_time;
  info.content_type = std::string(content_type);
  info.etag = std::string(etag);
  if (info.content_type.empty() && TypeByExtension(Ext(info.name)).empty()) {
    std::string head(kSniffLen, '\0');
    std::size_t got = 0;
    while (got < head.size()) {
      const ssize_t n = ::pread(fd, head.data() + got, head.size() - got, static_cast<off_t>(got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        return std::unexpected(
            FileServeError{FileServeError::Kind::kIo, Errno("reading file for its type")});
      }
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    head.resize(got);
    info.head = std::move(head);
  }
  return PlanServeContent(request, info, options);
}

std::expected<FilePlan, FileServeError> PlanServeFile(const ServeRequest& request,
                                                      const std::filesystem::path& path,
                                                      std::string_view content_type,
                                                      const ServeOptions& options) {
  using Kind = FileServeError::Kind;
  FileHandle file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) {
    const int err = errno;
    const Kind kind = (err == ENOENT || err == ENOTDIR) ? Kind::kNotFound
                      : (err == EACCES || err == EPERM) ? Kind::kPermission
                                                        : Kind::kIo;
    errno = err;
    return std::unexpected(FileServeError{kind, Errno("opening " + path.string())});
  }
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) {
    return std::unexpected(
        FileServeError{Kind::kIo, Errno("reading metadata of " + path.string())});
  }
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(
        FileServeError{Kind::kNotRegular, path.string() + " is not a regular file"});
  }
  const TimePoint mod_time{std::chrono::duration_cast<TimePoint::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec))};
  auto plan = PlanServeFd(request, file.get(), st.st_size, mod_time, path.filename().string(),
                          content_type, "", options);
  if (!plan) return std::unexpected(plan.error());
  return FilePlan{std::move(*plan), std::move(file)};
}

std::string RenderBody(const ServePlan& plan, std::string_view content) {
  if (!plan.send_body) return "";
  if (plan.status == 416) return plan.error_body;
  std::string out;
  for (const RangePart& part : plan.parts) {
    out += part.prefix;
    if (part.start < static_cast<int64_t>(content.size())) {
      out += content.substr(static_cast<std::size_t>(part.start),
                            static_cast<std::size_t>(part.length));
    }
  }
  out += plan.trailer;
  return out;
}

std::expected<std::string, FileServeError> ReadBody(const ServePlan& plan, int fd) {
  if (!plan.send_body) return "";
  if (plan.status == 416) return plan.error_body;
  std::string out;
  for (const RangePart& part : plan.parts) {
    out += part.prefix;
    const std::size_t at = out.size();
    out.resize(at + static_cast<std::size_t>(part.length));
    int64_t got = 0;
    while (got < part.length) {
      const ssize_t n =
          ::pread(fd, out.data() + at + got, static_cast<std::size_t>(part.length - got),
                  static_cast<off_t>(part.start + got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0)
        return std::unexpected(FileServeError{FileServeError::Kind::kIo, Errno("reading file")});
      if (n == 0) {
        return std::unexpected(
            FileServeError{FileServeError::Kind::kIo, "file is shorter than planned"});
      }
      got += n;
    }
  }
  out += plan.trailer;
  return out;
}

}  // namespace qv::http
