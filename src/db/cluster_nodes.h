// The cluster_nodes table: one row per enrolled worker, written by the cluster registry when a
// worker registers, sends a heartbeat, goes silent or is removed, and read once at start-up.
//
//   db::ClusterNodeStore store(database);
//   if (auto ok = store.Upsert(row); !ok) return ok.error();
//   auto rows = store.LoadAll();        // every row; rows with a NULL time are reported apart
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "db/database.h"

namespace qv::db {

// ClusterNodeRow is one row as the registry writes it; both times are RFC 3339 text.
struct ClusterNodeRow {
  std::string id;
  std::string hostname;
  std::string address;
  std::string psk_hash;  // bcrypt hash of the key the worker presented; never the key
  std::string role;
  std::string status;
  std::string last_heartbeat;
  std::string enrolled_at;
};

// ClusterNodeLoad is what LoadAll read: the rows whose seven listed columns all hold a value
// (`psk_hash` is not read and stays empty), and one text per row that was skipped because one
// of them was NULL.
struct ClusterNodeLoad {
  std::vector<ClusterNodeRow> rows;
  std::vector<std::string> skipped;  // why each skipped row was skipped, naming its column
};

class ClusterNodeStore {
 public:
  explicit ClusterNodeStore(Database& db) : db_(db) {}

  // LoadAll reads id, hostname, address, role, status, last_heartbeat and enrolled_at of every
  // row. Fails only when the query fails.
  [[nodiscard]] std::expected<ClusterNodeLoad, Error> LoadAll() const;

  // Upsert writes the row with INSERT OR REPLACE, so a row of the same id (and its earlier
  // enrolled_at) is replaced.
  [[nodiscard]] std::expected<void, Error> Upsert(const ClusterNodeRow& row) const;

  // MarkOnline sets status 'online' and last_heartbeat = `when` on the row of `id`.
  [[nodiscard]] std::expected<void, Error> MarkOnline(const std::string& id,
                                                      const std::string& when) const;

  // MarkOffline sets status 'offline' on the row of `id`.
  [[nodiscard]] std::expected<void, Error> MarkOffline(const std::string& id) const;

  // Delete removes the row of `id`; an id without a row is not an error.
  [[nodiscard]] std::expected<void, Error> Delete(const std::string& id) const;

 private:
  Database& db_;
};

}  // namespace qv::db
