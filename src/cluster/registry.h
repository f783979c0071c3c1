// The master's node registry: the known worker nodes with one bounded command queue each,
// mirrored in the cluster_nodes table. It exists in every cluster role (on a standalone or
// worker instance it only holds what the table held at start), owned by the App and handed to
// the gRPC server and the cluster endpoints.
//
//   ClusterManager registry({.db = &db, .hash_key = HashKey});
//   registry.Init();                                      // loads the table, logs
//   auto node = registry.EnrollWorker("node-a", "a", "a:8080", key, "1.0", info, pem);
//   registry.SendCommand("node-a", {"c1", "restart_service", {{"service", "nginx"}}});
//
// Design note. One read-write lock guards both tables and every node record; it is never held
// together with another lock of the program except the database's own (statements run under
// it, as the table must follow memory in the same order). Registration, heartbeats, removal
// and the offline pass take it for writing; every read and the queue operations take it for
// reading, and each queue guards its own deque, so a put and a take on one queue never race
// and a removal never takes a queue away in the middle of a put. Readers get copies of node
// records; the shared metrics, services and host facts inside them are never changed in
// place. The offline pass runs on the monitor's thread (offline_monitor.h), the other calls on
// gRPC and HTTP threads.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "cluster/node.h"
#include "db/database.h"

namespace qv::cluster {

// kCommandQueueCapacity is how many commands may wait for one node.
inline constexpr size_t kCommandQueueCapacity = 16;
// kOfflineAfter is the silence after which the monitor turns a node offline.
inline constexpr std::chrono::milliseconds kOfflineAfter = std::chrono::seconds(30);

// KeyHasher turns a pre-shared key into its bcrypt hash (cost 10), or gives the hashing
// facility's error text (for a key over 72 bytes, its over-long-input text).
using KeyHasher = std::function<std::expected<std::string, std::string>(std::string_view)>;

struct ClusterManagerOptions {
  db::Database* db = nullptr;          // the cluster_nodes table; required
  const base::Clock* clock = nullptr;  // null: the system clock
  KeyHasher hash_key;                  // required by EnrollWorker
  std::chrono::milliseconds offline_after = kOfflineAfter;
};

class ClusterManager {
 public:
  explicit ClusterManager(ClusterManagerOptions options);
  ClusterManager(const ClusterManager&) = delete;
  ClusterManager& operator=(const ClusterManager&) = delete;

  // Init fills the registry from the table (loadFromDB) and logs "Cluster manager initialized".
  // Call once, before the registry is handed out. The offline monitor is started apart by the
  // owner (offline_monitor.h).
  void Init();

  // GenerateEnrollmentToken returns 32 random bytes as 64 lower-case hexadecimal characters,
  // or the random source's error. Neither stored nor logged.
  [[nodiscard]] static std::expected<std::string, std::string> GenerateEnrollmentToken();

  // ValidatePSK tells whether `expected` is not empty and `presented` equals it byte for byte;
  // the time taken does not depend on where the texts differ.
  static bool ValidatePSK(std::string_view presented, std::string_view expected);

  // EnrollWorker records a registration: hashes the key, writes the row (status online, both
  // times now), then replaces any node of that id in memory together with its command queue
  // (waiting commands are dropped). `client_cert` is the registering connection's PEM
  // certificate. On a hashing or database error nothing in memory changes and the error's
  // text is returned. Logs "cluster worker enrolled".
  [[nodiscard]] std::expected<WorkerNode, std::string> EnrollWorker(
      const std::string& id, const std::string& hostname, const std::string& address,
      std::string_view psk, const std::string& version, std::optional<WorkerSystemInfo> system_info,
      const std::string& client_cert);

  // UpdateHeartbeat records a heartbeat of node `id` shown on a connection with `client_cert`:
  // status online, last heartbeat now, the given metrics (null: none) and services, then the
  // row (its error ignored). Returns false and changes nothing when no node has the id or when
  // the node was registered with another certificate.
  bool UpdateHeartbeat(const std::string& id, const std::string& client_cert,
                       std::shared_ptr<const WorkerMetrics> metrics,
                       std::vector<WorkerService> services);

  // RemoveWorker forgets node `id` and its queue, then deletes its row; the database error's
  // text is returned after memory has changed. An unknown id still runs the delete. Logs
  // "cluster worker removed".
  [[nodiscard]] std::expected<void, std::string> RemoveWorker(const std::string& id);

  // GetNodes returns a copy of every node, in no fixed order; empty when there are none.
  std::vector<WorkerNode> GetNodes() const;

  // GetNode returns a copy of node `id`, or nullopt.
  std::optional<WorkerNode> GetNode(const std::string& id) const;

  // SendCommand queues `command` for node `id` without waiting: false when no node has the id
  // or its queue already holds kCommandQueueCapacity commands.
  bool SendCommand(const std::string& id, PendingCommand command);

  // GetPendingCommand takes the oldest command waiting for node `id`, asked on a connection
  // with `client_cert`; nullopt when none waits, the id is unknown or the node was registered
  // with another certificate.
  std::optional<PendingCommand> GetPendingCommand(const std::string& id,
                                                  const std::string& client_cert);

  // GetClusterStatus returns the summary: total_nodes, online, offline (integers) and
  // total_cpu_avg, total_mem_used, total_mem_total, total_disk_used, total_disk_total (the
  // online nodes' figures; the CPU sum divided by the online count, or by 1 when none).
  // Keys ascend.
  nlohmann::json GetClusterStatus() const;

  // MarkSilentOffline is one pass of the offline monitor: every online node whose last
  // heartbeat lies more than the offline period in the past turns offline, is logged (WARN
  // "cluster worker went offline") and has its row updated (error ignored). Returns how many
  // turned offline.
  int MarkSilentOffline();

 private:
  // CommandQueue is one node's bounded first-in-first-out queue; puts and takes never wait.
  struct CommandQueue {
    std::mutex mu;
    std::deque<PendingCommand> items;
  };

  void loadFromDB();
  base::ZonedTime NowZoned() const;
  bool CertMatches(const WorkerNode& node, const std::string& client_cert) const;

  db::Database& db_;
  const base::Clock& clock_;
  KeyHasher hash_key_;
  std::chrono::milliseconds offline_after_;

  mutable std::shared_mutex mu_;
  std::map<std::string, WorkerNode> workers_;
  std::map<std::string, std::shared_ptr<CommandQueue>> commands_;
};

}  // namespace qv::cluster
