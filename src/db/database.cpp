// The shared SQLite handle: statement preparation, parameter binding, typed row reading (date
// columns through date_columns.h), and the connection lock with its wait figures.
#include "db/database.h"

#include <sqlite3.h>

#include <charconv>
#include <cmath>
#include <deque>
#include <unordered_map>
#include <unordered_set>
#include <exception>

#include "base/spin.h"
#include "base/text.h"

namespace qv::db {
namespace {

struct StmtCloser {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Stmt = std::unique_ptr<sqlite3_stmt, StmtCloser>;

// Hash and equality that look texts up by string_view, without a copy.
struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

}  // namespace

// StatementCache keeps one prepared statement per SQL text of a single statement, up to
// kStatementCacheSize texts; past it the oldest text's statement is finalized. Used only under
// the connection lock, one statement at a time: an entry is never handed out twice at once.
class StatementCache {
 public:
  struct Columns {
    std::shared_ptr<const std::vector<std::string>> names;
    std::vector<bool> time_cols;
    int reprepares = -1;  // SQLITE_STMTSTATUS_REPREPARE when names were read
  };
  struct Entry {
    sqlite3_stmt* stmt = nullptr;
    Columns columns;
  };

  StatementCache() = default;
  ~StatementCache() { Clear(); }
  StatementCache(const StatementCache&) = delete;
  StatementCache& operator=(const StatementCache&) = delete;

  // Keep tells whether a text just prepared is worth keeping: from its second preparation on.
  // Statements run once (the schema migrations, start-up settings) never take a place.
  bool Keep(std::string_view sql) {
    const size_t h = std::hash<std::string_view>{}(sql);
    if (seen_.contains(h)) return true;
    if (seen_.size() >= kSeenLimit) seen_.clear();
    seen_.insert(h);
    return false;
  }

  Entry* Find(std::string_view sql) {
    auto it = map_.find(sql);
    return it == map_.end() ? nullptr : &it->second;
  }

  // Insert keeps `stmt` (reset, unbound) for `sql` and returns its entry; entries stay where
  // they are in memory until dropped.
  Entry* Insert(std::string_view sql, Stmt stmt) {
    while (map_.size() >= kStatementCacheSize && !order_.empty()) {
      auto oldest = map_.find(order_.front());
      if (oldest != map_.end()) {
        sqlite3_finalize(oldest->second.stmt);
        map_.erase(oldest);
      }
      order_.pop_front();
    }
    auto [it, added] = map_.try_emplace(std::string(sql));
    if (!added) {  // cannot happen under the lock; keep the one already there
      return &it->second;
    }
    it->second.stmt = stmt.release();
    order_.push_back(it->first);
    return &it->second;
  }

  void Clear() {
    for (auto& [sql, entry] : map_) sqlite3_finalize(entry.stmt);
    map_.clear();
    order_.clear();
  }

  size_t size() const { return map_.size(); }

