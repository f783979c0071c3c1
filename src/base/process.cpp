// The process runner: starts a system tool from an argv vector and collects its
// merged output, its exit status and its time-out.
//
// Design: each Run is self-contained, so any number of threads may run tools at
// once. The child is started with posix_spawn in a new process group, with
// stdin on /dev/null, stdout and stderr on one close-on-exec pipe, no other
// descriptor left open, and default signal dispositions and an empty signal
// mask (the server blocks or ignores some signals; a tool must not inherit
// that). The parent polls the pipe and, where the kernel offers it, a pidfd of
// the child; it notes the child's exit with waitid(WNOWAIT) but reaps it only
// at the very end, so the child's pid (which is also the group id) cannot be
// reused while the runner may still signal the group. Run returns once the
// pipe has reached end-of-file and the child has exited, or at the deadline:
// then the whole group gets SIGKILL, which also ends a grandchild that still
// holds the pipe, and the child is reaped. No SIGCHLD handler is involved;
// waits name the one pid.
// RunLines is the streaming form for tools that run until they are stopped (a journal follower):
// it hands each stdout line over as it arrives and waits on the pipe, the child's pidfd and an
// eventfd that the caller's stop request writes to, so a stop ends the poll at once. Its child
// is started with fork and exec instead, to carry the parent-death signal posix_spawn cannot set.
// Its options merge the child's stderr into the lines and end the hand-over at the first line
// past the cap (the rest is still read, so the child never blocks on a full pipe). Run's options
// leave the child this process's own stdout and stderr (a script whose output belongs in the
// server's output) and lay extra variables over the inherited environment.
#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>

#include "base/text.h"

namespace qv::base {

namespace {

// SignalName gives the usual lower-case description of a signal.
std::string SignalName(int sig) {
  switch (sig) {
    case SIGHUP:
      return "hangup";
    case SIGINT:
      return "interrupt";
    case SIGQUIT:
      return "quit";
    case SIGILL:
      return "illegal instruction";
    case SIGTRAP:
      return "trace/breakpoint trap";
    case SIGABRT:
      return "aborted";
    case SIGBUS:
      return "bus error";
    case SIGFPE:
      return "floating point exception";
    case SIGKILL:
      return "killed";
    case SIGUSR1:
      return "user defined signal 1";
    case SIGSEGV:
      return "segmentation fault";
    case SIGUSR2:
      return "user defined signal 2";
    case SIGPIPE:
      return "broken pipe";
    case SIGALRM:
      return "alarm clock";
    case SIGTERM:
      return "terminated";
#ifdef SIGSTKFLT
    case SIGSTKFLT:
      return "stack fault";
#endif
    case SIGCHLD:
      return "child exited";
    case SIGCONT:
      return "continued";
    case SIGSTOP:
      return "stopped (signal)";
    case SIGTSTP:
      return "stopped";
    case SIGTTIN:
      return "stopped (tty input)";
    case SIGTTOU:
      return "stopped (tty output)";
    case SIGURG:
      return "urgent I/O condition";
    case SIGXCPU:
      return "CPU time limit exceeded";
    case SIGXFSZ:
      return "file size limit exceeded";
    case SIGVTALRM:
      return "virtual timer expired";
    case SIGPROF:
      return "profiling timer expired";
    case SIGWINCH:
      return "window changed";
    case SIGIO:
      return "I/O possible";
    case SIGPWR:
      return "power failure";
    case SIGSYS:
      return "bad system call";
    default:
      return "signal " + std::to_string(sig);
  }
}

// ErrnoText is strerror in the lower-case form of the other error texts.
std::string ErrnoText(int err) {
  char buf[256];
  std::string text = strerror_r(err, buf, sizeof buf);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] + 32);
  return text;
}

bool IsExecutable(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
  return faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
}

// Closes a descriptor on scope exit.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

