// The profiler listener on the loopback interface: accept loop, connections
// and the /debug/pprof/ endpoints over gperftools and the process's own /proc
// facts (self_process.h).
//
// Design: see profiler.h. Everything runs on the listener's one thread; the
// only state shared with other threads is the process-wide "a CPU profile is
// running" flag, an atomic.
#include "platform/profiler.h"

#include <gperftools/malloc_extension.h>
#include <gperftools/profiler.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "base/text.h"
#include "logging/logger.h"
#include "platform/host_file.h"

namespace qv::platform {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

// Serves profiling data over HTTP to local clients. StartProfiler checks the address, binds,
// queues the first accept and only then starts the thread that runs the handlers. Each accepted
// socket becomes a Session, which loops through DoRead, OnRead, Handle, Send and OnWrite and lives
// as long as a pending handler holds a reference to it. A CPU profile is the one request answered
// later, from a timer. Stop joins the thread before it destroys the io_context and the sessions
// left in it.
constexpr auto kReadTimeout = std::chrono::seconds(10);
constexpr auto kWriteTimeout = std::chrono::seconds(60);
constexpr int kMaxConnections = 16;
constexpr uint32_t kHeaderLimit = 8 * 1024;
constexpr uint64_t kBodyLimit = 4 * 1024;
constexpr size_t kMaxProfileFile = 256u << 20;

// Set while a CPU profile runs anywhere in the process: gperftools has one
// profiler per process.
std::atomic<bool> g_cpu_busy{false};

// Case matters here: 'T' is a stopped thread, 't' one held by a tracer. A letter not listed gives
// "unknown".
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
    http::status status;
    std::string message;
  };

  // Claims the process-wide profiler, creates the output file and starts profiling. Once the run
  // object exists, each early return destroys it, and its destructor undoes just the steps that
  // were completed.
  static std::expected<std::unique_ptr<CpuProfileRun>, Refusal> Begin() {
    // The exchange tests and claims the flag in one step, so two callers cannot both get through.
    // The refused caller returns before it has a run object, so it does not clear the flag of the
    // profile that is running.
    if (g_cpu_busy.exchange(true)) {
      return std::unexpected(Refusal{http::status::conflict, "a CPU profile is already running\n"});
    }
    std::unique_ptr<CpuProfileRun> run(new CpuProfileRun());  // owns the busy flag from here
    ProfilerState state{};
    ProfilerGetCurrentState(&state);
    // Catches a profile started by other means than this class. running_ is still false, so the
    // destructor leaves that profile going and only releases the flag.
    if (state.enabled) {
      return std::unexpected(Refusal{http::status::conflict, "a CPU profile is already running\n"});
    }
    const char* tmp = std::getenv("TMPDIR");
    // An unset or empty TMPDIR falls back to /tmp. mkstemp replaces the six X characters in place,
    // so it needs this writable string, and the path holds the real file name afterwards.
    std::string path = std::string(tmp && *tmp ? tmp : "/tmp") + "/qv-cpu-profile-XXXXXX";
    int fd = ::mkstemp(path.data());
    if (fd < 0) {
      return std::unexpected(
          Refusal{http::status::internal_server_error, "could not create the profile file\n"});
    }
    ::close(fd);
    // Recorded before the profiler starts, so that the file is also removed when the start fails.
    run->path_ = path;
    if (ProfilerStart(path.c_str()) == 0) {
      return std::unexpected(
          Refusal{http::status::internal_server_error, "could not start the CPU profiler\n"});
    }
    run->running_ = true;
    return run;
  }

  CpuProfileRun(const CpuProfileRun&) = delete;
  CpuProfileRun& operator=(const CpuProfileRun&) = delete;

  ~CpuProfileRun() {
    if (running_) ProfilerStop();
    if (!path_.empty()) ::unlink(path_.c_str());
    // The flag is released last: a new run may begin as soon as it is false, and by then the old
    // profile has stopped and its file is gone.
    g_cpu_busy.store(false);
  }

  // Finish stops the profile and gives the file's contents.
  std::optional<std::string> Finish() {
    // Stopping comes before reading because the profiler writes out its remaining data when it
    // stops. Clearing running_ keeps the destructor from stopping a second time, which could hit a
    // profile begun elsewhere.
    if (running_) {
      ProfilerStop();
      running_ = false;
    }
    return ReadHostFile(path_, kMaxProfileFile);
  }

 private:
  CpuProfileRun() = default;
  std::string path_;
  bool running_ = false;
};