 private:
  std::unordered_map<std::string, Entry, TextHash, std::equal_to<>> map_;
  std::deque<std::string> order_;  // texts in the order they were first prepared
  // Hashes of the texts prepared once so far; forgotten all at once past kSeenLimit.
  static constexpr size_t kSeenLimit = 4096;
  std::unordered_set<size_t> seen_;
};

namespace {

Error ConnError(sqlite3* conn) {
  const char* msg = sqlite3_errmsg(conn);
  return Error{msg ? msg : "unknown SQLite error", sqlite3_extended_errcode(conn)};
}

// How often Lock retries the taken connection lock before it blocks: about the time of a few
// point reads, the usual wait behind other callers.
constexpr int kDatabaseLockSpins = 2000;

Error ClosedError() { return Error{std::string(kClosedMessage), 0}; }

// Prepare compiles the first statement of `sql` and advances `sql` past it. A null statement
// with success means only blanks or comments were left.
std::expected<Stmt, Error> Prepare(sqlite3* conn, std::string_view& sql) {
  sqlite3_stmt* raw = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v2(conn, sql.data(), static_cast<int>(sql.size()), &raw, &tail);
  Stmt stmt(raw);
  if (rc != SQLITE_OK) return std::unexpected(ConnError(conn));
  size_t used = tail ? static_cast<size_t>(tail - sql.data()) : sql.size();
  sql.remove_prefix(used);
  return stmt;
}

std::expected<void, Error> BindOne(sqlite3* conn, sqlite3_stmt* stmt, int index, const Value& v) {
  int rc = SQLITE_OK;
  switch (v.type()) {
    case Value::Type::kNull:
      rc = sqlite3_bind_null(stmt, index);
      break;
    case Value::Type::kInt:
      rc = sqlite3_bind_int64(stmt, index, *v.IfInt());
      break;
    case Value::Type::kDouble:
      rc = sqlite3_bind_double(stmt, index, *v.IfDouble());
      break;
    case Value::Type::kText: {
      const std::string& s = *v.IfText();
      rc = sqlite3_bind_text64(stmt, index, s.data(), s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
      break;
    }
    case Value::Type::kBlob: {
      const std::string& b = v.IfBlob()->bytes;
      // An empty blob is still a blob, not NULL.
      rc = b.empty() ? sqlite3_bind_zeroblob(stmt, index, 0)
                     : sqlite3_bind_blob64(stmt, index, b.data(), b.size(), SQLITE_TRANSIENT);
      break;
    }
  }
  if (rc != SQLITE_OK) return std::unexpected(ConnError(conn));
  return {};
}

// Bind binds params[offset...] to the statement's placeholders and returns how many it used.
std::expected<size_t, Error> Bind(sqlite3* conn, sqlite3_stmt* stmt, const Params& params,
                                  size_t offset) {
  int count = sqlite3_bind_parameter_count(stmt);
  if (offset + static_cast<size_t>(count) > params.size()) {
    return std::unexpected(Error{"statement takes " + std::to_string(offset + count) +
                                     " parameters, got " + std::to_string(params.size()),
                                 0});
  }
  for (int i = 0; i < count; ++i) {
    auto ok = BindOne(conn, stmt, i + 1, params[offset + i]);
    if (!ok) return std::unexpected(ok.error());
  }
  return static_cast<size_t>(count);
}

std::expected<void, Error> CheckAllUsed(const Params& params, size_t used) {
  if (used == params.size()) return {};
  return std::unexpected(Error{"statement takes " + std::to_string(used) + " parameters, got " +
                                   std::to_string(params.size()),
                               0});
}

// Statement is one statement for the length of a call: either a cached one, reset and its
// bindings cleared when the call ends (which also ends its read of the file), or one prepared
// for this call alone and finalized then.
class Statement {
 public:
  Statement(StatementCache::Entry* entry) : entry_(entry) {}
  Statement(Stmt owned) : entry_(nullptr), owned_(std::move(owned)) {}
  ~Statement() {
    if (entry_ != nullptr) {
      sqlite3_reset(entry_->stmt);
      sqlite3_clear_bindings(entry_->stmt);
    }
  }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  sqlite3_stmt* get() const { return entry_ ? entry_->stmt : owned_.get(); }
  // Columns is the statement's column names and date flags, read again when SQLite has
  // re-prepared it since they were last read. Call after the first step: that is where a
  // re-preparation happens.
  const StatementCache::Columns& Columns();

 private:
  StatementCache::Entry* entry_;
  Stmt owned_;
  StatementCache::Columns local_;
};

const StatementCache::Columns& Statement::Columns() {
  StatementCache::Columns& cols = entry_ ? entry_->columns : local_;
  sqlite3_stmt* s = get();
  const int reprepares = sqlite3_stmt_status(s, SQLITE_STMTSTATUS_REPREPARE, 0);
  if (cols.names && cols.reprepares == reprepares) return cols;
  const int n = sqlite3_column_count(s);
  auto names = std::make_shared<std::vector<std::string>>();
  names->reserve(static_cast<size_t>(n));
  cols.time_cols.assign(static_cast<size_t>(n), false);
  for (int i = 0; i < n; ++i) {
    const char* name = sqlite3_column_name(s, i);
    names->emplace_back(name ? name : "");
    const char* decl = sqlite3_column_decltype(s, i);
    cols.time_cols[static_cast<size_t>(i)] = decl != nullptr && IsTimeDeclType(decl);
  }
  cols.names = std::move(names);
  cols.reprepares = reprepares;
  return cols;
}

// StepToEnd steps over every row of a bound statement.
std::expected<void, Error> StepToEnd(sqlite3* conn, sqlite3_stmt* stmt) {
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
  }
  if (rc != SQLITE_DONE) return std::unexpected(ConnError(conn));
  return {};
}

ExecResult Outcome(sqlite3* conn) {
  return ExecResult{sqlite3_last_insert_rowid(conn), sqlite3_changes64(conn)};
}

std::expected<ExecResult, Error> ExecOn(sqlite3* conn, StatementCache* cache,
                                        std::string_view sql, const Params& params) {
  if (conn == nullptr) return std::unexpected(ClosedError());
  if (StatementCache::Entry* entry = cache ? cache->Find(sql) : nullptr) {
    Statement stmt(entry);
    auto n = Bind(conn, stmt.get(), params, 0);
    if (!n) return std::unexpected(n.error());
    if (auto all = CheckAllUsed(params, *n); !all) return std::unexpected(all.error());
    if (auto ran = StepToEnd(conn, stmt.get()); !ran) return std::unexpected(ran.error());
    return Outcome(conn);
  }
  // Statements of a text are prepared one at a time, each after the one before it ran: a
  // later one may name a table an earlier one creates. The first is kept when it proves to be
  // the only one.
  const std::string_view text = sql;
  Stmt first;
  size_t used = 0;
  int ran = 0;
  while (true) {
    auto stmt = Prepare(conn, sql);
    if (!stmt) return std::unexpected(stmt.error());
    if (!*stmt) break;
    auto n = Bind(conn, stmt->get(), params, used);
    if (!n) return std::unexpected(n.error());
    used += *n;
    if (auto done = StepToEnd(conn, stmt->get()); !done) return std::unexpected(done.error());
    if (++ran == 1) first = std::move(*stmt);
  }
  if (ran == 0) return std::unexpected(Error{"no statement to run", 0});
  if (auto all = CheckAllUsed(params, used); !all) return std::unexpected(all.error());
  ExecResult result = Outcome(conn);
  if (ran == 1 && cache != nullptr && cache->Keep(text)) {
    sqlite3_reset(first.get());
    sqlite3_clear_bindings(first.get());
    cache->Insert(text, std::move(first));
  }
  return result;
}
std::expected<Value, Error> ReadColumn(sqlite3* conn, sqlite3_stmt* stmt, int i, bool time_col) {
  switch (sqlite3_column_type(stmt, i)) {
    case SQLITE_INTEGER:
      return Value(static_cast<int64_t>(sqlite3_column_int64(stmt, i)));
    case SQLITE_FLOAT:
      return Value(sqlite3_column_double(stmt, i));
    case SQLITE_TEXT: {
      const unsigned char* p = sqlite3_column_text(stmt, i);
      int n = sqlite3_column_bytes(stmt, i);
      if (p == nullptr) {
        // Text that SQLite could not hand over (out of memory); an empty value otherwise.
        if (sqlite3_errcode(conn) == SQLITE_NOMEM) return std::unexpected(ConnError(conn));
        return Value(std::string());
      }
      std::string_view text(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
      if (time_col) return Value(NormalizeTimeText(text));
      return Value(std::string(text));
    }
    case SQLITE_BLOB: {
      const void* p = sqlite3_column_blob(stmt, i);
      int n = sqlite3_column_bytes(stmt, i);
      if (p == nullptr || n <= 0) return Value(Blob{});
      return Value(Blob{std::string(static_cast<const char*>(p), static_cast<size_t>(n))});
    }
    default:
      return Value();
  }
}

// QueryOn runs the one statement of `sql`; with `first_only` it stops after the first row.
std::expected<Rows, Error> QueryOn(sqlite3* conn, StatementCache* cache, std::string_view sql,
                                   const Params& params, bool first_only) {
  if (conn == nullptr) return std::unexpected(ClosedError());
  StatementCache::Entry* entry = cache ? cache->Find(sql) : nullptr;
  Stmt fresh;
  if (entry == nullptr) {
    std::string_view rest = sql;
    auto stmt = Prepare(conn, rest);
    if (!stmt) return std::unexpected(stmt.error());
    if (!*stmt) return std::unexpected(Error{"no statement to run", 0});
    auto extra = Prepare(conn, rest);
    if (!extra || *extra) {
      return std::unexpected(Error{"a query takes exactly one statement", 0});
    }
    if (cache != nullptr && cache->Keep(sql)) {
      entry = cache->Insert(sql, std::move(*stmt));
    } else {
      fresh = std::move(*stmt);
    }
  }
  Statement stmt = entry ? Statement(entry) : Statement(std::move(fresh));
  sqlite3_stmt* s = stmt.get();
  auto n = Bind(conn, s, params, 0);
  if (!n) return std::unexpected(n.error());
  if (auto all = CheckAllUsed(params, *n); !all) return std::unexpected(all.error());

  Rows rows;
  int rc;
  // The columns are looked at after the first step (a re-preparation happens there) and then
  // hold for the rest of the rows.
  const StatementCache::Columns* columns = nullptr;
  while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
    if (columns == nullptr) columns = &stmt.Columns();
    const StatementCache::Columns& cols = *columns;
    const int count = static_cast<int>(cols.time_cols.size());
    std::vector<Value> values;
    values.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
      auto v = ReadColumn(conn, s, i, cols.time_cols[static_cast<size_t>(i)]);
      if (!v) return std::unexpected(v.error());
      values.push_back(std::move(*v));
    }
    rows.emplace_back(cols.names, std::move(values));
    if (first_only) return rows;
  }
  if (rc != SQLITE_DONE) return std::unexpected(ConnError(conn));
  return rows;
}

std::expected<std::optional<Row>, Error> QueryRowOn(sqlite3* conn, StatementCache* cache,
                                                    std::string_view sql, const Params& params) {
  auto rows = QueryOn(conn, cache, sql, params, true);
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty()) return std::optional<Row>();
  return std::optional<Row>(std::move(rows->front()));
}
}  // namespace