// ReadSome appends what one read of a readable pipe gives; false at
// end-of-file or on error.
bool ReadSome(int fd, std::string& out) {
  char buf[65536];
  while (true) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
      return true;
    }
    if (n < 0 && errno == EINTR) continue;
    return false;
  }
}

// Exited reports, without reaping, whether `pid` has ended.
bool Exited(pid_t pid) {
  siginfo_t info{};
  while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    if (errno != EINTR) return true;  // nothing left to wait for
  }
  return info.si_pid == pid;
}

// ResolveTool finds argv[0] (looked up in `search_path` unless it has a "/"); "" with
// res.error set when there is nothing to start.
std::string ResolveTool(const std::vector<std::string>& argv, std::string_view search_path,
                        RunResult& res);

// Spawn starts `path` with `argv` in a process group of its own, stdin on /dev/null, stdout and
// stderr on `out_fd` (or left as they are, as `setup` says), no other descriptor open, default
// signal dispositions and an empty mask, with the environment of `setup`.
// Returns posix_spawn's error number (0 on success).
// ChildEnvironment is this process's environment with the "NAME=value" entries of `extra` laid
// over it (an entry replaces the variable of the same name).
std::vector<std::string> ChildEnvironment(const std::vector<std::string>& extra) {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    const std::string_view name = entry.substr(0, entry.find('='));
    const bool replaced = std::any_of(extra.begin(), extra.end(), [&](const std::string& x) {
      return std::string_view(x).substr(0, x.find('=')) == name;
    });
    if (!replaced) out.emplace_back(entry);
  }
  out.insert(out.end(), extra.begin(), extra.end());
  return out;
}

// SpawnSetup is what Spawn gives the child besides its argv.
struct SpawnSetup {
  bool inherit_output = false;                    // stdout and stderr stay this process's own
  const std::vector<std::string>* env = nullptr;  // null: this process's environment
};

int Spawn(const std::string& path, const std::vector<std::string>& argv, int out_fd, pid_t* pid,
          const SpawnSetup& setup) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  // dup2 before the open, so that the pipe survives even if it sits on fd 0.
  if (!setup.inherit_output) {
    posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
    posix_spawn_file_actions_adddup2(&actions, out_fd, 2);
  }
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);

  std::vector<char*> cargv;
  cargv.reserve(argv.size() + 1);
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);

  std::vector<char*> cenv;
  if (setup.env != nullptr) {
    cenv.reserve(setup.env->size() + 1);
    for (const auto& e : *setup.env) cenv.push_back(const_cast<char*>(e.c_str()));
    cenv.push_back(nullptr);
  }
  int rc = posix_spawn(pid, path.c_str(), &actions, &attr, cargv.data(),
                       setup.env != nullptr ? cenv.data() : environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  return rc;
}

// SpawnBound is Spawn for a child that must not outlive the thread that starts it: besides
// Spawn's set-up, the child gets SIGKILL when that thread ends (the parent-death signal), so a
// follower killed with its server takes its tool along. Only async-signal-safe calls run between
// fork and exec. Returns the error number of fork or exec (0 on success).
int SpawnBound(const std::string& path, const std::vector<std::string>& argv, int out_fd,
               pid_t* pid, bool merge_stderr) {
  std::vector<char*> cargv;
  cargv.reserve(argv.size() + 1);
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  // The exec's failure comes back through a close-on-exec pipe.
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return errno;
  const pid_t parent = getpid();
  const pid_t child = fork();
  if (child < 0) {
    const int err = errno;
    close(report[0]);
    close(report[1]);
    return err;
  }
  if (child == 0) {
    auto fail = [&](int err) {
      (void)!write(report[1], &err, sizeof err);
      _exit(127);
    };
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(errno);
    if (getppid() != parent) _exit(127);  // the parent is already gone
    setpgid(0, 0);
    int devnull = open("/dev/null", O_RDWR);
    if (devnull < 0) fail(errno);
    if (dup2(out_fd, 1) < 0 || dup2(merge_stderr ? out_fd : devnull, 2) < 0 ||
        dup2(devnull, 0) < 0) {
      fail(errno);
    }
    // Everything above 2 goes, except the report pipe (close-on-exec).
    if (report[1] > 3) syscall(SYS_close_range, 3U, static_cast<unsigned>(report[1] - 1), 0U);
    syscall(SYS_close_range, static_cast<unsigned>(report[1] + 1), ~0U, 0U);
    sigset_t none;
    sigemptyset(&none);
    for (int sig = 1; sig < NSIG; ++sig) {
      if (sig != SIGKILL && sig != SIGSTOP) signal(sig, SIG_DFL);
    }
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execve(path.c_str(), cargv.data(), environ);
    fail(errno);
  }
  close(report[1]);
  int err = 0;
  ssize_t n;
  do {
    n = read(report[0], &err, sizeof err);
  } while (n < 0 && errno == EINTR);
  close(report[0]);
  if (n == static_cast<ssize_t>(sizeof err)) {
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return err;
  }
  *pid = child;
  return 0;
}

