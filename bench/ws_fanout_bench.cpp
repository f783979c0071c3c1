// Fan-out of one METRICS_UPDATE to 1,000 connected WebSocket clients over loopback: the time
// from the broadcast call (serialisation included) until each client has the whole message.
//
//   cmake --build build --target qv_bench && build/qv_bench --benchmark_filter=WsFanout
//
// Each iteration broadcasts once and waits until every client has read it; the iteration's
// (manual) time is the slowest client's latency. Counters: p50_us, p99_us and max_us over
// every client of every iteration, and the message size.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/ws/handlers.h"
#include "api/ws/hub.h"
#include "api/ws/ticket.h"
#include "http/server.h"
#include "logging/logger.h"

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// RealisticMetrics is about the size of a small server's snapshot.
qv::models::SystemMetrics RealisticMetrics() {
  qv::models::SystemMetrics m;
  m.CPUUsage = 12.5;
  m.PerCoreCPU = std::vector<double>(16, 10.25);
  m.CPUFreqMhz = 3400;
  m.DiskSpace = std::map<std::string, double>{{"total", 953.8}, {"used", 412.1}, {"free", 541.7}};
  m.Disks = std::vector<qv::models::DiskPartition>(
      4, qv::models::DiskPartition{"/srv/data", "/dev/sda1", "ext4", 953.8, 412.1, 541.7, 43.2});
  m.DiskIO = std::map<std::string, double>{{"read_bytes_sec", 1024}, {"write_bytes_sec", 2048}};
  m.Memory = std::map<std::string, double>{{"total", 32e9}, {"used", 12e9}};
  m.Swap = std::map<std::string, double>{{"total", 2e9}, {"used", 0}};
  m.Network = std::map<std::string, nlohmann::ordered_json>{
      {"down", "1.2 MB/s"}, {"up", "300 KB/s"}, {"active_connections", 42}};
  m.TotalNetBytes = std::map<std::string, uint64_t>{{"rx", 123456789}, {"tx", 987654321}};
  m.Uptime = "12d 3h 4m";
  m.LoadAverage = std::vector<double>{0.5, 0.7, 0.9};
  m.Processes = std::vector<qv::models::ProcessInfo>(10, {1234, "jellyfin", 3.5, 2.1});
  return m;
}

// Ten entries that differ in name and unit, so that the hub has a services snapshot to hold
// besides the metrics one.
qv::services::ServiceStatusMap RealisticServices() {
  qv::services::ServiceStatusMap s;
  for (const char* name : {"nginx", "jellyfin", "sonarr", "radarr", "transmission", "samba",
                           "docker", "tailscale", "wireguard", "redis"}) {
    s[name] = {"running", "3d 2h", "latest", "systemd", name};
  }
  return s;
}

// Fleet is N clients on their own io_context; each records when its latest message arrived.
class Fleet {
 public:
  // Both vectors get their full size before a thread starts, so handlers can index clients_ and
  // arrivals_ without a lock while neither is resized.
  Fleet(size_t n, int threads) : arrivals_(n) {
    for (size_t i = 0; i < n; ++i) clients_.push_back(std::make_unique<Conn>(ioc_));
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { ioc_.run(); });
  }
  // The threads must be joined before the members go: their handlers use clients_, arrivals_ and
  // mu_, and destroying a joinable std::thread ends the program.
  ~Fleet() {
    work_.reset();
    for (auto& c : clients_) {
      // The close goes through the client's own strand because a read on that socket may be
      // completing on another thread. The raw pointer stays valid, as clients_ outlives the join.
      net::post(c->ws.get_executor(), [c = c.get()] {
        beast::error_code ignored;
        beast::get_lowest_layer(c->ws).socket().close(ignored);
      });
    }
    ioc_.stop();
    for (auto& t : threads_) t.join();
  }

  // Connect opens client i with `target` (blocking).
  bool Connect(size_t i, uint16_t port, const std::string& target) {
    // Connecting and shaking hands off the strand is sound only because no asynchronous operation
    // exists on this stream until StartRead.
    Conn& c = *clients_[i];
    auto& s = beast::get_lowest_layer(c.ws);
    beast::error_code ec;
    s.socket().connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port), ec);
    if (ec) return false;
    c.ws.handshake("127.0.0.1:" + std::to_string(port), target, ec);
    if (ec) return false;
    StartRead(i);
    return true;
  }

  // Arm resets the arrival count before a broadcast.
  void Arm() {
    // Wait counts messages, not distinct clients, so exactly one message per client may arrive
    // between Arm and Wait.
    std::lock_guard lock(mu_);
    arrived_ = 0;
  }
  // Wait blocks until every client has a message (false after 30 s).
  bool Wait() {
    // The predicate is tested before sleeping, so arrivals that all came before this call are not
    // missed. Each handler takes mu_ after writing its arrival time, which makes those times
    // visible here once the count is full.
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(30),
                        [this] { return arrived_ == clients_.size(); });
  }
  // Read this without a lock only after Wait has returned true and before the next broadcast, when
  // no handler is writing to it.
  const std::vector<Clock::time_point>& Arrivals() const { return arrivals_; }
  size_t LastSize() const { return last_size_; }

 private:
  struct Conn {
    explicit Conn(net::io_context& ioc) : ws(net::make_strand(ioc)) {}
    websocket::stream<beast::tcp_stream> ws;
    beast::flat_buffer buf;
  };

  // Keeps one read outstanding per client: each completion records its message and starts the next
  // read. An error ends the chain, so that client no longer counts and the next Wait runs into its
  // timeout.
  void StartRead(size_t i) {
    Conn& c = *clients_[i];
    c.ws.async_read(c.buf, [this, i](beast::error_code ec, size_t n) {
      if (ec) return;
      // The time is taken before the buffer work and the lock, so that waiting for mu_ behind
      // other clients does not count as latency.
      arrivals_[i] = Clock::now();
      // Without this the next message would be appended to the old one and the buffer would grow
      // with each broadcast.
      clients_[i]->buf.consume(n);
      last_size_ = n;
      {
        std::lock_guard lock(mu_);
        // Only the last arrival wakes the waiter; with 1,000 clients the first 999 just add to the
        // count.
        if (++arrived_ == clients_.size()) cv_.notify_all();
      }
      StartRead(i);
    });
  }

  // Declared first so that it is destroyed last: the streams in clients_ and the work guard refer
  // to it.
  net::io_context ioc_;
  // The threads start before any client has a read pending; without this guard run() would find no
  // work and return at once.
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work_{
      ioc_.get_executor()};
  std::vector<std::unique_ptr<Conn>> clients_;
  std::vector<Clock::time_point> arrivals_;
  // Atomic because handlers of different clients write it from several threads; the last writer's
  // value stays.
  std::atomic<size_t> last_size_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  size_t arrived_ = 0;
  std::vector<std::thread> threads_;
};

