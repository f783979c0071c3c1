// The profiler listener on the loopback interface: its engine and server, the /debug/pprof/
// endpoints over gperftools and the process's own /proc facts, and the one CPU profile of the
// process.
//
// Design: see profiler.h. Handlers run on the listener's workers; the state they share is the
// process-wide "a CPU profile is running" flag, an atomic, and the listener's stop flag, under
// its mutex.
#include "services/profiler.h"

#include <gperftools/malloc_extension.h>
#include <gperftools/profiler.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include "config/settings.h"
#include "base/text.h"
#include "http/engine.h"
#include "http/server.h"
#include "logging/logger.h"
#include "platform/host_file.h"

namespace qv::services {
namespace {

constexpr auto kReadTimeout = std::chrono::seconds(10);
constexpr auto kWriteTimeout = std::chrono::seconds(60);
constexpr size_t kMaxConnections = 16;
constexpr uint32_t kHeaderLimit = 8 * 1024;
constexpr uint64_t kBodyLimit = 4 * 1024;
constexpr int kWorkers = 4;
constexpr size_t kMaxProfileFile = 256u << 20;

constexpr std::string_view kText = "text/plain; charset=utf-8";

// Set while a CPU profile runs anywhere in the process: gperftools has one
// profiler per process.
std::atomic<bool> g_cpu_busy{false};

const char* StateName(char state) {
  switch (state) {
    case 'R':
      return "running";
    case 'S':
      return "sleeping";
    case 'D':
      return "disk sleep";
    case 'Z':
      return "zombie";
    case 'T':
      return "stopped";
    case 't':
      return "tracing stop";
    case 'X':
      return "dead";
    case 'I':
      return "idle";
    default:
      return "unknown";
  }
}

// CpuProfileRun owns one running CPU profile and its temporary file; the
// destructor stops the profiler and removes the file in every case.
class CpuProfileRun {
 public:
  struct Refusal {
    int status;
    std::string message;
  };

  static std::expected<std::unique_ptr<CpuProfileRun>, Refusal> Begin() {
    if (g_cpu_busy.exchange(true)) {
      return std::unexpected(Refusal{409, "a CPU profile is already running\n"});
    }
    std::unique_ptr<CpuProfileRun> run(new CpuProfileRun());  // owns the busy flag from here
    ProfilerState state{};
    ProfilerGetCurrentState(&state);
    if (state.enabled) {
      return std::unexpected(Refusal{409, "a CPU profile is already running\n"});
    }
    std::string path = config::TempDir() + "/qv-cpu-profile-XXXXXX";
    int fd = ::mkstemp(path.data());
    if (fd < 0) return std::unexpected(Refusal{500, "could not create the profile file\n"});
    ::close(fd);
    run->path_ = path;
    if (ProfilerStart(path.c_str()) == 0) {
      return std::unexpected(Refusal{500, "could not start the CPU profiler\n"});
    }
    run->running_ = true;
    return run;
  }

  CpuProfileRun(const CpuProfileRun&) = delete;
  CpuProfileRun& operator=(const CpuProfileRun&) = delete;

  ~CpuProfileRun() {
    if (running_) ProfilerStop();
    if (!path_.empty()) ::unlink(path_.c_str());
    g_cpu_busy.store(false);
  }

  // Finish stops the profile and gives the file's contents.
  std::optional<std::string> Finish() {
    if (running_) {
      ProfilerStop();
      running_ = false;
    }
    return platform::ReadHostFile(path_, kMaxProfileFile);
  }