// Sessions hold a reference to this, so it has to outlive them all.
struct Shared {
  ProfilerOptions options;
  int connections = 0;  // touched only on the listener thread
};

using Response = http::response<http::string_body>;

// Session serves the requests of one connection, one after the other.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, Shared& shared)
      : stream_(std::move(socket)), timer_(stream_.get_executor()), shared_(shared) {
    // The count follows the object's lifetime: it falls when the last handler lets go of the
    // session, whether that came from a close, an error or the end of the io_context.
    ++shared_.connections;
  }
  ~Session() { --shared_.connections; }

  void Run() { DoRead(); }

 private:
  void DoRead() {
    // A parser handles a single message, so each request gets a new one. The limits belong to the
    // parser and have to be set again with it, while buffer_ stays, since it may already hold the
    // start of the next request.
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    parser_->body_limit(kBodyLimit);
    stream_.expires_after(kReadTimeout);
    // The bound shared pointer keeps the session alive while the read is pending. A handler that
    // returns without starting another operation thereby ends the session and closes its socket.
    http::async_read(stream_, buffer_, *parser_,
                     beast::bind_front_handler(&Session::OnRead, shared_from_this()));
  }

  void OnRead(beast::error_code ec, std::size_t) {
    if (ec == http::error::end_of_stream) return DoClose();
    // Has to be tested before the category check below, which would also match this error and
    // answer 400 in place of 431.
    if (ec == http::error::header_limit) {
      return Send(Reply(http::status::request_header_fields_too_large, "header too large\n"),
                  false);
    }
    // bad_method only serves to name the category: other HTTP parse errors, such as a body over
    // the limit, match as well. The connection is closed after the reply, because the position of
    // the next request in the stream is unknown.
    if (ec.category() == http::make_error_code(http::error::bad_method).category()) {
      return Send(Reply(http::status::bad_request, "bad request\n"), false);
    }
    if (ec) return;  // time-out or reset: drop the connection
    Handle(parser_->release());
  }

  Response Reply(http::status status, std::string body,
                 std::string_view type = "text/plain; charset=utf-8") {
    Response res{status, version_};
    res.set(http::field::content_type, type);
    // Tells browsers to keep to the declared type, so that plain text such as a command line is
    // not shown as HTML.
    res.set("X-Content-Type-Options", "nosniff");
    res.body() = std::move(body);
    return res;
  }

  Response Download(std::string body) {
    auto res = Reply(http::status::ok, std::move(body), "application/octet-stream");
    res.set(http::field::content_disposition, "attachment; filename=\"profile\"");
    return res;
  }

  void Handle(http::request<http::string_body> req) {
    // Both values are kept in the session because a CPU profile is answered after this request
    // object is gone.
    version_ = req.version();
    keep_alive_ = req.keep_alive();
    if (req.method() != http::verb::get) {
      auto res = Reply(http::status::method_not_allowed, "method not allowed\n");
      res.set(http::field::allow, "GET");
      return Send(std::move(res), keep_alive_);
    }
    // Accepts a path with an optional query and refuses other target forms. The result is a view
    // into req, so it must not be used after this method returns; path is a decoded copy.
    auto url = boost::urls::parse_origin_form(req.target());
    if (!url) return Send(Reply(http::status::bad_request, "bad request target\n"), false);
    const std::string path = url->path();
    const auto& opts = shared_.options;

    // The index page uses relative links. Without the trailing slash a browser would resolve
    // "heap" to /debug/heap, so it is sent to the address with the slash first.
    if (path == "/debug/pprof") {
      auto res = Reply(http::status::moved_permanently, "");
      res.set(http::field::location, "/debug/pprof/");
      return Send(std::move(res), keep_alive_);
    }
    if (path == "/debug/pprof/") {
      return Send(Reply(http::status::ok, ProfilerIndexPage(), "text/html; charset=utf-8"),
                  keep_alive_);
    }
    if (path == "/debug/pprof/cmdline") {
      auto cmdline = SelfProcessReader(HostRoots{.proc = opts.proc_root}).Cmdline();
      if (!cmdline) {
        return Send(Reply(http::status::internal_server_error, "command line not readable\n"),
                    keep_alive_);
      }
      return Send(Reply(http::status::ok, std::move(*cmdline)), keep_alive_);
    }
    // The second path is an alias with the same answer; query parameters such as debug=2 are not
    // looked at.
    if (path == "/debug/pprof/threads" || path == "/debug/pprof/goroutine") {
      auto threads = SelfProcessReader(HostRoots{.proc = opts.proc_root}).Threads();
      return Send(Reply(http::status::ok, ThreadDump(threads)), keep_alive_);
    }
    if (path == "/debug/pprof/heap" || path == "/debug/pprof/allocs") {
      std::string sample;
      MallocExtension::instance()->GetHeapSample(&sample);
      return Send(Download(std::move(sample)), keep_alive_);
    }
    if (path == "/debug/pprof/trace") {
      return Send(Reply(http::status::not_implemented,
                        "execution traces are not available in this program\n"),
                  keep_alive_);
    }
    if (path == "/debug/pprof/profile") {
      std::optional<std::string_view> seconds;
      // Declared outside the if because seconds is only a view of it and is used after that block.
      // The parameter's value is copied here since the iterator yields a temporary.
      std::string seconds_text;
      auto params = url->params();
      if (auto it = params.find("seconds"); it != params.end()) {
        seconds_text = (*it).value;
        seconds = seconds_text;
      }
      auto secs = ProfileSeconds(seconds, opts.default_profile_seconds, opts.max_profile_seconds);
      if (!secs) return Send(Reply(http::status::bad_request, secs.error() + "\n"), keep_alive_);
      // No reply is sent yet: on success the timer handler sends it when the time is up.
      return StartCpuProfile(*secs);
    }
    Send(Reply(http::status::not_found, "404 page not found\n"), keep_alive_);
  }

  // Starts the profile and returns at once, so the listener thread goes on serving other
  // connections while the samples are collected.
  void StartCpuProfile(int seconds) {
    auto run = CpuProfileRun::Begin();
    if (!run) return Send(Reply(run.error().status, run.error().message), keep_alive_);
    cpu_ = std::move(*run);
    // No read or write is pending during the profile, which may run longer than the read time-out.
    // Send sets a new deadline for the reply.
    stream_.expires_never();
    timer_.expires_after(std::chrono::seconds(seconds));
    // The handler's reference is what keeps the session, and with it cpu_, alive until the timer
    // fires.
    timer_.async_wait(beast::bind_front_handler(&Session::OnProfileDone, shared_from_this()));
  }

  void OnProfileDone(beast::error_code ec) {
    if (ec) return;
    // The contents have to be read before the reset, which deletes the file. The reset also frees
    // the profiler before the download starts, so a slow client does not hold up the next profile.
    auto data = cpu_->Finish();
    cpu_.reset();
    if (!data) {
      return Send(Reply(http::status::internal_server_error, "could not read the profile\n"),
                  keep_alive_);
    }
    Send(Download(std::move(*data)), keep_alive_);
  }

  void Send(Response res, bool keep_alive) {
    // The write is asynchronous and refers to the response until it completes, so the response
    // lives in the session and not on the stack.
    res_ = std::move(res);
    res_.keep_alive(keep_alive);
    // Sets Content-Length from the body, which a client needs to find the end of a reply on a
    // connection that stays open. It has to run after the body is final.
    res_.prepare_payload();
    stream_.expires_after(kWriteTimeout);
    http::async_write(stream_, res_,
                      beast::bind_front_handler(&Session::OnWrite, shared_from_this()));
  }

  void OnWrite(beast::error_code ec, std::size_t) {
    if (ec) return;
    // Uses the flag stored in the reply, not keep_alive_, because error replies can force a close
    // even when the client asked to stay connected.
    if (!res_.keep_alive()) return DoClose();
    DoRead();
  }

  void DoClose() {
    beast::error_code ec;
    // Only the sending side is shut down, so the client sees the end of the stream after the full
    // reply. The socket itself closes with the session; an error here changes nothing.
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
  }

  beast::tcp_stream stream_;
  // Declared after stream_ because the constructor builds it from that stream's executor, and
  // members are initialised in declaration order.
  net::steady_timer timer_;
  Shared& shared_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  Response res_;
  // 11 stands for HTTP/1.1 and is used for replies to a first request that could not be parsed.
  unsigned version_ = 11;
  bool keep_alive_ = false;
  // If the session is destroyed in the middle of a profile, for instance by Stop, this member's
  // destructor stops the profiler and removes the file.
  std::unique_ptr<CpuProfileRun> cpu_;
};

