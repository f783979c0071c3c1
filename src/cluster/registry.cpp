// The node registry: enrolment, heartbeats, removal, command queues, the summary and the
// offline pass, with the table kept in step.
#include "cluster/registry.h"

#include <openssl/crypto.h>
#include <time.h>

#include <utility>

#include "base/random.h"
#include "db/cluster_nodes.h"
#include "logging/logger.h"

namespace qv::cluster {
namespace {

using logging::Default;

// ParseStoredTime reads a stored time; text that is not RFC 3339 gives the zero time.
NodeTime ParseStoredTime(const std::string& text) {
  auto z = base::ParseRFC3339(text);
  if (!z) return std::nullopt;
  return *z;
}

// StoredTime writes a moment the way the table keeps it: whole seconds, local offset.
std::string StoredTime(const base::ZonedTime& t) { return base::FormatRFC3339Local(t.time); }

}  // namespace

// options.db is dereferenced here and must not be null; a null clock falls back to the system
// clock.
ClusterManager::ClusterManager(ClusterManagerOptions options)
    : db_(*options.db),
      clock_(options.clock ? *options.clock : base::SystemClock::Instance()),
      hash_key_(std::move(options.hash_key)),
      offline_after_(options.offline_after) {}

void ClusterManager::Init() {
  loadFromDB();
  Default().Info("Cluster manager initialized");
}

// A failed load is logged and leaves the registry empty, so the master still starts and workers
// can register anew.
void ClusterManager::loadFromDB() {
  db::ClusterNodeStore store(db_);
  auto load = store.LoadAll();
  if (!load) {
    Default().Info("Cluster: could not load nodes from DB", {{"error", load.error().message}});
    return;
  }
  // Taken only after LoadAll, so readers aren't held up by the table read.
  std::unique_lock lock(mu_);
  for (const std::string& why : load->skipped) {
    Default().Info("Cluster: error scanning node row", {{"error", why}});
  }
  for (const db::ClusterNodeRow& row : load->rows) {
    // Version, Metrics, SystemInfo and ClientCert stay empty. With an empty ClientCert,
    // CertMatches refuses heartbeats until the worker registers again.
    WorkerNode node;
    node.ID = row.id;
    node.Hostname = row.hostname;
    node.Address = row.address;
    node.Role = row.role;
    node.Status = "offline";  // whatever the row says: nothing has been heard since the start
    node.LastHeartbeat = ParseStoredTime(row.last_heartbeat);
    node.EnrolledAt = ParseStoredTime(row.enrolled_at);
    workers_[row.id] = std::move(node);
    // Every node gets a queue along with its record. SendCommand looks only in commands_, so a
    // node without an entry there could not be sent anything.
    commands_[row.id] = std::make_shared<CommandQueue>();
  }
  Default().Info("cluster nodes loaded", {{"count", static_cast<int64_t>(workers_.size())}});
}

base::ZonedTime ClusterManager::NowZoned() const {
  const auto now = clock_.Now();
  const time_t secs = std::chrono::system_clock::to_time_t(now);
  struct tm tm {};
  // localtime_r fills the caller's own struct, unlike localtime with its shared buffer, which
  // matters because several threads come through here.
  localtime_r(&secs, &tm);
  base::ZonedTime z;
  z.time = now;
  // tm_gmtoff is in seconds east of UTC: a zone two hours ahead gives 7200 and utc false. The
  // moment itself keeps its fraction of a second.
  z.offset_seconds = static_cast<int>(tm.tm_gmtoff);
  z.utc = tm.tm_gmtoff == 0;
  return z;
}

std::expected<std::string, std::string> ClusterManager::GenerateEnrollmentToken() {
  return base::RandomHex(32);
}

bool ClusterManager::ValidatePSK(std::string_view presented, std::string_view expected) {
  // Without the empty check, two empty keys would compare as equal. The lengths must match before
  // the comparison, which reads expected.size() bytes from both.
  if (expected.empty() || presented.size() != expected.size()) return false;
  // CRYPTO_memcmp takes the same time wherever the first difference lies, so timing doesn't tell
  // how much of a key was right.
  return CRYPTO_memcmp(presented.data(), expected.data(), expected.size()) == 0;
}

bool ClusterManager::CertMatches(const WorkerNode& node, const std::string& client_cert) const {
  // A loaded node has an empty certificate, and a caller without one presents "" as well; the
  // empty check keeps those two from matching.
  return !node.ClientCert.empty() && node.ClientCert == client_cert;
}

// Hashes the key, writes the row, then changes memory. A failure in the first two steps returns an
// error and leaves any earlier registration of this id in memory as it was.
std::expected<WorkerNode, std::string> ClusterManager::EnrollWorker(
    const std::string& id, const std::string& hostname, const std::string& address,
    std::string_view psk, const std::string& version, std::optional<WorkerSystemInfo> system_info,
    const std::string& client_cert) {
  if (!hash_key_) return std::unexpected(std::string("no key hasher configured"));
  auto hash = hash_key_(psk);
  if (!hash) return std::unexpected(hash.error());

  const base::ZonedTime now = NowZoned();
  WorkerNode node;
  node.ID = id;
  node.Hostname = hostname;
  node.Address = address;
  node.Role = "worker";
  node.Status = "online";
  node.Version = version;
  node.LastHeartbeat = now;
  node.EnrolledAt = now;
  if (system_info) node.SystemInfo = std::make_shared<const WorkerSystemInfo>(*system_info);
  node.ClientCert = client_cert;

  // The row first: memory changes only once the table holds the registration.
  db::ClusterNodeStore store(db_);
  // One text serves both columns, so a fresh row has last_heartbeat equal to enrolled_at, as in
  // the record above.
  const std::string when = StoredTime(now);
  if (auto ok = store.Upsert({.id = id,
                              .hostname = hostname,
                              .address = address,
                              .psk_hash = *hash,
                              .role = "worker",
                              .status = "online",
                              .last_heartbeat = when,
                              .enrolled_at = when});
      !ok) {
    return std::unexpected(ok.error().message);
  }
  {
    // Locked only for the two assignments, keeping hashing and the table write outside. The record
    // and its queue change together, so no reader sees one without the other; commands left from
    // an earlier registration go with the old queue.
    std::unique_lock lock(mu_);
    workers_[id] = node;
    commands_[id] = std::make_shared<CommandQueue>();
  }
  Default().Info("cluster worker enrolled",
                 {{"id", id}, {"hostname", hostname}, {"address", address}});
  return node;
}

// Returns false and changes nothing for an unknown id or a different certificate. Otherwise the
// node is online again, even after MarkSilentOffline had turned it offline.
bool ClusterManager::UpdateHeartbeat(const std::string& id, const std::string& client_cert,
                                     std::shared_ptr<const WorkerMetrics> metrics,
                                     std::vector<WorkerService> services) {
  std::unique_lock lock(mu_);
  auto it = workers_.find(id);
  if (it == workers_.end() || !CertMatches(it->second, client_cert)) return false;
  const base::ZonedTime now = NowZoned();
  WorkerNode& node = it->second;
  node.Status = "online";
  node.LastHeartbeat = now;
  // The pointers are replaced, not the objects behind them, so copies given out earlier by GetNode
  // or GetNodes keep a consistent older set of figures.
  node.Metrics = std::move(metrics);
  node.Services = std::make_shared<const std::vector<WorkerService>>(std::move(services));
  db::ClusterNodeStore store(db_);
  (void)store.MarkOnline(id, StoredTime(now));  // memory is the truth; the row follows
  return true;
}

// Memory goes first, the reverse of EnrollWorker: from then on heartbeats and commands for the id
// are refused. Removing an unknown id from memory is harmless, and a failed delete is reported
// after memory has already changed.
std::expected<void, std::string> ClusterManager::RemoveWorker(const std::string& id) {
  {
    std::unique_lock lock(mu_);
    workers_.erase(id);
    commands_.erase(id);
  }
  db::ClusterNodeStore store(db_);
  if (auto ok = store.Delete(id); !ok) return std::unexpected(ok.error().message);
  Default().Info("cluster worker removed", {{"node_id", id}});
  return {};
}

// Returns copies, so callers can work on the list after the lock is released.
std::vector<WorkerNode> ClusterManager::GetNodes() const {
  std::shared_lock lock(mu_);
  std::vector<WorkerNode> out;
  out.reserve(workers_.size());
  for (const auto& [id, node] : workers_) out.push_back(node);
  return out;
}

std::optional<WorkerNode> ClusterManager::GetNode(const std::string& id) const {
  std::shared_lock lock(mu_);
  auto it = workers_.find(id);
  if (it == workers_.end()) return std::nullopt;
  return it->second;
}

bool ClusterManager::SendCommand(const std::string& id, PendingCommand command) {
  // A shared lock is enough because the map itself doesn't change; it also keeps EnrollWorker and
  // RemoveWorker from swapping the queue meanwhile. The queue's own mutex guards its items. Take
  // mu_ before the queue's mutex, here and in GetPendingCommand.
  std::shared_lock lock(mu_);
  auto it = commands_.find(id);
  if (it == commands_.end()) return false;
  std::lock_guard qlock(it->second->mu);
  // A full queue turns away the new command and keeps the older ones.
  if (it->second->items.size() >= kCommandQueueCapacity) return false;
  it->second->items.push_back(std::move(command));
  return true;
}

std::optional<PendingCommand> ClusterManager::GetPendingCommand(const std::string& id,
                                                                const std::string& client_cert) {
  std::shared_lock lock(mu_);
  auto node = workers_.find(id);
  if (node == workers_.end() || !CertMatches(node->second, client_cert)) return std::nullopt;
  auto it = commands_.find(id);
  if (it == commands_.end()) return std::nullopt;
  std::lock_guard qlock(it->second->mu);
  if (it->second->items.empty()) return std::nullopt;
  // Oldest first. The command is moved out before pop_front destroys its slot.
  PendingCommand out = std::move(it->second->items.front());
  it->second->items.pop_front();
  return out;
}

nlohmann::json ClusterManager::GetClusterStatus() const {
  std::shared_lock lock(mu_);
  int64_t online = 0;
  int64_t offline = 0;
  double cpu = 0, mem_used = 0, mem_total = 0, disk_used = 0, disk_total = 0;
  for (const auto& [id, node] : workers_) {
    // Whatever isn't exactly "online" counts as offline, so online plus offline equals
    // total_nodes. Offline nodes add nothing to the sums, though their last figures are still
    // held.
    if (node.Status != "online") {
      ++offline;
      continue;
    }
    ++online;
    if (!node.Metrics) continue;
    cpu += node.Metrics->cpu_usage;
    mem_used += node.Metrics->mem_used_gb;
    mem_total += node.Metrics->mem_total_gb;
    disk_used += node.Metrics->disk_used_gb;
    disk_total += node.Metrics->disk_total_gb;
  }
  nlohmann::json j = nlohmann::json::object();
  j["total_nodes"] = static_cast<int64_t>(workers_.size());
  j["online"] = online;
  j["offline"] = offline;
  // Two online nodes at 20 and 40 percent give 60 / 2 = 30. With none online the divisor is 1,
  // giving 0 instead of 0 / 0, which is NaN.
  j["total_cpu_avg"] = cpu / static_cast<double>(online > 0 ? online : 1);
  j["total_mem_used"] = mem_used;
  j["total_mem_total"] = mem_total;
  j["total_disk_used"] = disk_used;
  j["total_disk_total"] = disk_total;
  return j;
}

int ClusterManager::MarkSilentOffline() {
  std::unique_lock lock(mu_);
  // Read once, so every node is judged against the same moment. The comparison below is strict:
  // with a limit of 30 seconds, a node silent for exactly 30 stays online and one silent for 31
  // does not.
  const auto now = clock_.Now();
  db::ClusterNodeStore store(db_);
  int turned = 0;
  for (auto& [id, node] : workers_) {
    // Skipping nodes already offline makes the warning, the count and the row update happen once
    // per change, not on every pass.
    if (node.Status != "online") continue;
    // A node with the zero time has been silent since forever.
    const bool silent = !node.LastHeartbeat || now - node.LastHeartbeat->time > offline_after_;
    if (!silent) continue;
    // Only the status changes; the record, certificate and queue stay, so the worker's next
    // heartbeat brings it back without registering.
    node.Status = "offline";
    ++turned;
    Default().Warn("cluster worker went offline", {{"id", id}, {"hostname", node.Hostname}});
    (void)store.MarkOffline(id);
  }
  return turned;
}

}  // namespace qv::cluster