 private:
  CpuProfileRun() = default;
  std::string path_;
  bool running_ = false;
};

// Reply writes a plain answer the way every endpoint answers.
void Reply(http::Context& c, int status, std::string_view body, std::string_view type = kText) {
  c.Header("X-Content-Type-Options", "nosniff");
  c.Data(status, type, body);
}

// Download writes a profile as a file to save.
void Download(http::Context& c, std::string_view body) {
  c.Header("Content-Disposition", "attachment; filename=\"profile\"");
  Reply(c, 200, body, "application/octet-stream");
}

// Gate answers what no endpoint should see, in the order the listener always checked it: a
// declared body over the limit (400), a method other than GET (405) and a target that is not a
// path (400). After the chain it answers a path that no route took (404).
void Gate(http::Context& c) {
  if (auto length = c.ContentLength(); length && *length > kBodyLimit) {
    Reply(c, 400, "bad request\n");
    c.Abort();
    return;
  }
  if (c.Method() != "GET") {
    c.Header("Allow", "GET");
    Reply(c, 405, "method not allowed\n");
    c.Abort();
    return;
  }
  if (!c.GetRequest().target.starts_with('/')) {
    Reply(c, 400, "bad request target\n");
    c.Abort();
    return;
  }
  c.Next();
  if (!c.Written()) Reply(c, 404, "404 page not found\n");
}

std::string EndpointText(const boost::asio::ip::address& address, uint16_t port) {
  std::string host = address.to_string();
  if (address.is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(port);
}

void FailLog(const std::string& error) {
  logging::Default().Error("profiler listener failed", {{"error", error}});
}

}  // namespace

struct ProfilerServer::Impl {
  explicit Impl(const ProfilerOptions& o)
      : options(o), process(platform::HostRoots{.proc = o.proc_root}) {
    engine.SetRedirectTrailingSlash(false);
    engine.SetDefaultBodyLimit(kBodyLimit);
    engine.Use(Gate);
    engine.GET("/debug/pprof", [](http::Context& c) {
      c.Header("Location", "/debug/pprof/");
      Reply(c, 301, "");
    });
    engine.GET("/debug/pprof/", [](http::Context& c) {
      Reply(c, 200, ProfilerIndexPage(), "text/html; charset=utf-8");
    });
    engine.GET("/debug/pprof/cmdline", [this](http::Context& c) {
      auto cmdline = process.Cmdline();
      if (!cmdline) return Reply(c, 500, "command line not readable\n");
      Reply(c, 200, *cmdline);
    });
    auto threads = [this](http::Context& c) { Reply(c, 200, ThreadDump(process.Threads())); };
    engine.GET("/debug/pprof/threads", threads);
    engine.GET("/debug/pprof/goroutine", threads);
    auto heap = [](http::Context& c) {
      std::string sample;
      MallocExtension::instance()->GetHeapSample(&sample);
      Download(c, sample);
    };
    engine.GET("/debug/pprof/heap", heap);
    engine.GET("/debug/pprof/allocs", heap);
    engine.GET("/debug/pprof/trace", [](http::Context& c) {
      Reply(c, 501, "execution traces are not available in this program\n");
    });
    engine.GET("/debug/pprof/profile", [this](http::Context& c) { CpuProfile(c); });
  }

  void CpuProfile(http::Context& c) {
    const std::optional<std::string> seconds_text = c.Query("seconds");
    std::optional<std::string_view> seconds;
    if (seconds_text) seconds = *seconds_text;
    auto secs =
        ProfileSeconds(seconds, options.default_profile_seconds, options.max_profile_seconds);
    if (!secs) return Reply(c, 400, secs.error() + "\n");
    auto run = CpuProfileRun::Begin();
    if (!run) return Reply(c, run.error().status, run.error().message);
    {
      std::unique_lock lock(mu);
      if (stop_cv.wait_for(lock, std::chrono::seconds(*secs), [this] { return stopping; })) {
        // The listener is stopping: the profile goes with its file.
        return Reply(c, 503, "the profiler is stopping\n");
      }
    }
    auto data = (*run)->Finish();
    run->reset();
    if (!data) return Reply(c, 500, "could not read the profile\n");
    Download(c, *data);
  }

  const ProfilerOptions options;
  const platform::SelfProcessReader process;
  std::mutex mu;
  std::condition_variable stop_cv;
  bool stopping = false;  // guarded by mu
  http::Engine engine;    // declared before the server, which must go first
  std::unique_ptr<http::Server> server;
  std::string addr;
  uint16_t port = 0;
};

ProfilerServer::ProfilerServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

ProfilerServer::~ProfilerServer() { Stop(); }

uint16_t ProfilerServer::port() const { return impl_->port; }

std::string ProfilerServer::addr() const { return impl_->addr; }

void ProfilerServer::Stop() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
  }
  impl_->stop_cv.notify_all();
  if (impl_->server) impl_->server->Stop();
}