void BM_WsFanoutMetricsUpdate(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  // Log lines are dropped, so that writing them does not add to the measured latencies.
  qv::logging::SetOutput([](std::string_view) {});

  qv::api::HubOptions options;
  // The refreshes and the timed broadcast are made by the Tick calls below; a broadcast from
  // elsewhere during an iteration would upset the arrival count.
  options.broadcast_period = options.metrics_period = options.services_period =
      std::chrono::milliseconds(0);
  options.metrics_source = [] { return RealisticMetrics(); };
  options.services_source = [] { return RealisticServices(); };
  auto hub = qv::api::Hub::Create(options);
  hub->Start();
  qv::api::WSTicketStore tickets;
  qv::http::Engine engine;
  engine.GET("/ws", qv::api::MakeHandleWebSocket(qv::api::Deps{.hub = hub, .tickets = &tickets}));
  qv::http::ServerOptions so;
  so.print_routes = false;
  qv::http::Server server(engine, so);
  // Port 0 lets the system pick a free port, which server.Port() then gives to the clients.
  if (auto ok = server.Start("127.0.0.1", 0); !ok) {
    state.SkipWithError(ok.error().c_str());
    return;
  }

  {
    // The inner block ends the fleet, closing its sockets and joining its threads, before
    // server.Stop() is called.
    Fleet fleet(n, 4);
    for (size_t i = 0; i < n; ++i) {
      // Each connection gets a ticket of its own, issued for the loopback address it will connect
      // from.
      auto t = tickets.Issue(1, "127.0.0.1");
      if (!t || !fleet.Connect(i, server.Port(), "/ws?ticket=" + *t)) {
        state.SkipWithError("connect failed");
        return;
      }
    }
    while (hub->ClientCount() < n) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Both refreshes run before the loop, so they stay outside the time from t0 to the arrivals.
    hub->TickMetricsRefresh();
    hub->TickServicesRefresh();

    std::vector<double> latencies_us;
    // Room for 64 iterations, 64,000 samples at 1,000 clients, before the vector has to grow.
    latencies_us.reserve(n * 64);
    for (auto _ : state) {
      // The reset must come before the broadcast: a fast client can have its message before the
      // call returns, and a later reset would lose that arrival and leave Wait short.
      fleet.Arm();
      const auto t0 = Clock::now();
      hub->TickMetricsBroadcast();
      if (!fleet.Wait()) {
        state.SkipWithError("not every client received the broadcast");
        break;
      }
      double worst = 0;
      for (const auto& at : fleet.Arrivals()) {
        const double us = std::chrono::duration<double, std::micro>(at - t0).count();
        latencies_us.push_back(us);
        worst = std::max(worst, us);
      }
      // The library expects seconds: a slowest client at 2,500 us is passed on as 0.0025.
      state.SetIterationTime(worst / 1e6);
    }
    if (!latencies_us.empty()) {
      std::sort(latencies_us.begin(), latencies_us.end());
      // Takes the sample at index p * size of the sorted list, so 1,000 samples and p = 0.50 give
      // index 500. The bound matters for p = 1, which would otherwise index one past the end.
      auto pct = [&](double p) {
        return latencies_us[std::min(latencies_us.size() - 1,
                                     static_cast<size_t>(p * latencies_us.size()))];
      };
      state.counters["p50_us"] = pct(0.50);
      state.counters["p99_us"] = pct(0.99);
      state.counters["max_us"] = latencies_us.back();
      state.counters["msg_bytes"] = static_cast<double>(fleet.LastSize());
      state.counters["clients"] = static_cast<double>(n);
    }
    hub->Stop();
  }
  server.Stop();
  qv::logging::SetOutput(nullptr);
}

// The argument is the client count read through state.range(0), and manual time makes the library
// report what SetIterationTime was given.
BENCHMARK(BM_WsFanoutMetricsUpdate)->Arg(1000)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
