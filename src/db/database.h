// The shared SQLite handle: one connection for the whole program, serialised by one lock,
// with bound parameters for every value and typed rows for results.
//
//   auto res = db.Exec("INSERT INTO notifications (title, message) VALUES (?, ?)",
//                      {title, message});
//   if (!res) log.Error("insert failed", {{"error", res.error().message}});
//   auto rows = db.Query("SELECT id, title FROM notifications WHERE user_id = ?", {uid});
//   for (const auto& row : *rows) use(row.Int(0), row.Text("title"));
//
// The server's handle belongs to its owner (the App in src/main), which hands it to the stores,
// loops and handlers that need it (handlers through api::Deps).
//
// Design note: every call takes the one mutex for the whole of its work (prepare, bind, step,
// reading the new row id and the change count, reset), so statements of all threads run one
// after the other on the single connection and a result never mixes with another caller's.
// The connection is opened without SQLite's own per-connection mutex: ours already serialises
// every call, and a second lock under it only costs time.
//
// Statements are prepared once per SQL text and kept from the text's second use on (up to
// kStatementCacheSize texts; past it the oldest is dropped): a later call with the same text
// only resets and re-binds it, so a read costs a few microseconds instead of a parse, while a
// statement run once (a migration) takes no memory. A text is cached only when it holds one
// statement; texts of several statements (migrations) are prepared anew each time. The
// pattern for a store: write each statement as one constant text with "?" for every value, and
// never build values into the text (that would also defeat the cache and fill it with one-off
// entries). Column names and date-column flags are read once per preparation and re-read when
// SQLite re-prepares the statement after a schema change.
// Transaction() holds the same mutex from BEGIN to COMMIT or ROLLBACK; the callback works through
// the Tx it is given, which does not lock again. Close() takes the mutex, closes the connection
// and leaves the object alive: every later call answers Error "database is closed" instead of
// touching freed memory, so threads that outlive the shut-down stay safe as long as the object
// itself is not destroyed (the server's handle never is).
//
// Read-back of date columns: a text value in a column declared DATE, DATETIME or TIMESTAMP
// comes back rewritten by NormalizeTimeText (for example "2026-12-19 09:15:00" reads as
// "2026-12-19T09:15:00Z"); expression columns (no declared type) come back as stored.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "db/date_columns.h"  // the read-back rule that Query applies to date columns

struct sqlite3;

namespace qv::db {

// Error is a failed database call: `message` is SQLite's own text (for example
// "duplicate column name: setup_completed", "UNIQUE constraint failed: users.username") or one
// of ours ("database is closed"); `code` is SQLite's extended result code, 0 when the error did
// not come from SQLite.
struct Error {
  std::string message;
  int code = 0;