// ---- Error ----

bool Error::IsConstraint() const { return PrimaryCode() == SQLITE_CONSTRAINT; }
bool Error::IsClosed() const { return code == 0 && message == kClosedMessage; }

// ---- Value ----

int64_t Value::AsInt() const {
  switch (type()) {
    case Type::kInt:
      return *IfInt();
    case Type::kDouble: {
      double d = *IfDouble();
      if (std::isnan(d)) return 0;
      if (d >= 9223372036854775807.0) return INT64_MAX;
      if (d <= -9223372036854775808.0) return INT64_MIN;
      return static_cast<int64_t>(d);
    }
    case Type::kText:
      return base::ParseInt(*IfText()).value_or(0);
    default:
      return 0;
  }
}

double Value::AsDouble() const {
  switch (type()) {
    case Type::kInt:
      return static_cast<double>(*IfInt());
    case Type::kDouble:
      return *IfDouble();
    case Type::kText: {
      const std::string& s = *IfText();
      double d = 0;
      auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
      if (ec != std::errc() || ptr != s.data() + s.size()) return 0;
      return d;
    }
    default:
      return 0;
  }
}

std::string Value::AsText() const {
  switch (type()) {
    case Type::kInt:
      return std::to_string(*IfInt());
    case Type::kDouble: {
      char buf[64];
      auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, *IfDouble());
      if (ec != std::errc()) return "";
      return std::string(buf, ptr);
    }
    case Type::kText:
      return *IfText();
    case Type::kBlob:
      return IfBlob()->bytes;
    default:
      return "";
  }
}

