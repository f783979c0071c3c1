// The worker client: TLS set-up, registration, the heartbeat loop and the command thread.
#include "cluster/worker_client.h"

#include <cmath>
#include <exception>
#include <limits>
#include <utility>

#include "base/exception_text.h"
#include "cluster/tls_files.h"
#include "cluster/wire.h"
#include "cluster/worker_command.h"
#include "logging/logger.h"
#include "services/ticker.h"

namespace qv::cluster {
namespace {

using logging::Default;

// A missing map and a missing key both read as 0, so the master cannot tell an absent figure from
// a real zero.
double Entry(const std::optional<std::map<std::string, double>>& m, const char* key) {
  if (!m) return 0;
  auto it = m->find(key);
  return it == m->end() ? 0 : it->second;
}

// GiBToBytes cuts GiB × 2^30 to a signed 64-bit count; out-of-range or non-finite gives 0.
int64_t GiBToBytes(double gib) {
  const double bytes = gib * 1073741824.0;
  // The bounds lie just inside the signed 64-bit range (2^63 is about 9.22e18), because casting a
  // double outside that range is undefined behaviour. The cast then drops the fraction of a byte:
  // 1.5 GiB gives 1610612736.
  if (!std::isfinite(bytes) || bytes >= 9.2e18 || bytes <= -9.2e18) return 0;
  return static_cast<int64_t>(bytes);
}

// NetText prints a network entry as text: a text as it is, anything else in JSON form.
std::string NetText(const models::SystemMetrics& m, const char* key) {
  if (!m.Network) return "";
  auto it = m.Network->find(key);
  if (it == m.Network->end()) return "";
  if (it->second.is_string()) return it->second.get<std::string>();
  // The replace handler swaps invalid UTF-8 for a replacement character where dump would otherwise
  // throw and end the heartbeat loop. A number such as 12 becomes the text "12".
  return it->second.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// The code is printed as its number, so an unavailable master reads "rpc error: code = 14 desc =
// ...", and the desc part is left out when the message is empty.
std::string StatusText(const grpc::Status& s) {
  std::string out = "rpc error: code = " + std::to_string(static_cast<int>(s.error_code()));
  if (!s.error_message().empty()) out += " desc = " + s.error_message();
  return out;
}

}  // namespace

std::string BuildOS() { return "linux"; }

// The choice is made when compiling, so it names the build and not the machine: a 32-bit x86 build
// reports "386" on a 64-bit host too.
std::string BuildArch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#elif defined(__arm__)
  return "arm";
#else
  return "unknown";
#endif
}

std::expected<std::shared_ptr<grpc::ChannelCredentials>, std::string> loadClientTLS(
    const std::string& ca_path, const std::string& cert_path, const std::string& key_path) {
  auto pair = LoadKeyPair(cert_path, key_path);
  if (!pair) return std::unexpected("load client key pair: " + pair.error());
  auto ca = LoadCAFile(ca_path);
  if (!ca) {
    // Only a file that could not be read gets the prefix; a readable file without a certificate
    // already has a complete message.
    if (ca.error().unreadable) return std::unexpected("read CA cert: " + ca.error().message);
    return std::unexpected(ca.error().message);
  }
  grpc::SslCredentialsOptions opts;
  // Setting the roots explicitly replaces gRPC's default root certificates, which is what limits
  // trust to this CA.
  opts.pem_root_certs = std::move(*ca);
  opts.pem_private_key = std::move(pair->key_pem);
  opts.pem_cert_chain = std::move(pair->cert_pem);
  return grpc::SslCredentials(opts);
}

std::expected<std::unique_ptr<GRPCClient>, std::string> GRPCClient::NewGRPCClient(
    const std::string& master_addr, GRPCClientOptions options) {
  if (options.ca_cert.empty() || options.client_cert.empty() || options.client_key.empty()) {
    return std::unexpected(std::string(
        "CLUSTER_CA_CERT, CLUSTER_CLIENT_CERT, and CLUSTER_CLIENT_KEY must be set for cluster "
        "mTLS"));
  }
  auto creds = loadClientTLS(options.ca_cert, options.client_cert, options.client_key);
  if (!creds) return std::unexpected("failed to load client TLS: " + creds.error());
  Default().Info("Cluster client: mTLS enabled");
  auto channel = grpc::CreateChannel(master_addr, *creds);
  if (!channel) {
    return std::unexpected("failed to connect to master at " + master_addr +
                           ": the channel could not be created");
  }
  // The constructor is private, so std::make_unique could not call it.
  return std::unique_ptr<GRPCClient>(new GRPCClient(std::move(channel), std::move(options)));
}

// The stub is built from conn_, which works because members are initialised in declaration order
// and conn_ is declared before client_.
GRPCClient::GRPCClient(std::shared_ptr<grpc::Channel> channel, GRPCClientOptions options)
    : options_(std::move(options)),
      conn_(std::move(channel)),
      client_(::cluster::ClusterService::NewStub(conn_)) {}

// The destructor blocks until the command thread has finished the running command and also those
// still queued, since RunCommands empties the queue before it obeys the stop. The thread uses the
// queue, the mutex and the options, so it must be joined before they are destroyed.
GRPCClient::~GRPCClient() {
  if (cmd_thread_.joinable()) {
    cmd_thread_.request_stop();
    cmd_cv_.notify_all();
    cmd_thread_.join();
  }
}

// A null client_ is the mark of a closed connection that Register and StartHeartbeat test. The
// command thread is left alone, so commands already queued still run. There is no lock here, so it
// must not run while another thread is inside either call.
void GRPCClient::Close() {
  client_.reset();
  conn_.reset();
}

std::expected<void, std::string> GRPCClient::Register(const std::string& hostname,
                                                      const std::string& address,
                                                      const std::string& psk,
                                                      const std::string& version) {
  if (!client_) return std::unexpected(std::string("registration RPC failed: connection closed"));
  // The deadline covers the figures too.
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + kRegisterDeadline);
  const models::SystemMetrics snap =
      options_.metrics ? options_.metrics() : models::SystemMetrics{};

