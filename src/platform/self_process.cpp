// Parsing thread stat lines and the command line, and walking <proc>/self/task.
#include "platform/self_process.h"

#include <algorithm>

#include "base/text.h"
#include "platform/host_file.h"
#include "platform/parse_fields.h"

namespace qv::platform {
namespace {

// Bounds on what is kept of each file: stat lines and kernel stacks are short and names
// shorter still; the command line takes ReadHostFile's own bound.
constexpr size_t kMaxStatBytes = 1 << 20;
constexpr size_t kMaxNameBytes = 4096;

}  // namespace

std::optional<TaskStat> ParseTaskStat(std::string_view line) {
  auto open = line.find('(');
  auto close = line.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
    return std::nullopt;
  }
  TaskStat st;
  auto tid = parse::I64(base::TrimSpace(line.substr(0, open)));
  if (!tid) return std::nullopt;
  st.tid = *tid;
  st.comm = std::string(line.substr(open + 1, close - open - 1));
  std::string_view rest = line.substr(close + 1);
  rest = rest.substr(0, rest.find('\n'));
  const std::vector<std::string_view> fields = base::SplitFields(rest, " ");
  // After the name: state, ppid, pgrp, session, tty_nr, tpgid, flags, minflt,
  // cminflt, majflt, cmajflt, utime, stime, ...
  if (fields.size() < 13 || fields[0].size() != 1) return std::nullopt;
  st.state = fields[0][0];
  auto utime = parse::U64(fields[11]);
  auto stime = parse::U64(fields[12]);
  if (!utime || !stime) return std::nullopt;
  st.utime_ticks = *utime;
  st.stime_ticks = *stime;
  return st;
}

std::string CmdlineFromProc(std::string_view raw) {
  if (raw.ends_with('\0')) raw.remove_suffix(1);
  return std::string(raw);
}

std::vector<TaskInfo> SelfProcessReader::Threads() const {
  const std::string dir = roots_.Proc("self/task");
  std::vector<int64_t> tids;
  if (auto names = ListHostDir(dir)) {
    for (const auto& name : *names) {
      if (auto tid = parse::I64(name)) tids.push_back(*tid);
    }
  }
  std::sort(tids.begin(), tids.end());

  std::vector<TaskInfo> out;
  for (int64_t tid : tids) {
    const std::string task_dir = dir + "/" + std::to_string(tid);
    auto stat_text = ReadHostFile(task_dir + "/stat", kMaxStatBytes);
    if (!stat_text) continue;  // the thread ended meanwhile
    auto st = ParseTaskStat(*stat_text);
    if (!st) continue;
    TaskInfo info;
    info.name = st->comm;
    info.stat = std::move(*st);
    if (auto comm = ReadHostFile(task_dir + "/comm", kMaxNameBytes)) {
      auto trimmed = base::TrimSpace(*comm);
      if (!trimmed.empty()) info.name = std::string(trimmed);
    }
    if (auto wchan = ReadHostFile(task_dir + "/wchan", kMaxNameBytes)) {
      auto w = base::TrimSpace(*wchan);
      if (w != "0") info.wait_channel = std::string(w);
    }
    if (auto stack = ReadHostFile(task_dir + "/stack", kMaxStatBytes); stack && !stack->empty()) {
      info.kernel_stack = base::Split(base::TrimSpace(*stack), "\n");
    }
    out.push_back(std::move(info));
  }
  return out;
}

std::optional<std::string> SelfProcessReader::Cmdline() const {
  auto raw = ReadHostFile(roots_.Proc("self/cmdline"));
  if (!raw) return std::nullopt;
  return CmdlineFromProc(*raw);
}

}  // namespace qv::platform
