// The cluster_nodes statements, each one constant text with bound values.
#include "db/cluster_nodes.h"

namespace qv::db {

std::expected<ClusterNodeLoad, Error> ClusterNodeStore::LoadAll() const {
  auto rows = db_.Query(
      "SELECT id, hostname, address, role, status, last_heartbeat, enrolled_at FROM "
      "cluster_nodes");
  if (!rows) return std::unexpected(rows.error());
  ClusterNodeLoad out;
  for (const Row& r : *rows) {
    // Every column must hold a value to be read as text: a NULL one (Row::Text would give "")
    // makes the row unreadable, and it is reported rather than loaded half-empty.
    int null_column = -1;
    // The bound is the number of columns selected above and must grow with them. The search stops
    // at the first NULL, so a row lacking both role (3) and last_heartbeat (5) is reported once,
    // for role.
    for (int i = 0; i < 7; ++i) {
      if (r.IsNull(i)) {
        null_column = i;
        break;
      }
    }
    if (null_column >= 0) {
      // The id may itself be the NULL column, which gives "column id of node (no id) is NULL".
      out.skipped.push_back("column " + r.ColumnName(null_column) + " of node " +
                            (r.IsNull(0) ? std::string("(no id)") : r.Text(0)) + " is NULL");
      continue;
    }
    // The hash is left empty because the SELECT does not fetch it. Passing a loaded row to Upsert
    // unchanged would therefore overwrite the stored hash with an empty text.
    out.rows.push_back(ClusterNodeRow{.id = r.Text(0),
                                      .hostname = r.Text(1),
                                      .address = r.Text(2),
                                      .psk_hash = "",
                                      .role = r.Text(3),
                                      .status = r.Text(4),
                                      .last_heartbeat = r.Text(5),
                                      .enrolled_at = r.Text(6)});
  }
  return out;
}

std::expected<void, Error> ClusterNodeStore::Upsert(const ClusterNodeRow& row) const {
  // REPLACE deletes the old row before inserting, so nothing carries over from it: a column
  // dropped from this list would fall back to its default.
  auto res = db_.Exec(
      "INSERT OR REPLACE INTO cluster_nodes (id, hostname, address, psk_hash, role, status, "
      "last_heartbeat, enrolled_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
      {row.id, row.hostname, row.address, row.psk_hash, row.role, row.status, row.last_heartbeat,
       row.enrolled_at});
  if (!res) return std::unexpected(res.error());
  return {};
}

std::expected<void, Error> ClusterNodeStore::MarkOnline(const std::string& id,
                                                        const std::string& when) const {
  // An id without a row updates nothing and still succeeds, since the count of changed rows is not
  // passed on. The values are bound in placeholder order, time first.
  auto res = db_.Exec("UPDATE cluster_nodes SET status = 'online', last_heartbeat = ? WHERE id = ?",
                      {when, id});
  if (!res) return std::unexpected(res.error());
  return {};
}

std::expected<void, Error> ClusterNodeStore::MarkOffline(const std::string& id) const {
  // last_heartbeat is left alone, so the row still tells when the node was last marked online or
  // written by Upsert.
  auto res = db_.Exec("UPDATE cluster_nodes SET status = 'offline' WHERE id = ?", {id});
  if (!res) return std::unexpected(res.error());
  return {};
}

std::expected<void, Error> ClusterNodeStore::Delete(const std::string& id) const {
  auto res = db_.Exec("DELETE FROM cluster_nodes WHERE id = ?", {id});
  if (!res) return std::unexpected(res.error());
  return {};
}

}  // namespace qv::db
