// Parsing /proc/<pid>/stat and walking the process table.
#include "platform/processes.h"

#include "platform/host_file.h"
#include "platform/parse_fields.h"

namespace qv::platform {

// Builds a snapshot of the process table in two steps: ListPids collects the numeric directory
// names, then ReadPidStat loads each stat file and hands it to ParsePidStat. ReadAll joins the two
// and tolerates processes that vanish in between, so its result can be shorter than the pid list.
std::optional<PidStat> ParsePidStat(std::string_view text) {
  size_t open = text.find('(');
  // Searching from the end for the closing parenthesis matters: "7 (a) b) S ..." gives the name
  // "a) b" and leaves the state as the first field after it.
  size_t close = text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
    return std::nullopt;
  }
  auto head = parse::Fields(text.substr(0, open));
  if (head.size() != 1) return std::nullopt;
  auto pid = parse::I64(head[0]);
  if (!pid || *pid < 0 || *pid > INT32_MAX) return std::nullopt;
  std::string_view rest = text.substr(close + 1);
  rest = rest.substr(0, rest.find('\n'));
  auto f = parse::Fields(rest);
  // f[0] is field 3 (state): field N is f[N - 3].
  if (f.size() < 22) return std::nullopt;
  auto utime = parse::U64(f[11]);
  auto stime = parse::U64(f[12]);
  auto start = parse::U64(f[19]);
  // Field 24, the last one required, is f[21], hence the minimum of 22 fields. It is read as
  // signed so that a negative value does not reject the line.
  auto rss = parse::I64(f[21]);
  if (!utime || !stime || !start || !rss) return std::nullopt;
  PidStat p;
  p.pid = static_cast<int32_t>(*pid);
  p.comm = std::string(text.substr(open + 1, close - open - 1));
  p.utime = *utime;
  p.stime = *stime;
  p.starttime = *start;
  p.rss_pages = *rss > 0 ? static_cast<uint64_t>(*rss) : 0;
  // Field 42 is optional: if it is absent or not a number, blkio_ticks stays 0 and the rest is
  // still returned.
  if (f.size() > 39) {
    if (auto io = parse::U64(f[39])) p.blkio_ticks = *io;
  }
  return p;
}

std::optional<std::vector<int32_t>> ProcessReader::ListPids() const {
  auto names = ListHostDir(roots_.proc);
  if (!names) return std::nullopt;
  std::vector<int32_t> pids;
  for (const auto& n : *names) {
    // Entries such as "self" are not numbers and drop out here.
    auto v = parse::I64(n);
    if (v && *v > 0 && *v <= INT32_MAX) pids.push_back(static_cast<int32_t>(*v));
  }
  return pids;
}

std::optional<PidStat> ProcessReader::ReadPidStat(int32_t pid) const {
  auto text = ReadHostFile(roots_.Proc(std::to_string(pid) + "/stat"), 64 * 1024);
  if (!text) return std::nullopt;
  return ParsePidStat(*text);
}

std::optional<std::vector<PidStat>> ProcessReader::ReadAll() const {
  auto pids = ListPids();
  if (!pids) return std::nullopt;
  std::vector<PidStat> out;
  out.reserve(pids->size());
  for (int32_t pid : *pids) {
    if (auto s = ReadPidStat(pid)) out.push_back(std::move(*s));
  }
  return out;
}

}  // namespace qv::platform