namespace {

std::expected<std::unique_ptr<ProfilerServer>, std::string> StartProfilerOrFail(
    const ProfilerOptions& options) {
  auto fail = [](std::string error) -> std::unexpected<std::string> {
    FailLog(error);
    return std::unexpected(std::move(error));
  };
  boost::system::error_code ec;
  auto address = boost::asio::ip::make_address(options.address, ec);
  if (ec || !address.is_loopback()) {
    return fail("profiler address " + options.address + " is not a loopback address");
  }
  auto impl = std::make_unique<ProfilerServer::Impl>(options);
  http::ServerOptions server_options;
  server_options.io_threads = 1;
  server_options.worker_threads = kWorkers;
  server_options.header_timeout = kReadTimeout;
  server_options.idle_timeout = kReadTimeout;
  server_options.body_timeout = kReadTimeout;
  server_options.write_timeout = kWriteTimeout;
  server_options.header_limit = kHeaderLimit;
  server_options.max_connections = kMaxConnections;
  server_options.print_routes = false;
  impl->server = std::make_unique<http::Server>(impl->engine, server_options);
  ProfilerServer::Impl* raw = impl.get();
  // Owned before the server starts its threads, so a failure tears down cleanly.
  auto server = std::make_unique<ProfilerServer>(std::move(impl));
  if (auto ok = raw->server->Start(address.to_string(), options.port); !ok) {
    return fail(ok.error());
  }
  raw->port = raw->server->Port();
  raw->addr = EndpointText(address, raw->port);
  logging::Default().Info("profiler listening", {{"addr", raw->addr}});
  return server;
}

}  // namespace

std::expected<std::unique_ptr<ProfilerServer>, std::string> StartProfiler(
    const ProfilerOptions& options) {
  try {
    return StartProfilerOrFail(options);
  } catch (const std::exception& e) {
    // Thread creation or memory: the server being built is already torn down.
    std::string error = std::string("profiler start failed: ") + e.what();
    FailLog(error);
    return std::unexpected(error);
  }
}

std::string ProfilerIndexPage() {
  return R"(<html>
<head>
<title>/debug/pprof/</title>
</head>
<body>
/debug/pprof/<br>
<br>
<p>Profiles in pprof form are written by gperftools. The heap is sampled from
start, one allocation per 512 KiB allocated on average; the environment
variable TCMALLOC_SAMPLE_PARAMETER set when the program starts chooses another
mean (in bytes), 0 none. Execution traces have no counterpart here: trace
answers 501.</p>
<table>
<thead><td>Endpoint</td><td>Description</td></thead>
<tr><td><a href="profile?seconds=30">profile</a></td><td>CPU profile. Add ?seconds=N (default 30) for its duration; one at a time.</td></tr>
<tr><td><a href="heap">heap</a></td><td>A sample of live heap allocations and their stacks (also at <a href="allocs">allocs</a>).</td></tr>
<tr><td><a href="threads">threads</a></td><td>Every thread of the process with its state, CPU time, wait channel and, where readable, its kernel stack (also at <a href="goroutine?debug=2">goroutine</a>).</td></tr>
<tr><td><a href="cmdline">cmdline</a></td><td>The command line of the program, its arguments separated by NUL bytes.</td></tr>
</table>
</body>
</html>
)";
}

std::expected<int, std::string> ProfileSeconds(std::optional<std::string_view> value, int def,
                                               int max) {
  if (!value) return def;
  auto n = base::ParseInt(*value);
  if (!n || *n <= 0) return def;
  if (*n > max) {
    return std::unexpected("profile duration of " + std::to_string(*n) +
                           " seconds exceeds the limit of " + std::to_string(max) + " seconds");
  }
  return static_cast<int>(*n);
}

std::string ThreadDump(const std::vector<platform::TaskInfo>& threads) {
  std::string body;
  for (const platform::TaskInfo& t : threads) {
    body += "\nthread " + std::to_string(t.stat.tid) + " [" + t.name + "] state " + t.stat.state +
            " (" + StateName(t.stat.state) + ") utime=" + std::to_string(t.stat.utime_ticks) +
            " stime=" + std::to_string(t.stat.stime_ticks) + "\n";
    if (!t.wait_channel.empty()) body += "  waiting in " + t.wait_channel + "\n";
    if (t.kernel_stack) {
      body += "  kernel stack:\n";
      for (const auto& frame : *t.kernel_stack) body += "    " + frame + "\n";
    }
  }
  return "threads: " + std::to_string(threads.size()) + "\n" + body;
}

}  // namespace qv::services