// StartWithPipe starts `path` through `spawn` with its standard output (and error) on a new
// pipe; on success `rd` holds the pipe's read end and `pid` the child. On failure `res.error`
// says why ("pipe: ...", "fork/exec PATH: ...") and nothing is left open.
template <typename SpawnFn>
bool StartWithPipe(const std::string& path, const std::vector<std::string>& argv, SpawnFn spawn,
                   Fd& rd, pid_t& pid, RunResult& res) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    res.error = "pipe: " + ErrnoText(errno);
    return false;
  }
  rd.fd = fds[0];
  Fd wr{fds[1]};
  if (int rc = spawn(path, argv, wr.fd, &pid); rc != 0) {
    res.error = "fork/exec " + path + ": " + ErrnoText(rc);
    return false;
  }
  return true;  // the write end closes here: the child holds its own copy
}

// SetOutcome fills exit_code and error from the wait status (-1: unknown) and a failure text
// of the runner's own, which wins over the exit status; a time-out wins over both.
void SetOutcome(RunResult& res, int status, const std::string& failure) {
  if (status != -1 && WIFEXITED(status)) res.exit_code = WEXITSTATUS(status);

  if (res.timed_out) {
    res.error = "signal: killed";
  } else if (!failure.empty()) {
    res.error = failure;
  } else if (WIFEXITED(status)) {
    if (res.exit_code != 0) res.error = "exit status " + std::to_string(res.exit_code);
  } else if (WIFSIGNALED(status)) {
    res.error = "signal: " + SignalName(WTERMSIG(status));
    if (WCOREDUMP(status)) res.error += " (core dumped)";
  } else {
    res.error = "wait: unexpected status " + std::to_string(status);
  }
}

// Reap waits for `pid`; returns its status, or -1 with `failure` set when the wait fails.
int Reap(pid_t pid, std::string& failure) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      if (failure.empty()) failure = "wait: " + ErrnoText(errno);
      return -1;
    }
  }
  return status;
}

}  // namespace