  pb::RegisterRequest req;
  req.set_hostname(hostname);
  req.set_address(address);
  req.set_psk(psk);
  req.set_version(version);
  pb::SystemInfo* info = req.mutable_system_info();
  info->set_os(BuildOS());
  info->set_arch(BuildArch());
  info->set_cpu_cores(options_.cpu_cores);
  info->set_total_memory_bytes(GiBToBytes(Entry(snap.Memory, "total")));
  info->set_total_disk_bytes(GiBToBytes(Entry(snap.DiskSpace, "total")));

  pb::RegisterResponse resp;
  const grpc::Status status = client_->RegisterWorker(&ctx, req, &resp);
  if (!status.ok()) return std::unexpected("registration RPC failed: " + StatusText(status));
  // A refusal arrives as a successful call with accepted unset, so it needs its own test after the
  // status. node_id_ is set only past this point and keeps its former value on either failure.
  if (!resp.accepted()) return std::unexpected("registration rejected: " + resp.message());
  node_id_ = resp.node_id();
  Default().Info("cluster client registered", {{"node_id", node_id_}});
  return {};
}

std::expected<void, std::string> GRPCClient::StartHeartbeat(std::stop_token stop) {
  if (!client_) {
    return std::unexpected(std::string("failed to open heartbeat stream: connection closed"));
  }
  grpc::ClientContext ctx;
  // Declared after ctx and so destroyed before it; the destructor waits for a callback running on
  // another thread, so TryCancel never touches a dead context. If the stop was requested earlier,
  // the callback runs right here.
  std::stop_callback cancel(stop, [&ctx] { ctx.TryCancel(); });
  auto stream = client_->Heartbeat(&ctx);
  if (!stream) return std::unexpected(std::string("failed to open heartbeat stream"));

  services::Ticker ticker(options_.heartbeat_period);
  while (ticker.Wait(stop)) {
    const models::SystemMetrics snap =
        options_.metrics ? options_.metrics() : models::SystemMetrics{};
    pb::HeartbeatPing ping;
    // The id comes from Register, which must have succeeded first; otherwise the ping carries an
    // empty id.
    ping.set_node_id(node_id_);
    ping.set_timestamp(std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count());
    pb::WorkerMetrics* m = ping.mutable_metrics();
    m->set_cpu_usage(snap.CPUUsage);
    m->set_memory_used_gb(Entry(snap.Memory, "used"));
    m->set_memory_total_gb(Entry(snap.Memory, "total"));
    m->set_disk_used_gb(Entry(snap.DiskSpace, "used"));
    m->set_disk_total_gb(Entry(snap.DiskSpace, "total"));
    m->set_network_rx_speed(NetText(snap, "down"));
    m->set_network_tx_speed(NetText(snap, "up"));
    m->set_uptime(snap.Uptime);
    if (snap.LoadAverage) {
      for (double v : *snap.LoadAverage) m->add_load_average(v);
    }

    if (!stream->Write(ping)) {
      // Cancelling the call makes Write and Read fail as a broken stream does, so the token is
      // asked first: a requested stop leaves the loop as success, anything else returns the
      // stream's final status as an error.
      if (stop.stop_requested()) break;
      const std::string err = StatusText(stream->Finish());
      Default().Info("Cluster client: heartbeat send failed", {{"error", err}});
      return std::unexpected(err);
    }
    pb::HeartbeatPong pong;
    if (!stream->Read(&pong)) {
      if (stop.stop_requested()) break;
      const grpc::Status status = stream->Finish();
      // A master that ends the stream with an OK status still ends the heartbeat, so this is
      // returned as the error "EOF" and not as success.
      const std::string err = status.ok() ? std::string("EOF") : StatusText(status);
      Default().Info("Cluster client: heartbeat recv failed", {{"error", err}});
      return std::unexpected(err);
    }
    if (pong.has_command()) {
      PendingCommand cmd;
      cmd.ID = pong.command().id();
      cmd.Type = pong.command().type();
      for (const auto& [k, v] : pong.command().params()) cmd.Params[k] = v;
      Default().Info("cluster client received command",
                     {{"command_id", cmd.ID}, {"type", cmd.Type}});
      QueueCommand(std::move(cmd));
    }
  }
  stream->WritesDone();
  return {};
}