// ---- Row ----

const std::string& Row::ColumnName(int i) const {
  static const std::string kEmpty;
  if (!names_ || i < 0 || i >= static_cast<int>(names_->size())) return kEmpty;
  return (*names_)[static_cast<size_t>(i)];
}

int Row::IndexOf(std::string_view name) const {
  if (!names_) return -1;
  for (size_t i = 0; i < names_->size(); ++i) {
    if ((*names_)[i] == name) return static_cast<int>(i);
  }
  return -1;
}

const Value& Row::Get(int i) const {
  static const Value kNull;
  if (i < 0 || i >= size()) return kNull;
  return values_[static_cast<size_t>(i)];
}

// ---- Tx ----

std::expected<ExecResult, Error> Tx::Exec(std::string_view sql, const Params& params) {
  return ExecOn(conn_, cache_, sql, params);
}

std::expected<Rows, Error> Tx::Query(std::string_view sql, const Params& params) {
  return QueryOn(conn_, cache_, sql, params, false);
}

std::expected<std::optional<Row>, Error> Tx::QueryRow(std::string_view sql, const Params& params) {
  return QueryRowOn(conn_, cache_, sql, params);
}

// ---- Database ----

std::expected<std::unique_ptr<Database>, Error> Database::Open(const std::string& path) {
  if (path.find('\0') != std::string::npos) {
    return std::unexpected(Error{"database path holds a NUL byte", 0});
  }
  sqlite3* conn = nullptr;
  int rc =
      sqlite3_open_v2(path.c_str(), &conn,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    Error err = conn ? ConnError(conn) : Error{"out of memory", rc};
    if (conn) sqlite3_close_v2(conn);
    return std::unexpected(err);
  }
  sqlite3_extended_result_codes(conn, 1);
  sqlite3_busy_timeout(conn, 5000);
  return std::unique_ptr<Database>(new Database(path, conn));
}