// Separates conditions that can pass, such as running out of file descriptors or a client that
// left early, from errors that end the listener.
bool IsTransientAcceptError(const beast::error_code& ec) {
  if (ec.category() != boost::system::system_category()) return false;
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case EPROTO:
    case EINTR:
      return true;
    default:
      return false;
  }
}

std::string EndpointText(const net::ip::address& address, uint16_t port) {
  std::string host = address.to_string();
  if (address.is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(port);
}

}  // namespace

struct ProfilerServer::Impl {
  explicit Impl(const ProfilerOptions& options) { shared.options = options; }

  void DoAccept() {
    acceptor->async_accept(
        [this](beast::error_code ec, tcp::socket socket) { OnAccept(ec, std::move(socket)); });
  }

  void OnAccept(beast::error_code ec, tcp::socket socket) {
    if (ec == net::error::operation_aborted) return;
    if (ec) {
      if (IsTransientAcceptError(ec)) {
        // The pause matters when descriptors have run out: the waiting connection would make an
        // immediate accept fail again and again, using a full core.
        retry->expires_after(std::chrono::milliseconds(100));
        retry->async_wait([this](beast::error_code wait_ec) {
          if (!wait_ec) DoAccept();
        });
        return;
      }
      logging::Default().Error("profiler listener failed", {{"error", ec.message()}});
      return;
    }
    // With 16 sessions open, the next socket is closed without a reply. Accepting and closing it
    // keeps it from waiting in the backlog, and the accept loop carries on.
    if (shared.connections >= kMaxConnections) {
      beast::error_code ignored;
      socket.close(ignored);
    } else {
      std::make_shared<Session>(std::move(socket), shared)->Run();
    }
    DoAccept();
  }