std::string LookPath(const std::string& name, std::string_view search_path) {
  if (name.empty()) return "";
  if (name.find('/') != std::string::npos) return IsExecutable(name) ? name : "";
  std::string_view path = search_path;
  while (true) {
    size_t colon = path.find(':');
    std::string_view dir = path.substr(0, colon);
    // Empty and relative entries would find a tool relative to whatever the
    // working directory happens to be; they are skipped.
    if (!dir.empty() && dir[0] == '/') {
      std::string candidate(dir);
      if (candidate.back() != '/') candidate += '/';
      candidate += name;
      if (IsExecutable(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) return "";
    path.remove_prefix(colon + 1);
  }
}

namespace {

std::string ResolveTool(const std::vector<std::string>& argv, std::string_view search_path,
                        RunResult& res) {
  if (argv.empty()) {
    res.error = "exec: no command";
    return "";
  }
  std::string path = argv[0];
  if (path.find('/') == std::string::npos) {
    path = LookPath(argv[0], search_path);
    if (path.empty()) {
      res.error = "exec: " + Quote(argv[0]) + ": executable file not found in $PATH";
    }
  }
  return path;
}

}  // namespace

RunResult Run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
              std::string_view search_path) {
  return Run(argv, timeout, search_path, RunOptions{});
}

RunResult Run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
              std::string_view search_path, const RunOptions& options) {
  RunResult res;
  const std::string path = ResolveTool(argv, search_path, res);
  if (path.empty()) return res;

  std::vector<std::string> env;
  SpawnSetup setup;
  setup.inherit_output = options.output == RunOptions::Output::kInherit;
  if (!options.extra_env.empty()) {
    env = ChildEnvironment(options.extra_env);
    setup.env = &env;
  }
  Fd rd;
  pid_t pid = -1;
  // With inherited output the child gets no copy of the pipe, which reaches end-of-file at once.
  auto spawn = [&setup](const std::string& p, const std::vector<std::string>& a, int fd,
                        pid_t* out) { return Spawn(p, a, fd, out, setup); };
  if (!StartWithPipe(path, argv, spawn, rd, pid, res)) return res;
  res.started = true;

  // Without pidfds (old kernels) the child's exit is checked every few ms.
  Fd pidfd{static_cast<int>(syscall(SYS_pidfd_open, pid, 0))};
  // A century stands for "no limit" without overflowing the clock.
  const auto deadline = std::chrono::steady_clock::now() +
                        std::min<std::chrono::milliseconds>(timeout, std::chrono::hours(876'000));
  bool eof = false;
  bool exited = false;
  std::string failure;  // a poll failure, reported instead of the exit status
  while (!(eof && exited)) {
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      res.timed_out = true;
      break;
    }
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    int wait_ms = static_cast<int>(std::min<long long>(left, 60'000));
    if (!exited && pidfd.fd < 0) wait_ms = std::min(wait_ms, 10);
    pollfd pfds[2];
    nfds_t n = 0;
    if (!eof) pfds[n++] = {rd.fd, POLLIN, 0};
    if (!exited && pidfd.fd >= 0) pfds[n++] = {pidfd.fd, POLLIN, 0};
    int pr = poll(pfds, n, wait_ms);
    if (pr < 0) {
      if (errno == EINTR) continue;
      failure = "poll: " + ErrnoText(errno);
      break;
    }
    if (!eof && pfds[0].revents != 0) eof = !ReadSome(rd.fd, res.output);
    if (!exited) exited = Exited(pid);
  }

  if (!(eof && exited)) {
    // The child has not been reaped, so its pid still names its group.
    kill(-pid, SIGKILL);
    // Keep what is already in the pipe; never wait for more.
    if (!eof && fcntl(rd.fd, F_SETFL, O_NONBLOCK) == 0) {
      char buf[65536];
      while (true) {
        ssize_t n = read(rd.fd, buf, sizeof buf);
        if (n > 0) {
          res.output.append(buf, static_cast<size_t>(n));
        } else if (n < 0 && errno == EINTR) {
          continue;
        } else {
          break;
        }
      }
    }
  }
  close(rd.fd);
  rd.fd = -1;

  const int status = Reap(pid, failure);
  SetOutcome(res, status, failure);
  return res;
}

RunResult RunLines(const std::vector<std::string>& argv, std::string_view search_path,
                   std::stop_token stop, const std::function<void(std::string_view)>& on_line,
                   size_t max_line) {
  LineOptions options;
  options.max_line = max_line;
  return RunLines(argv, search_path, std::move(stop), on_line, options);
}

RunResult RunLines(const std::vector<std::string>& argv, std::string_view search_path,
                   std::stop_token stop, const std::function<void(std::string_view)>& on_line,
                   const LineOptions& options) {
  RunResult res;
  const size_t max_line = std::max<size_t>(options.max_line, 1);
  const std::string path = ResolveTool(argv, search_path, res);
  if (path.empty()) return res;

  // The stop request reaches the poll through an eventfd.
  Fd stop_fd{eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
  if (stop_fd.fd < 0) {
    res.error = "eventfd: " + ErrnoText(errno);
    return res;
  }
  std::optional<std::stop_callback<std::function<void()>>> on_stop;
  on_stop.emplace(stop, std::function<void()>([fd = stop_fd.fd] {
                    const uint64_t one = 1;
                    (void)!write(fd, &one, sizeof one);
                  }));

  Fd rd;
  pid_t pid = -1;
  auto spawn = [merge = options.merge_stderr](
                   const std::string& p, const std::vector<std::string>& a, int fd, pid_t* out) {
    return SpawnBound(p, a, fd, out, merge);
  };
  if (!StartWithPipe(path, argv, spawn, rd, pid, res)) return res;
  res.started = true;
  Fd pidfd{static_cast<int>(syscall(SYS_pidfd_open, pid, 0))};

  std::string pending;
  bool dropping = false;  // a too-long line ended the hand-over (stop_at_long_line)
  auto hand_over = [&] {
    if (dropping) {
      pending.clear();
      return;
    }
    size_t start = 0;
    while (true) {
      const size_t nl = pending.find('\n', start);
      if (nl == std::string::npos) break;
      std::string_view line(pending.data() + start, nl - start);
      if (line.size() > max_line && options.stop_at_long_line) {
        dropping = true;
        pending.clear();
        return;
      }
      while (line.size() > max_line) {
        on_line(line.substr(0, max_line));
        line.remove_prefix(max_line);
      }
      on_line(line);
      start = nl + 1;
    }
    pending.erase(0, start);
    if (pending.size() > max_line && options.stop_at_long_line) {
      dropping = true;
      pending.clear();
      return;
    }
    while (pending.size() >= max_line && !options.stop_at_long_line) {
      on_line(std::string_view(pending).substr(0, max_line));
      pending.erase(0, max_line);
    }
  };

  bool eof = false;
  bool exited = false;
  bool stopped = false;
  std::string failure;
  while (!eof) {
    if (stop.stop_requested()) {
      stopped = true;
      break;
    }
    pollfd pfds[3];
    nfds_t n = 0;
    pfds[n++] = {rd.fd, POLLIN, 0};
    pfds[n++] = {stop_fd.fd, POLLIN, 0};
    const bool watch_exit = !exited && pidfd.fd >= 0;
    if (watch_exit) pfds[n++] = {pidfd.fd, POLLIN, 0};
    // Without pidfds the child's exit is checked every few ms.
    const int wait_ms = (!exited && pidfd.fd < 0) ? 10 : -1;
    int pr = poll(pfds, n, wait_ms);
    if (pr < 0) {
      if (errno == EINTR) continue;
      failure = "poll: " + ErrnoText(errno);
      break;
    }
    if (pfds[0].revents != 0) {
      eof = !ReadSome(rd.fd, pending);
      hand_over();
    }
    if (!exited && Exited(pid)) {
      exited = true;
      // A grandchild that keeps the pipe open must not keep the reader waiting.
      kill(-pid, SIGKILL);
    }
  }
  on_stop.reset();

  if (!eof) {
    // Stopped (or a poll failure): the child has not been reaped, so its pid still names its
    // group.
    kill(-pid, SIGKILL);
  }
  if (!stopped && !dropping) {
    if (!pending.empty()) on_line(pending);
  }
  close(rd.fd);
  rd.fd = -1;

  const int status = Reap(pid, failure);
  if (stopped && failure.empty()) {
    res.error = "signal: killed";
    if (status != -1 && WIFEXITED(status)) res.exit_code = WEXITSTATUS(status);
    return res;
  }
  SetOutcome(res, status, failure);
  return res;
}

}  // namespace qv::base
