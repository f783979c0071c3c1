// The master's gRPC server: the cluster service over mutual TLS on top of the node registry.
//
//   auto server = NewGRPCServer(registry, settings);   // TLS files read and checked here
//   if (!server) log the error;                        // the master runs on without it
//   auto ok = (*server)->Start();                      // listens, serves until Stop
//
// Design note. Only clients with a certificate from the cluster CA complete the handshake;
// the server's credentials require and verify one (the CA file is the only trust root) and
// never fall back to an insecure port. gRPC runs each unary call and each heartbeat stream on
// a thread of its own pool; the methods keep no state between calls, the registry is the only
// shared state. The handlers' decisions live in the Handle* functions, which see only the
// registry, the request and the caller's certificate, so they are tested without a network.
// Start blocks in the calling thread (the App's master thread) until Stop, which another
// thread may call at any time.
#pragma once

#include <grpcpp/grpcpp.h>

#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "cluster/registry.h"
#include "cluster/wire.h"
#include "proto/cluster.grpc.pb.h"

namespace qv::cluster {

// GRPCServerSettings are the master's cluster settings; the App fills them from config.
struct GRPCServerSettings {
  std::string ca_cert;      // CLUSTER_CA_CERT
  std::string server_cert;  // CLUSTER_SERVER_CERT
  std::string server_key;   // CLUSTER_SERVER_KEY
  std::string host = "127.0.0.1";
  std::string port = "50051";
  // psk gives the cluster key at each registration ("" refuses every registration).
  std::function<std::string()> psk;
};

// HandleRegister decides a registration presented on a connection with `peer_cert`, against
// the master key `master_psk`. Refusals are answers with accepted false and the reason.
pb::RegisterResponse HandleRegister(ClusterManager& registry, const pb::RegisterRequest& req,
                                    const std::string& master_psk, const std::string& peer_cert);

// HandlePing records one heartbeat and builds its pong: the ping's timestamp, acknowledged,
// and at most one waiting command of that node (only for the certificate that registered it).
pb::HeartbeatPong HandlePing(ClusterManager& registry, const pb::HeartbeatPing& ping,
                             const std::string& peer_cert);

// HandleGetMetrics answers a node's last figures and services; only the id when it has none
// or is unknown.
pb::MetricsResponse HandleGetMetrics(const ClusterManager& registry, const pb::MetricsRequest& req);

// HandleExecuteCommand queues a command for its node and says whether it was queued.
pb::CommandResponse HandleExecuteCommand(ClusterManager& registry, const pb::CommandRequest& req);

// loadServerTLS reads the key pair and the CA file into server credentials that require and
// verify a client certificate against that CA alone.
[[nodiscard]] std::expected<std::shared_ptr<grpc::ServerCredentials>, std::string> loadServerTLS(
    const std::string& ca_path, const std::string& cert_path, const std::string& key_path);

class GRPCServer final : public pb::ClusterService::Service {
 public:
  GRPCServer(ClusterManager& registry, GRPCServerSettings settings,
             std::shared_ptr<grpc::ServerCredentials> creds);

  // Start listens on host:port and serves until Stop; fails with the listen message when the
  // port cannot be bound.
  [[nodiscard]] std::expected<void, std::string> Start();

  // Stop ends serving: no new calls, running calls may finish. Safe from any thread, before or
  // during Start.
  void Stop();

  grpc::Status RegisterWorker(grpc::ServerContext* ctx, const pb::RegisterRequest* req,
                              pb::RegisterResponse* resp) override;
  grpc::Status Heartbeat(
      grpc::ServerContext* ctx,
      grpc::ServerReaderWriter<pb::HeartbeatPong, pb::HeartbeatPing>* stream) override;
  grpc::Status GetMetrics(grpc::ServerContext* ctx, const pb::MetricsRequest* req,
                          pb::MetricsResponse* resp) override;
  grpc::Status ExecuteCommand(grpc::ServerContext* ctx, const pb::CommandRequest* req,
                              pb::CommandResponse* resp) override;

 private:
  ClusterManager& registry_;
  GRPCServerSettings settings_;
  std::shared_ptr<grpc::ServerCredentials> creds_;
  std::mutex mu_;
  bool stopped_ = false;
  std::unique_ptr<grpc::Server> server_;
};

// NewGRPCServer checks that the three TLS settings are set, builds the credentials (logging
// "Cluster gRPC: stricter mTLS enforced") and the server. Errors carry the messages of the
// master task's ERROR line.
[[nodiscard]] std::expected<std::unique_ptr<GRPCServer>, std::string> NewGRPCServer(
    ClusterManager& registry, GRPCServerSettings settings);

}  // namespace qv::cluster