  // The io_context is destroyed by Stop, before `shared`: that destroys the
  // handlers still queued and with them every session and its socket, so no
  // client is left waiting on a connection nobody serves.
  Shared shared;
  std::unique_ptr<net::io_context> io = std::make_unique<net::io_context>(1);
  std::optional<tcp::acceptor> acceptor{std::in_place, *io};
  std::optional<net::steady_timer> retry{std::in_place, *io};
  std::thread thread;
  std::string addr;
  uint16_t port = 0;
};

ProfilerServer::ProfilerServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

ProfilerServer::~ProfilerServer() { Stop(); }

uint16_t ProfilerServer::port() const { return impl_->port; }

std::string ProfilerServer::addr() const { return impl_->addr; }

void ProfilerServer::Stop() {
  // A null io marks a finished stop, which makes a second call, such as the destructor's after an
  // explicit Stop, do nothing.
  if (!impl_->io) return;
  impl_->io->stop();
  // After the join no handler can run any more, so the sessions can be destroyed from the calling
  // thread. The timer and acceptor go before the io_context because they refer to it.
  if (impl_->thread.joinable()) impl_->thread.join();
  impl_->retry.reset();
  impl_->acceptor.reset();
  impl_->io.reset();
}

namespace {

void FailLog(const std::string& error) {
  logging::Default().Error("profiler listener failed", {{"error", error}});
}

std::expected<std::unique_ptr<ProfilerServer>, std::string> StartProfilerOrFail(
    const ProfilerOptions& options) {
  auto fail = [](std::string error) -> std::unexpected<std::string> {
    FailLog(error);
    return std::unexpected(std::move(error));
  };
  beast::error_code ec;
  auto address = net::ip::make_address(options.address, ec);
  // make_address takes numeric addresses only, so a host name such as "localhost" is refused too.
  if (ec || !address.is_loopback()) {
    return fail("profiler address " + options.address + " is not a loopback address");
  }
  auto impl = std::make_unique<ProfilerServer::Impl>(options);
  tcp::endpoint endpoint(address, options.port);
  const std::string where = EndpointText(address, options.port);
  auto& acceptor = *impl->acceptor;
  if (acceptor.open(endpoint.protocol(), ec); ec)
    return fail("open " + where + ": " + ec.message());
  // Allows a restart to bind the same port while old connections still linger in TIME_WAIT. It has
  // to be set before bind.
  if (acceptor.set_option(net::socket_base::reuse_address(true), ec); ec) {
    return fail("set option on " + where + ": " + ec.message());
  }
  if (acceptor.bind(endpoint, ec); ec) return fail("bind " + where + ": " + ec.message());
  if (acceptor.listen(net::socket_base::max_listen_connections, ec); ec) {
    return fail("listen " + where + ": " + ec.message());
  }
  // With port 0 the system picks one, so the real port is read back here and used for addr. The
  // error messages above show the requested port.
  impl->port = acceptor.local_endpoint(ec).port();
  impl->addr = EndpointText(address, impl->port);
  // Queued before the thread starts, since run() returns at once when the io_context has no work.
  impl->DoAccept();

  // Moving the unique_ptr leaves the object at the same address, so the thread can keep this
  // pointer. It stays valid because Stop joins the thread before Impl is destroyed.
  ProfilerServer::Impl* raw = impl.get();
  // Owned before the thread starts, so a failure to start it tears down cleanly.
  auto server = std::make_unique<ProfilerServer>(std::move(impl));
  raw->thread = std::thread([raw] {
    pthread_setname_np(pthread_self(), "qv-profiler");
    // An exception from a handler leaves run(), which may then simply be called again, so one
    // failed request does not end the service. A normal return means that the context was stopped
    // or has no work left.
    for (;;) {
      try {
        raw->io->run();
        return;
      } catch (const std::exception& e) {
        logging::Default().Error("profiler request failed", {{"error", e.what()}});
      } catch (...) {
        logging::Default().Error("profiler request failed", {{"error", "unknown exception"}});
      }
    }
  });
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
<p>Profiles in pprof form are written by gperftools. Heap samples need the
environment variable TCMALLOC_SAMPLE_PARAMETER (for example 524288) set when
the program starts.</p>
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
  // A value that is not a positive number counts as not given, while one above the limit is an
  // error: with max 60, "0" gives def and "90" is refused. def itself is not compared with max.
  if (!n || *n <= 0) return def;
  if (*n > max) {
    return std::unexpected("profile duration of " + std::to_string(*n) +
                           " seconds exceeds the limit of " + std::to_string(max) + " seconds");
  }
  return static_cast<int>(*n);
}

std::string ThreadDump(const std::vector<TaskInfo>& threads) {
  std::string body;
  for (const TaskInfo& t : threads) {
    body += "\nthread " + std::to_string(t.stat.tid) + " [" + t.name + "] state " + t.stat.state +
            " (" + StateName(t.stat.state) + ") utime=" + std::to_string(t.stat.utime_ticks) +
            " stime=" + std::to_string(t.stat.stime_ticks) + "\n";
    if (!t.wait_channel.empty()) body += "  waiting in " + t.wait_channel + "\n";
    // A stack that could not be read leaves out the heading, while one that was read but is empty
    // still prints it.
    if (t.kernel_stack) {
      body += "  kernel stack:\n";
      for (const auto& frame : *t.kernel_stack) body += "    " + frame + "\n";
    }
  }
  return "threads: " + std::to_string(threads.size()) + "\n" + body;
}

}  // namespace qv::platform
