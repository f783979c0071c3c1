// The master's cluster service: registration, heartbeats, metrics queries and command queueing.
#include "cluster/grpc_server.h"

#include <utility>

#include "cluster/tls_files.h"
#include "logging/logger.h"

namespace qv::cluster {
namespace {

using logging::Default;

// Counted in bytes of the presented key, so a key with multi-byte UTF-8 characters reaches the
// limit with fewer than 32 characters.
constexpr size_t kMinPSKBytes = 32;

// Leaves node_id empty, since no node was enrolled. Being refused is an ordinary answer here, not
// an RPC error.
pb::RegisterResponse Refuse(std::string message) {
  pb::RegisterResponse r;
  r.set_accepted(false);
  r.set_message(std::move(message));
  return r;
}

// PeerCert is the PEM certificate the caller showed in the handshake; "" when none (which the
// credentials never let through).
std::string PeerCert(const grpc::ServerContext* ctx) {
  // Without an auth context, or without the property below, the result is "", which CertMatches
  // never accepts as a node's certificate.
  auto auth = ctx->auth_context();
  if (!auth) return "";
  auto values = auth->FindPropertyValues("x509_pem_cert");
  if (values.empty()) return "";
  // gRPC hands out string_ref views into the auth context, so the bytes are copied into a string
  // that may outlive it; Heartbeat keeps that copy for its whole stream.
  return std::string(values.front().data(), values.front().size());
}

}  // namespace

// The checks run from cheapest to dearest: presence, length, key comparison, then enrolment, which
// hashes the key and writes the table. A refused request therefore never reaches the registry's
// state.
pb::RegisterResponse HandleRegister(ClusterManager& registry, const pb::RegisterRequest& req,
                                    const std::string& master_psk, const std::string& peer_cert) {
  if (req.hostname().empty() || req.address().empty() || req.psk().empty()) {
    return Refuse("hostname, address, and psk are required");
  }
  if (req.psk().size() < kMinPSKBytes) {
    return Refuse("psk must be at least 32 characters for adequate security");
  }
  // An empty master key makes ValidatePSK return false, so a master without a key refuses every
  // worker instead of letting all of them in.
  if (!ClusterManager::ValidatePSK(req.psk(), master_psk)) {
    return Refuse("pre-shared key not accepted");
  }
  // Stays nullopt when the worker sent no host facts, which keeps "not told" apart from facts that
  // are all zero.
  std::optional<WorkerSystemInfo> info;
  if (req.has_system_info()) info = SystemInfoFromWire(req.system_info());
  // The id follows from the hostname alone: "web1" becomes "node-web1". A worker that registers
  // again under the same hostname gets the same id, and EnrollWorker then replaces its record and
  // its command queue.
  const std::string id = "node-" + req.hostname();
  auto node = registry.EnrollWorker(id, req.hostname(), req.address(), req.psk(), req.version(),
                                    std::move(info), peer_cert);
  if (!node) {
    Default().Error("cluster enrollment failed",
                    {{"hostname", req.hostname()}, {"error", node.error()}});
    return Refuse("enrollment failed: " + node.error());
  }
  pb::RegisterResponse r;
  r.set_node_id(id);
  r.set_accepted(true);
  r.set_message("welcome to the cluster");
  return r;
}

// The heartbeat is recorded before the command is fetched. Both registry calls check the
// certificate on their own, so a ping from an unknown node, or over another certificate, changes
// nothing and receives no command.
pb::HeartbeatPong HandlePing(ClusterManager& registry, const pb::HeartbeatPing& ping,
                             const std::string& peer_cert) {
  // Stays null when the ping has no metrics; UpdateHeartbeat stores the null too, so older figures
  // don't linger beside a newer heartbeat time.
  std::shared_ptr<const WorkerMetrics> metrics;
  if (ping.has_metrics())
    metrics = std::make_shared<const WorkerMetrics>(MetricsFromWire(ping.metrics()));
  registry.UpdateHeartbeat(ping.node_id(), peer_cert, std::move(metrics),
                           ServicesFromWire(ping.services()));
  pb::HeartbeatPong pong;
  pong.set_timestamp(ping.timestamp());
  pong.set_acknowledged(true);
  // Fetching takes the command out of the queue, and each ping fetches at most one: three queued
  // commands need three heartbeats.
  if (auto cmd = registry.GetPendingCommand(ping.node_id(), peer_cert)) {
    CommandToWire(*cmd, pong.mutable_command());
  }
  return pong;
}

pb::MetricsResponse HandleGetMetrics(const ClusterManager& registry,
                                     const pb::MetricsRequest& req) {
  pb::MetricsResponse r;
  r.set_node_id(req.node_id());
  // GetNode returns a copy whose metrics and services pointers are shared with the registry.
  // Heartbeats swap those pointers and never edit the objects, so they can be read here without
  // the registry's lock.
  auto node = registry.GetNode(req.node_id());
  if (!node) return r;
  if (node->Metrics) MetricsToWire(*node->Metrics, r.mutable_metrics());
  if (node->Services) ServicesToWire(*node->Services, r.mutable_services());
  return r;
}

// Success means only that the command entered the queue; the worker gets it in the pong of a later
// heartbeat, and no result of running it comes back through this answer.
pb::CommandResponse HandleExecuteCommand(ClusterManager& registry, const pb::CommandRequest& req) {
  pb::CommandResponse r;
  r.set_command_id(req.command_id());
  const bool queued = registry.SendCommand(req.node_id(), CommandFromWire(req));
  r.set_success(queued);
  if (queued) {
    r.set_output("command queued for delivery");
  } else {
    // SendCommand returns a plain false for both an unknown node and a full queue, hence one
    // message for the two.
    r.set_error("worker not found or command queue full");
  }
  return r;
}

std::expected<std::shared_ptr<grpc::ServerCredentials>, std::string> loadServerTLS(
    const std::string& ca_path, const std::string& cert_path, const std::string& key_path) {
  auto pair = LoadKeyPair(cert_path, key_path);
  if (!pair) return std::unexpected("load server key pair: " + pair.error());
  auto ca = LoadCAFile(ca_path);
  if (!ca) {
    // Only a file that could not be read gets the "read CA cert" prefix; other CA errors pass on
    // their own message unchanged.
    if (ca.error().unreadable) return std::unexpected("read CA cert: " + ca.error().message);
    return std::unexpected(ca.error().message);
  }
  grpc::SslServerCredentialsOptions opts(
      GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
  opts.pem_root_certs = std::move(*ca);
  opts.pem_key_cert_pairs.push_back({std::move(pair->key_pem), std::move(pair->cert_pem)});
  return grpc::SslServerCredentials(opts);
}

std::expected<std::unique_ptr<GRPCServer>, std::string> NewGRPCServer(ClusterManager& registry,
                                                                      GRPCServerSettings settings) {
  if (settings.ca_cert.empty() || settings.server_cert.empty() || settings.server_key.empty()) {
    return std::unexpected(std::string(
        "CLUSTER_CA_CERT, CLUSTER_SERVER_CERT, and CLUSTER_SERVER_KEY must be set to enable "
        "secure cluster mTLS"));
  }
  // The paths are used here before settings is moved into the server below; swapping the two steps
  // would pass emptied strings.
  auto creds = loadServerTLS(settings.ca_cert, settings.server_cert, settings.server_key);
  if (!creds) return std::unexpected("failed to load TLS config: " + creds.error());
  Default().Info("Cluster gRPC: stricter mTLS enforced");
  return std::make_unique<GRPCServer>(registry, std::move(settings), std::move(*creds));
}

GRPCServer::GRPCServer(ClusterManager& registry, GRPCServerSettings settings,
                       std::shared_ptr<grpc::ServerCredentials> creds)
    : registry_(registry), settings_(std::move(settings)), creds_(std::move(creds)) {}

// Building the server happens under mu_, waiting happens outside it. Stop needs the same mutex, so
// holding it during Wait would keep Stop from ever reaching Shutdown.
std::expected<void, std::string> GRPCServer::Start() {
  const std::string& host = settings_.host;
  const std::string& port = settings_.port;
  grpc::Server* server = nullptr;
  {
    std::lock_guard lock(mu_);
    // A Stop that came first wins: Start returns success at once and never opens the port.
    if (stopped_) return {};
    grpc::ServerBuilder builder;
    // gRPC writes the bound port here and leaves 0 when binding failed, so both the pointer and
    // this value are checked after BuildAndStart.
    int selected = 0;
    builder.AddListeningPort(host + ":" + port, creds_, &selected);
    builder.RegisterService(this);
    server_ = builder.BuildAndStart();
    if (!server_ || selected == 0) {
      server_.reset();
      return std::unexpected("failed to listen on gRPC interface " + host + ":" + port +
                             ": the address could not be bound");
    }
    // The raw pointer stays valid during Wait because Stop shuts the server down but leaves
    // server_ in place.
    server = server_.get();
  }
  Default().Info("cluster gRPC server listening", {{"host", host}, {"port", port}});
  server->Wait();
  return {};
}

void GRPCServer::Stop() {
  std::lock_guard lock(mu_);
  // Set even when no server exists yet, so that a Start still to come sees it.
  stopped_ = true;
  if (server_) server_->Shutdown();
}

grpc::Status GRPCServer::RegisterWorker(grpc::ServerContext* ctx, const pb::RegisterRequest* req,
                                        pb::RegisterResponse* resp) {
  // Asked for at each registration, so a changed key counts from the next request on without a
  // restart. With no psk function set the key is "", which refuses everyone.
  const std::string psk = settings_.psk ? settings_.psk() : std::string();
  *resp = HandleRegister(registry_, *req, psk, PeerCert(ctx));
  return grpc::Status::OK;
}

// Runs in lockstep, one pong written for each ping read, until either side of the exchange fails.
grpc::Status GRPCServer::Heartbeat(
    grpc::ServerContext* ctx,
    grpc::ServerReaderWriter<pb::HeartbeatPong, pb::HeartbeatPing>* stream) {
  // Read once, because the certificate belongs to the connection and cannot differ between pings
  // of one stream.
  const std::string cert = PeerCert(ctx);
  pb::HeartbeatPing ping;
  while (true) {
    // Read returns false both when the client has finished sending and when the call was
    // cancelled; IsCancelled tells them apart and picks the final status.
    if (!stream->Read(&ping)) {
      const char* why = ctx->IsCancelled() ? "stream cancelled" : "EOF";
      Default().Error("cluster heartbeat stream closed", {{"error", why}});
      return ctx->IsCancelled() ? grpc::Status::CANCELLED : grpc::Status::OK;
    }
    const pb::HeartbeatPong pong = HandlePing(registry_, ping, cert);
    if (!stream->Write(pong)) {
      return grpc::Status(grpc::StatusCode::UNAVAILABLE, "heartbeat send failed");
    }
  }
}

grpc::Status GRPCServer::GetMetrics(grpc::ServerContext*, const pb::MetricsRequest* req,
                                    pb::MetricsResponse* resp) {
  *resp = HandleGetMetrics(registry_, *req);
  return grpc::Status::OK;
}

grpc::Status GRPCServer::ExecuteCommand(grpc::ServerContext*, const pb::CommandRequest* req,
                                        pb::CommandResponse* resp) {
  *resp = HandleExecuteCommand(registry_, *req);
  return grpc::Status::OK;
}

}  // namespace qv::cluster