// Only the heartbeat loop calls this. The test and start of cmd_thread_ are outside the lock and
// rely on there being one calling thread; two callers at once could both try to start it.
void GRPCClient::QueueCommand(PendingCommand command) {
  {
    std::lock_guard lock(cmd_mu_);
    cmd_queue_.push_back(std::move(command));
  }
  if (!cmd_thread_.joinable()) {
    cmd_thread_ = std::jthread([this](std::stop_token stop) { RunCommands(stop); });
  }
  // A notification sent before the new thread waits is not lost, because the thread tests the
  // queue before it sleeps.
  cmd_cv_.notify_one();
}

void GRPCClient::RunCommands(std::stop_token stop) {
  while (true) {
    PendingCommand cmd;
    {
      std::unique_lock lock(cmd_mu_);
      // The wait returns the predicate's value once a stop is requested, so it gives false only
      // when the queue is empty as well. With two commands waiting at the stop, both still run
      // before the thread returns.
      if (!cmd_cv_.wait(lock, stop, [this] { return !cmd_queue_.empty(); })) return;
      cmd = std::move(cmd_queue_.front());
      cmd_queue_.pop_front();
    }
    // The command runs after the lock is released, so a slow one does not hold up QueueCommand and
    // with it the heartbeat. An exception leaving the thread function would terminate the process;
    // it is logged instead and the loop goes on with the next command.
    try {
      if (options_.run_command) {
        options_.run_command(cmd);
      } else {
        executeCommand(cmd);
      }
    } catch (...) {
      Default().Error(
          "cluster command failed",
          {{"command_id", cmd.ID}, {"error", base::DescribeException(std::current_exception())}});
    }
  }
}

}  // namespace qv::cluster
