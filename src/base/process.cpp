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
#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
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

RunResult Run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
              std::string_view search_path) {
  RunResult res;
  if (argv.empty()) {
    res.error = "exec: no command";
    return res;
  }
  std::string path = argv[0];
  if (path.find('/') == std::string::npos) {
    path = LookPath(argv[0], search_path);
    if (path.empty()) {
      res.error = "exec: " + Quote(argv[0]) + ": executable file not found in $PATH";
      return res;
    }
  }

  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    res.error = "pipe: " + ErrnoText(errno);
    return res;
  }
  Fd rd{fds[0]};
  Fd wr{fds[1]};

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  // dup2 before the open, so that the pipe survives even if it sits on fd 0.
  posix_spawn_file_actions_adddup2(&actions, wr.fd, 1);
  posix_spawn_file_actions_adddup2(&actions, wr.fd, 2);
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

  pid_t pid = -1;
  int rc = posix_spawn(&pid, path.c_str(), &actions, &attr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    res.error = "fork/exec " + path + ": " + ErrnoText(rc);
    return res;
  }
  close(wr.fd);
  wr.fd = -1;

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

  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      if (failure.empty()) failure = "wait: " + ErrnoText(errno);
      status = -1;
      break;
    }
  }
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
  return res;
}

}  // namespace qv::base