Database::Database(std::string path, sqlite3* conn)
    : path_(std::move(path)), conn_(conn), cache_(std::make_unique<StatementCache>()) {}

Database::~Database() { Close(); }

namespace {
int64_t SteadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
}  // namespace

Database::Held::Held(std::unique_lock<std::mutex> lock, std::atomic<int64_t>& since)
    : lock_(std::move(lock)), since_(since) {
  since_.store(SteadyNanos(), std::memory_order_relaxed);
}

Database::Held::~Held() { since_.store(0, std::memory_order_relaxed); }

bool Database::HeldLongerThan(std::chrono::nanoseconds d) const {
  const int64_t since = held_since_ns_.load(std::memory_order_relaxed);
  return since != 0 && SteadyNanos() - since > d.count();
}

Database::Held Database::Lock() const {
  acquisitions_.fetch_add(1, std::memory_order_relaxed);
  std::unique_lock<std::mutex> lock(mu_, std::defer_lock);
  if (lock.try_lock()) return Held(std::move(lock), held_since_ns_);
  auto start = std::chrono::steady_clock::now();
  // A call holds the lock for microseconds: a short busy-wait usually gets it.
  base::LockSpinning(lock, kDatabaseLockSpins);
  auto waited = std::chrono::steady_clock::now() - start;
  waits_.fetch_add(1, std::memory_order_relaxed);
  wait_ns_.fetch_add(std::chrono::duration_cast<std::chrono::nanoseconds>(waited).count(),
                     std::memory_order_relaxed);
  return Held(std::move(lock), held_since_ns_);
}

std::expected<void, Error> Database::Ping() {
  auto lock = Lock();
  auto rows = QueryOn(conn_, cache_.get(), "SELECT COUNT(*) FROM sqlite_master", {}, true);
  if (!rows) return std::unexpected(rows.error());
  return {};
}

std::expected<ExecResult, Error> Database::Exec(std::string_view sql, const Params& params) {
  auto lock = Lock();
  return ExecOn(conn_, cache_.get(), sql, params);
}

std::expected<Rows, Error> Database::Query(std::string_view sql, const Params& params) {
  auto lock = Lock();
  return QueryOn(conn_, cache_.get(), sql, params, false);
}

std::expected<std::optional<Row>, Error> Database::QueryRow(std::string_view sql,
                                                            const Params& params) {
  auto lock = Lock();
  return QueryRowOn(conn_, cache_.get(), sql, params);
}

std::expected<void, Error> Database::Transaction(
    const std::function<std::expected<void, Error>(Tx&)>& fn) {
  auto lock = Lock();
  if (conn_ == nullptr) return std::unexpected(ClosedError());
  auto begin = ExecOn(conn_, cache_.get(), "BEGIN", {});
  if (!begin) return std::unexpected(begin.error());
  Tx tx(conn_, cache_.get());
  std::expected<void, Error> result;
  try {
    result = fn(tx);
  } catch (const std::exception& e) {
    result = std::unexpected(Error{std::string("transaction aborted: ") + e.what(), 0});
  } catch (...) {
    result = std::unexpected(Error{"transaction aborted", 0});
  }
  if (result) {
    auto commit = ExecOn(conn_, cache_.get(), "COMMIT", {});
    if (commit) return {};
    result = std::unexpected(commit.error());
  }
  // A failed statement may already have ended the transaction; then ROLLBACK fails harmlessly.
  if (!sqlite3_get_autocommit(conn_)) (void)ExecOn(conn_, cache_.get(), "ROLLBACK", {});
  return result;
}

std::expected<void, Error> Database::WithHandle(const std::function<void(sqlite3*)>& fn) {
  auto lock = Lock();
  if (conn_ == nullptr) return std::unexpected(ClosedError());
  fn(conn_);
  return {};
}

void Database::Close() {
  auto lock = Lock();
  if (conn_ == nullptr) return;
  cache_->Clear();
  sqlite3_close_v2(conn_);
  conn_ = nullptr;
}

bool Database::IsOpen() const {
  auto lock = Lock();
  return conn_ != nullptr;
}

size_t Database::CachedStatements() const {
  auto lock = Lock();
  return cache_->size();
}

LockStats Database::Stats() const {
  return LockStats{acquisitions_.load(std::memory_order_relaxed),
                   waits_.load(std::memory_order_relaxed),
                   std::chrono::nanoseconds(wait_ns_.load(std::memory_order_relaxed))};
}


}  // namespace qv::db