  // PrimaryCode is `code` without its extended bits (SQLITE_CONSTRAINT for every constraint).
  int PrimaryCode() const { return code & 0xff; }
  // IsConstraint tells whether a constraint (UNIQUE, CHECK, NOT NULL, FOREIGN KEY) refused the
  // statement.
  bool IsConstraint() const;
  // IsClosed tells whether the call failed because the handle was closed.
  bool IsClosed() const;
};

// The message of every call made after Close().
inline constexpr std::string_view kClosedMessage = "database is closed";

// Blob is a binary value (SQLite BLOB); bytes are kept as-is.
struct Blob {
  std::string bytes;
  bool operator==(const Blob&) const = default;
};

// Value is one SQLite value: NULL, 64-bit integer, double, text or blob. Used both for bound
// parameters and for column values. Flags bind as 0 or 1; an unsigned value above INT64_MAX
// binds as a double; an empty optional binds as NULL.
class Value {
 public:
  enum class Type { kNull, kInt, kDouble, kText, kBlob };

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool v) : type_(Type::kInt), i_(v ? 1 : 0) {}
  template <typename T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) Value(T v) {
    if constexpr (std::is_unsigned_v<T> && sizeof(T) >= sizeof(int64_t)) {
      if (v > static_cast<T>(INT64_MAX)) {
        type_ = Type::kDouble;
        d_ = static_cast<double>(v);
        return;
      }
    }
    type_ = Type::kInt;
    i_ = static_cast<int64_t>(v);
  }
  Value(double v) : type_(Type::kDouble), d_(v) {}
  Value(float v) : type_(Type::kDouble), d_(static_cast<double>(v)) {}
  Value(std::string v) : type_(Type::kText), s_(std::move(v)) {}
  Value(std::string_view v) : type_(Type::kText), s_(v) {}
  Value(const char* v) : type_(Type::kText), s_(v ? v : "") {}
  Value(Blob v) : type_(Type::kBlob), b_(std::move(v)) {}
  template <typename T>
  Value(const std::optional<T>& v) {
    if (v) *this = Value(*v);
  }

  Type type() const { return type_; }
  bool IsNull() const { return type() == Type::kNull; }

  // AsInt: integers as they are; doubles truncated toward zero (clamped to the int64 range);
  // text read as a whole decimal integer, else 0; NULL and blobs 0.
  int64_t AsInt() const;
  // AsDouble: numbers as they are; text read as a whole decimal number, else 0; NULL and blobs 0.
  double AsDouble() const;
  // AsText: text and blob bytes as they are; integers in decimal; doubles in the shortest form
  // that reads back to the same value; NULL as "".
  std::string AsText() const;
  // Raw access; the pointer is null when the value is of another type.
  const int64_t* IfInt() const { return type_ == Type::kInt ? &i_ : nullptr; }
  const double* IfDouble() const { return type_ == Type::kDouble ? &d_ : nullptr; }
  const std::string* IfText() const { return type_ == Type::kText ? &s_ : nullptr; }
  const Blob* IfBlob() const { return type_ == Type::kBlob ? &b_ : nullptr; }

  bool operator==(const Value&) const = default;

 private:
  // Plain members rather than a variant: only the one named by type_ is ever set and the others
  // keep their defaults, so the defaulted comparison is exact.
  Type type_ = Type::kNull;
  int64_t i_ = 0;
  double d_ = 0;
  std::string s_;
  Blob b_;
};

using Params = std::vector<Value>;

// Row is one result row. Columns are reached by index (0-based) or by name (the name SQLite
// gives the result column: the column name or its AS alias; first match wins). An index out of
// range or an unknown name reads as NULL.
class Row {
 public:
  Row() = default;
  Row(std::shared_ptr<const std::vector<std::string>> names, std::vector<Value> values)
      : names_(std::move(names)), values_(std::move(values)) {}

  int size() const { return static_cast<int>(values_.size()); }
  const std::string& ColumnName(int i) const;
  // Has tells whether the row has a column of that name.
  bool Has(std::string_view name) const { return IndexOf(name) >= 0; }
  // IndexOf returns the index of the named column, or -1.
  int IndexOf(std::string_view name) const;

  const Value& Get(int i) const;
  const Value& Get(std::string_view name) const { return Get(IndexOf(name)); }

  // Text gives "" for NULL; Int and Double give 0 for NULL (conversions as in Value).
  std::string Text(int i) const { return Get(i).AsText(); }
  std::string Text(std::string_view name) const { return Get(name).AsText(); }
  int64_t Int(int i) const { return Get(i).AsInt(); }
  int64_t Int(std::string_view name) const { return Get(name).AsInt(); }
  double Double(int i) const { return Get(i).AsDouble(); }
  double Double(std::string_view name) const { return Get(name).AsDouble(); }
  bool IsNull(int i) const { return Get(i).IsNull(); }
  bool IsNull(std::string_view name) const { return Get(name).IsNull(); }

 private:
  std::shared_ptr<const std::vector<std::string>> names_;
  std::vector<Value> values_;
};

using Rows = std::vector<Row>;

// ExecResult: the row id of the last INSERT on the connection and the number of rows the
// statement changed, both read under the statement's own lock.
struct ExecResult {
  int64_t last_insert_id = 0;
  int64_t changes = 0;
};

// LockStats: how often callers took the connection lock, how many of them had to wait because
// another caller held it, and the total time spent waiting.
struct LockStats {
  uint64_t acquisitions = 0;
  uint64_t waits = 0;
  std::chrono::nanoseconds wait_time{0};
};

// Tx is the connection inside Database::Transaction: the same calls as Database, run under the
// lock the transaction already holds. Valid only during the callback.
class StatementCache;

class Tx {
 public:
  [[nodiscard]] std::expected<ExecResult, Error> Exec(std::string_view sql,
                                                      const Params& params = {});
  [[nodiscard]] std::expected<Rows, Error> Query(std::string_view sql, const Params& params = {});
  [[nodiscard]] std::expected<std::optional<Row>, Error> QueryRow(std::string_view sql,
                                                                  const Params& params = {});

