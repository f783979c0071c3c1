// The worker's side of the cluster: a mutual-TLS connection to the master, one registration,
// then the heartbeat stream that reports the host's figures and brings back commands.
//
//   auto client = GRPCClient::NewGRPCClient("master.example:50051", options);
//   if (!client) log; else if (auto ok = (*client)->Register(host, addr, psk, version); !ok) ...
//   auto ended = (*client)->StartHeartbeat(stop_token);     // until stopped or the stream fails
//   (*client)->Close();
//
// Design note. The heartbeat loop runs on the caller's thread, in lock step: one ping per tick
// (first one period after the stream opens), then its pong; a stop request cancels the call, so
// a loop blocked on a master that does not answer wakes too. A pong's command goes to the
// client's one command thread, which runs commands one after the other in arrival order and
// never makes the loop wait; the thread starts with the first command and is stopped and
// joined by the destructor. Nothing retries: a failed registration or stream ends the role.
#pragma once

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "cluster/node.h"
#include "models/system_metrics.h"
#include "proto/cluster.grpc.pb.h"

namespace qv::cluster {

// kHeartbeatPeriod is the production heartbeat period.
inline constexpr std::chrono::milliseconds kHeartbeatPeriod = std::chrono::seconds(10);
// kRegisterDeadline bounds the whole registration, figures included.
inline constexpr std::chrono::seconds kRegisterDeadline{10};

struct GRPCClientOptions {
  std::string ca_cert;      // CLUSTER_CA_CERT
  std::string client_cert;  // CLUSTER_CLIENT_CERT
  std::string client_key;   // CLUSTER_CLIENT_KEY
  std::chrono::milliseconds heartbeat_period = kHeartbeatPeriod;
  // metrics takes one host snapshot (the server's shared collector); required.
  std::function<models::SystemMetrics()> metrics;
  // run_command carries out one command on the command thread; empty: executeCommand.
  std::function<void(const PendingCommand&)> run_command;
  int32_t cpu_cores = 0;  // logical CPUs seen at start
};

// loadClientTLS reads the key pair and the CA file into channel credentials that trust that CA
// alone; the master's certificate must be valid for the host part of the address.
[[nodiscard]] std::expected<std::shared_ptr<grpc::ChannelCredentials>, std::string> loadClientTLS(
    const std::string& ca_path, const std::string& cert_path, const std::string& key_path);

// BuildOS and BuildArch name the platform this program was built for, lower case, as the
// build tools write them ("linux"; "amd64", "arm64", ...).
std::string BuildOS();
std::string BuildArch();

class GRPCClient {
 public:
  // NewGRPCClient checks the three TLS settings, loads them (logging "Cluster client: mTLS
  // enabled") and makes the channel; it does not connect yet, the first call does.
  [[nodiscard]] static std::expected<std::unique_ptr<GRPCClient>, std::string> NewGRPCClient(
      const std::string& master_addr, GRPCClientOptions options);

  ~GRPCClient();
  GRPCClient(const GRPCClient&) = delete;
  GRPCClient& operator=(const GRPCClient&) = delete;

  // Register sends the registration under a 10 s deadline and keeps the node id on acceptance
  // ("registration RPC failed: ..." or "registration rejected: MESSAGE" otherwise).
  [[nodiscard]] std::expected<void, std::string> Register(const std::string& hostname,
                                                          const std::string& address,
                                                          const std::string& psk,
                                                          const std::string& version);

  // StartHeartbeat runs the heartbeat loop until `stop` is requested (success) or the stream
  // fails (its error).
  [[nodiscard]] std::expected<void, std::string> StartHeartbeat(std::stop_token stop);

  // Close drops the connection; later calls fail.
  void Close();

  const std::string& NodeID() const { return node_id_; }

 private:
  GRPCClient(std::shared_ptr<grpc::Channel> channel, GRPCClientOptions options);
  void QueueCommand(PendingCommand command);
  void RunCommands(std::stop_token stop);

  GRPCClientOptions options_;
  std::shared_ptr<grpc::Channel> conn_;
  std::unique_ptr<::cluster::ClusterService::Stub> client_;
  std::string node_id_;

  std::mutex cmd_mu_;
  std::condition_variable_any cmd_cv_;
  std::deque<PendingCommand> cmd_queue_;
  std::jthread cmd_thread_;  // started with the first command
};

}  // namespace qv::cluster