 private:
  friend class Database;
  Tx(sqlite3* conn, StatementCache* cache) : conn_(conn), cache_(cache) {}
  sqlite3* conn_;
  StatementCache* cache_;
};

// How many distinct SQL texts keep their prepared statement.
inline constexpr size_t kStatementCacheSize = 256;

class Database {
 public:
  // Open opens (creating when missing) the SQLite file at `path` with a busy time-out of 5,000
  // ms and extended result codes. It does not read the file: a file that is not a database is
  // found by the first statement (see Ping). Fails when SQLite cannot open the path (for example
  // a missing directory) or the path holds a NUL byte.
  [[nodiscard]] static std::expected<std::unique_ptr<Database>, Error> Open(
      const std::string& path);

  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Path returns the path given to Open.
  const std::string& Path() const { return path_; }

  // Ping reads the schema once, which makes SQLite read the file header: fails for a file that
  // is not a database or cannot be read.
  [[nodiscard]] std::expected<void, Error> Ping();

  // Exec runs `sql` (one statement, or several separated by ";" taking the parameters in order)
  // with `params` bound to its "?" placeholders. The number of parameters must match the
  // placeholders exactly. Rows a statement returns are stepped over and dropped.
  [[nodiscard]] std::expected<ExecResult, Error> Exec(std::string_view sql,
                                                      const Params& params = {});

  // Query runs one statement and returns all its rows (an empty vector when there are none).
  [[nodiscard]] std::expected<Rows, Error> Query(std::string_view sql, const Params& params = {});

  // QueryRow is Query returning only the first row, or nullopt when there is none.
  [[nodiscard]] std::expected<std::optional<Row>, Error> QueryRow(std::string_view sql,
                                                                  const Params& params = {});

  // Transaction runs BEGIN, then `fn` with the lock held, then COMMIT when `fn` succeeded, or
  // ROLLBACK when it returned an error or threw (the exception becomes an Error). `fn` must use
  // only the Tx: calling this Database from inside it would wait for itself.
  [[nodiscard]] std::expected<void, Error> Transaction(
      const std::function<std::expected<void, Error>(Tx&)>& fn);

  // WithHandle runs `fn` with the raw connection under the lock (for SQLite calls that have no
  // wrapper here, such as online backup). `fn` must not keep the pointer or close it.
  [[nodiscard]] std::expected<void, Error> WithHandle(const std::function<void(sqlite3*)>& fn);

  // Close closes the connection. Afterwards every call fails with "database is closed"; a second
  // Close does nothing. Safe against concurrent callers: it waits for the running call.
  void Close();

  // IsOpen tells whether Close has not yet run.
  bool IsOpen() const;

  // Stats returns the lock figures so far.
  LockStats Stats() const;

  // CachedStatements is the number of SQL texts whose prepared statement is kept.
  size_t CachedStatements() const;

  // HeldLongerThan tells whether a call has held the connection lock for more than `d` right
  // now (a long write, a transaction, a backup): a caller that must not wait long, such as a
  // request on an I/O thread, goes elsewhere then. Reads a clock and an atomic, never waits.
  bool HeldLongerThan(std::chrono::nanoseconds d) const;

 private:
  Database(std::string path, sqlite3* conn);

  // Held is the connection lock for one call; while it lives, held_since_ns_ tells since when.
  class Held {
   public:
    Held(std::unique_lock<std::mutex> lock, std::atomic<int64_t>& since);
    ~Held();
    Held(Held&&) = delete;

   private:
    std::unique_lock<std::mutex> lock_;
    std::atomic<int64_t>& since_;
  };
  [[nodiscard]] Held Lock() const;

  std::string path_;
  mutable std::mutex mu_;
  sqlite3* conn_;  // guarded by mu_; null after Close
  std::unique_ptr<StatementCache> cache_;  // guarded by mu_
  mutable std::atomic<uint64_t> acquisitions_{0};
  mutable std::atomic<uint64_t> waits_{0};
  mutable std::atomic<int64_t> wait_ns_{0};
  // Steady-clock time (ns) at which the running call took the lock; 0 while it is free.
  mutable std::atomic<int64_t> held_since_ns_{0};
};


}  // namespace qv::db
