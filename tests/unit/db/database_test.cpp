// Tests of the shared SQLite handle: values and rows, date columns read back through queries,
// parameter checks, transactions, concurrent use, the lock figures and the closed handle.
#include "db/database.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "../test_support.h"
#include "db_test_util.h"

namespace qv::db {
namespace {

using qv::testing::TempDir;

// Opens a new database file in a temporary directory for each test. dir_ is declared before db_,
// so the handle is destroyed first and the directory object after it.
class DbDatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = Database::Open(dir_.File("t.sqlite"));
    // A failed open is fatal, so no test body runs with a null db_.
    ASSERT_TRUE(opened.has_value()) << opened.error().message;
    db_ = std::move(*opened);
    // Durability is not under test here; without this every insert waits for the disk.
    ASSERT_TRUE(db_->Exec("PRAGMA synchronous=OFF"));
  }
  TempDir dir_;
  std::unique_ptr<Database> db_;
};

// The conversion happens on reading and depends on the declared column type, whatever its letter
// case. Only the form without a zone is rewritten: a value that already has an offset, and text
// that is no date, come back as stored.
TEST_F(DbDatabaseTest, DateColumnsReadBackByDeclaredType) {
  ASSERT_TRUE(
      db_->Exec("CREATE TABLE t (a DATETIME, b TEXT, c timestamp, d Date, "
                "e DATETIME DEFAULT CURRENT_TIMESTAMP)"));
  ASSERT_TRUE(db_->Exec(
      "INSERT INTO t (a, b, c, d) VALUES (?, ?, ?, ?)",
      {"2026-12-19 09:15:00", "2026-12-19 09:15:00", "2026-12-19T10:15:00+01:00", "junk"}));
  auto row = db_->QueryRow("SELECT a, b, c, d, e, a || '' AS expr FROM t");
  // QueryRow has two layers: the outer one tells whether the query ran, the inner one whether
  // there was a row. Both must hold before the row is used.
  ASSERT_TRUE(row && *row);
  const Row& r = **row;
  EXPECT_EQ(r.Text("a"), "2026-12-19T09:15:00Z");
  EXPECT_EQ(r.Text("b"), "2026-12-19 09:15:00");  // TEXT column: as stored
  EXPECT_EQ(r.Text("c"), "2026-12-19T10:15:00+01:00");
  EXPECT_EQ(r.Text("d"), "junk");
  // CURRENT_TIMESTAMP reads in the form YYYY-MM-DDTHH:MM:SSZ.
  std::string e = r.Text("e");
  ASSERT_EQ(e.size(), 20u) << e;
  EXPECT_EQ(e[10], 'T');
  EXPECT_EQ(e.back(), 'Z');
  // An expression has no declared type, so it comes back as stored.
  EXPECT_EQ(r.Text("expr"), "2026-12-19 09:15:00");
}

TEST_F(DbDatabaseTest, ValuesRoundTrip) {
  // Columns without a declared type have no affinity, so SQLite keeps each value in the storage
  // class it was bound with.
  ASSERT_TRUE(db_->Exec("CREATE TABLE v (n, i, d, t, b, e)"));
  // The length is given because the constructor would otherwise stop at the zero byte and store
  // just "a".
  const std::string with_nul("a\0b", 3);
  // The integer is -(2^53 + 1), which a double cannot hold, so any detour through floating point
  // would change it. The empty blob is there because SQLite binds a blob with a null data pointer
  // as NULL.
  ASSERT_TRUE(db_->Exec("INSERT INTO v VALUES (?, ?, ?, ?, ?, ?)",
                        {nullptr, int64_t{-9007199254740993}, 2.5, with_nul,
                         Blob{std::string("\x00\xff", 2)}, Blob{}}));
  auto row = db_->QueryRow("SELECT n, i, d, t, b, e FROM v");
  ASSERT_TRUE(row && *row);
  const Row& r = **row;
  // NULL reads as an empty text and as 0, so only IsNull tells it from a real empty or zero value.
  EXPECT_TRUE(r.IsNull(0));
  EXPECT_EQ(r.Text(0), "");
  EXPECT_EQ(r.Int(0), 0);
  EXPECT_EQ(r.Int(1), -9007199254740993);
  EXPECT_EQ(r.Text(1), "-9007199254740993");
  EXPECT_DOUBLE_EQ(r.Double(2), 2.5);
  EXPECT_EQ(r.Text(2), "2.5");
  EXPECT_EQ(r.Text(3), with_nul);
  ASSERT_NE(r.Get(4).IfBlob(), nullptr);
  EXPECT_EQ(r.Get(4).IfBlob()->bytes, std::string("\x00\xff", 2));
  ASSERT_NE(r.Get(5).IfBlob(), nullptr) << "an empty blob must not read as NULL";
  EXPECT_TRUE(r.Get(5).IfBlob()->bytes.empty());
  // Unknown names and indexes read as NULL.
  EXPECT_TRUE(r.IsNull("missing"));
  EXPECT_TRUE(r.IsNull(99));
  EXPECT_EQ(r.ColumnName(1), "i");
}

TEST_F(DbDatabaseTest, ValueConversions) {
  struct Case {
    const char* name;
    Value v;
    int64_t want_int;
    std::string want_text;
  };
  // 2^64 - 1 does not fit int64_t, so it becomes a double, which rounds to 2^64: the text ends in
  // 616 and the integer is held at INT64_MAX. Text counts as a number only if all of it parses, so
  // "4x" gives 0 and not 4. Doubles are cut toward zero, -2.9 to -2.
  const Case cases[] = {
      {"flag true", Value(true), 1, "1"},
      {"huge unsigned is a double", Value(uint64_t{18446744073709551615u}), INT64_MAX,
       "18446744073709551616"},
      {"numeric text", Value("+42"), 42, "+42"},
      {"other text", Value("4x"), 0, "4x"},
      {"double truncates", Value(-2.9), -2, "-2.9"},
      {"empty optional is NULL", Value(std::optional<std::string>()), 0, ""},
      {"filled optional", Value(std::optional<int>(7)), 7, "7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.v.AsInt(), c.want_int);
    EXPECT_EQ(c.v.AsText(), c.want_text);
  }
}

TEST_F(DbDatabaseTest, ExecReportsIdAndChanges) {
  ASSERT_TRUE(db_->Exec("CREATE TABLE x (id INTEGER PRIMARY KEY AUTOINCREMENT, v TEXT)"));
  auto a = db_->Exec("INSERT INTO x (v) VALUES (?)", {"a"});
  auto b = db_->Exec("INSERT INTO x (v) VALUES (?)", {"b"});
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->last_insert_id, 1);
  EXPECT_EQ(b->last_insert_id, 2);
  EXPECT_EQ(b->changes, 1);
  auto upd = db_->Exec("UPDATE x SET v = 'z'");
  ASSERT_TRUE(upd);
  // The count is of rows matched by the UPDATE, here both rows of the table.
  EXPECT_EQ(upd->changes, 2);
  auto none = db_->Query("SELECT * FROM x WHERE v = ?", {"nothing"});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // Finding no row is a success with an empty optional, so callers can tell it from a failed
  // query.
  auto no_row = db_->QueryRow("SELECT * FROM x WHERE v = ?", {"nothing"});
  ASSERT_TRUE(no_row);
  EXPECT_FALSE(no_row->has_value());
}

TEST_F(DbDatabaseTest, BadCallsAreErrors) {
  ASSERT_TRUE(db_->Exec("CREATE TABLE x (v TEXT UNIQUE)"));
  struct Case {
    const char* name;
    std::string sql;
    Params params;
  };
  // The parameter count must fit exactly in both directions, and a text holding only a comment is
  // an error rather than a call that does nothing.
  const Case cases[] = {
      {"too few parameters", "INSERT INTO x VALUES (?)", {}},
      {"too many parameters", "INSERT INTO x VALUES (?)", {"a", "b"}},
      {"syntax error", "INSER INTO x VALUES (1)", {}},
      {"no statement", "  -- nothing\n", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = db_->Exec(c.sql, c.params);
    EXPECT_FALSE(res.has_value());
  }
  // Query accepts a single statement, unlike Exec, which runs several.
  EXPECT_FALSE(db_->Query("SELECT 1; SELECT 2").has_value());
  // A bound value is data, never SQL.
  ASSERT_TRUE(db_->Exec("INSERT INTO x VALUES (?)", {"'); DROP TABLE x; --"}));
  EXPECT_TRUE(db_->Query("SELECT * FROM x"));

  ASSERT_TRUE(db_->Exec("INSERT INTO x VALUES ('dup')"));
  auto dup = db_->Exec("INSERT INTO x VALUES ('dup')");
  ASSERT_FALSE(dup);
  // IsConstraint lets a caller recognise a duplicate without searching the message, which carries
  // SQLite's own wording.
  EXPECT_TRUE(dup.error().IsConstraint());
  EXPECT_NE(dup.error().message.find("UNIQUE constraint failed"), std::string::npos);
}

// The parameters form one list for the whole text. CREATE takes none, the first INSERT takes 1 and
// the second takes 2.
TEST_F(DbDatabaseTest, ExecRunsSeveralStatementsTakingParametersInOrder) {
  auto res =
      db_->Exec("CREATE TABLE m (v); INSERT INTO m VALUES (?); INSERT INTO m VALUES (?);", {1, 2});
  ASSERT_TRUE(res) << res.error().message;
  auto rows = db_->Query("SELECT v FROM m ORDER BY v");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[1].Int(0), 2);
}

// Covers the three ways a callback can end: a plain return commits, while a returned error and a
// thrown exception both roll back.
TEST_F(DbDatabaseTest, TransactionCommitsOrRollsBack) {
  ASSERT_TRUE(db_->Exec("CREATE TABLE x (v INTEGER)"));
  auto ok = db_->Transaction([](Tx& tx) -> std::expected<void, Error> {
    auto r = tx.Exec("INSERT INTO x VALUES (1)");
    if (!r) return std::unexpected(r.error());
    // Reads through tx see the transaction's own uncommitted insert, so the count is already 1.
    auto q = tx.QueryRow("SELECT COUNT(*) FROM x");
    if (!q || !*q || (*q)->Int(0) != 1) return std::unexpected(Error{"not visible", 0});
    return {};
  });
  ASSERT_TRUE(ok) << ok.error().message;

  auto failed = db_->Transaction([](Tx& tx) -> std::expected<void, Error> {
    (void)tx.Exec("INSERT INTO x VALUES (2)");
    return std::unexpected(Error{"changed my mind", 0});
  });
  ASSERT_FALSE(failed);
  // The callback's error reaches the caller unchanged, not replaced by one about the rollback.
  EXPECT_EQ(failed.error().message, "changed my mind");

  // The exception does not leave Transaction; it comes back as an error result.
  auto threw = db_->Transaction([](Tx& tx) -> std::expected<void, Error> {
    (void)tx.Exec("INSERT INTO x VALUES (3)");
    throw std::runtime_error("boom");
  });
  ASSERT_FALSE(threw);

  auto rows = db_->Query("SELECT v FROM x");
  ASSERT_TRUE(rows);
  // Rows 2 and 3 were inserted and then undone, so only the committed 1 is left.
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].Int(0), 1);
  // The handle is usable again after each outcome.
  EXPECT_TRUE(db_->Exec("INSERT INTO x VALUES (4)"));
}

// SQLite keeps the last insert id per connection, and all threads share this one. The id must
// therefore be read before another caller can insert, or a thread would get the id of a row that
// is not its own.
TEST_F(DbDatabaseTest, ConcurrentInsertsEachGetTheirOwnId) {
  ASSERT_TRUE(db_->Exec("CREATE TABLE x (id INTEGER PRIMARY KEY AUTOINCREMENT, tag TEXT)"));
  constexpr int kThreads = 16;
  constexpr int kPerThread = 50;
  std::atomic<int> wrong{0};
  // Sized before the threads start, so each one appends to its own inner vector and the outer one
  // never moves.
  std::vector<std::vector<int64_t>> ids(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        std::string tag = std::to_string(t) + ":" + std::to_string(i);
        auto res = db_->Exec("INSERT INTO x (tag) VALUES (?)", {tag});
        if (!res) {
          ++wrong;
          continue;
        }
        ids[t].push_back(res->last_insert_id);
        // Reading the row back by its id proves that the id belongs to this thread's tag, which a
        // check for distinct ids alone would not.
        auto row = db_->QueryRow("SELECT tag FROM x WHERE id = ?", {res->last_insert_id});
        if (!row || !*row || (*row)->Text(0) != tag) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  std::set<int64_t> all;
  for (const auto& v : ids) all.insert(v.begin(), v.end());
  // 16 threads with 50 inserts each must give 800 different ids.
  EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kPerThread));
}

TEST_F(DbDatabaseTest, LockStatsCountAWaitingCaller) {
  ASSERT_TRUE(db_->Exec("CREATE TABLE x (v INTEGER)"));
  // Declared outside the callback because it can be joined only after the transaction has ended:
  // the thread is waiting for the lock, so a join inside would never return.
  std::thread other;
  auto res = db_->Transaction([&](Tx& tx) -> std::expected<void, Error> {
    // Stats must be readable while the lock is held, as it is called here from inside the
    // transaction.
    uint64_t before = db_->Stats().acquisitions;
    other = std::thread([&] { (void)db_->Exec("INSERT INTO x VALUES (2)"); });
    // The other caller counts its acquisition before it tries the lock, which this
    // transaction still holds, so it must wait.
    while (db_->Stats().acquisitions == before) std::this_thread::yield();
    auto ins = tx.Exec("INSERT INTO x VALUES (1)");
    if (!ins) return std::unexpected(ins.error());
    return {};
  });
  ASSERT_TRUE(res);
  other.join();
  LockStats stats = db_->Stats();
  EXPECT_GE(stats.waits, 1u);
  EXPECT_GT(stats.wait_time.count(), 0);
  // A wait is part of an acquisition, so the first count cannot exceed the second.
  EXPECT_LE(stats.waits, stats.acquisitions);
}

// After Close, each kind of call returns the same recognisable error instead of touching the freed
// handle.
TEST_F(DbDatabaseTest, EveryCallAfterCloseFails) {
  db_->Close();
  db_->Close();  // a second close is harmless
  EXPECT_FALSE(db_->IsOpen());
  auto exec = db_->Exec("SELECT 1");
  ASSERT_FALSE(exec);
  EXPECT_EQ(exec.error().message, "database is closed");
  EXPECT_TRUE(exec.error().IsClosed());
  auto query = db_->Query("SELECT 1");
  ASSERT_FALSE(query);
  EXPECT_EQ(query.error().message, "database is closed");
  EXPECT_FALSE(db_->QueryRow("SELECT 1"));
  EXPECT_FALSE(db_->Ping());
  EXPECT_FALSE(db_->Transaction([](Tx&) -> std::expected<void, Error> { return {}; }));
  EXPECT_FALSE(db_->WithHandle([](sqlite3*) {}));
}

TEST_F(DbDatabaseTest, CloseWhileOthersQueryIsSafe) {
  ASSERT_TRUE(db_->Exec("CREATE TABLE x (v INTEGER)"));
  std::atomic<bool> go{true};
  std::atomic<int> closed_errors{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      while (go) {
        auto r = db_->Exec("INSERT INTO x VALUES (1)");
        // Only the closed error ends a thread here; after any other failure it keeps inserting
        // until go turns false.
        if (!r && r.error().IsClosed()) {
          ++closed_errors;
          return;
        }
      }
    });
  }
  while (db_->Stats().acquisitions < 200) std::this_thread::yield();
  // By now at least 200 acquisitions have been counted, so the close lands among running inserts.
  db_->Close();
  go = false;
  for (auto& th : threads) th.join();
  // One is enough: a thread that sees go turn false before its next call leaves without ever
  // meeting the closed handle.
  EXPECT_GT(closed_errors.load(), 0);
}

// ---- The statement cache ----

TEST_F(DbDatabaseTest, RepeatedTextsReuseOneStatementAndStillSeeNewData) {
  ASSERT_TRUE(db_->Exec("CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT)"));
  // Taken after the CREATE, so the difference at the end comes only from the two texts in the
  // loop.
  const size_t before = db_->CachedStatements();
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(db_->Exec("INSERT INTO t (name) VALUES (?)", {"n" + std::to_string(i)}));
    auto row = db_->QueryRow("SELECT name FROM t WHERE id = ?", {i + 1});
    ASSERT_TRUE(row && row->has_value());
    EXPECT_EQ((*row)->Text("name"), "n" + std::to_string(i));
  }
  // The values are bound and not written into the SQL, so 40 calls use just two different texts
  // and add two statements.
  EXPECT_EQ(db_->CachedStatements(), before + 2);
  // A wrong parameter count on a cached statement is an error and leaves it usable.
  EXPECT_FALSE(db_->QueryRow("SELECT name FROM t WHERE id = ?", {1, 2}));
  auto again = db_->QueryRow("SELECT name FROM t WHERE id = ?", {3});
  ASSERT_TRUE(again && again->has_value());
  // Ids start at 1 and names at n0, so id 3 is n2.
  EXPECT_EQ((*again)->Text(0), "n2");
}

TEST_F(DbDatabaseTest, SeveralStatementsInOneTextRunInOrderAndAreNotKept) {
  const size_t before = db_->CachedStatements();
  // The INSERT can only be prepared after the CREATE ran.
  ASSERT_TRUE(db_->Exec("CREATE TABLE s (v TEXT); INSERT INTO s (v) VALUES (?)", {"a"}));
  ASSERT_TRUE(db_->Exec("DROP TABLE s; CREATE TABLE s (v TEXT); INSERT INTO s (v) VALUES (?)",
                        {"b"}));
  // Neither text adds to the cache, since each holds more than one statement.
  EXPECT_EQ(db_->CachedStatements(), before);
  auto rows = db_->Query("SELECT v FROM s");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  // The second text dropped the table first, so "a" is gone and only "b" is left.
  EXPECT_EQ((*rows)[0].Text(0), "b");
}

// A kept statement was prepared against the old table. After ALTER TABLE the same text must show
// the new column, with its name and declared type read afresh, or SELECT * would go on giving one
// column.
TEST_F(DbDatabaseTest, CachedQueryFollowsSchemaChanges) {
  ASSERT_TRUE(db_->Exec("CREATE TABLE t (a TEXT)"));
  ASSERT_TRUE(db_->Exec("INSERT INTO t (a) VALUES ('x')"));
  ASSERT_TRUE(db_->QueryRow("SELECT * FROM t"));  // kept from its second use
  auto first = db_->QueryRow("SELECT * FROM t");
  ASSERT_TRUE(first && first->has_value());
  EXPECT_EQ((*first)->size(), 1);

  ASSERT_TRUE(db_->Exec("ALTER TABLE t ADD COLUMN made DATETIME DEFAULT '2026-12-19 09:15:00'"));
  auto second = db_->QueryRow("SELECT * FROM t");
  ASSERT_TRUE(second && second->has_value());
  ASSERT_EQ((*second)->size(), 2);
  EXPECT_EQ((*second)->ColumnName(1), "made");
  EXPECT_EQ((*second)->Text("made"), "2026-12-19T09:15:00Z");  // read as a date column
  // The row read before the change keeps its own column names.
  EXPECT_EQ((*first)->ColumnName(0), "a");
}

TEST_F(DbDatabaseTest, AStoppedQueryDoesNotKeepReadingTheFile) {
  ASSERT_TRUE(db_->Exec("CREATE TABLE t (a INTEGER)"));
  // Three rows are needed so that a query which stops at the first still has some left to read.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(db_->Exec("INSERT INTO t (a) VALUES (?)", {i}));
  for (int i = 0; i < 2; ++i) {  // the second run is on the kept statement
    auto row = db_->QueryRow("SELECT a FROM t ORDER BY a");  // stops after the first of three
    ASSERT_TRUE(row && row->has_value());
  }

  // Another connection gets the exclusive lock at once: no statement of ours still holds a
  // read of the file.
  auto other = Database::Open(db_->Path());
  ASSERT_TRUE(other);
  // With no busy timeout, a lock still held shows up as an immediate error instead of a wait that
  // might hide it.
  ASSERT_TRUE((*other)->Exec("PRAGMA busy_timeout = 0"));
  auto begin = (*other)->Exec("BEGIN EXCLUSIVE");
  ASSERT_TRUE(begin) << begin.error().message;
  ASSERT_TRUE((*other)->Exec("COMMIT"));
}

TEST_F(DbDatabaseTest, CacheStaysBoundedAndDroppedTextsStillRun) {
  ASSERT_TRUE(db_->Exec("CREATE TABLE t (a INTEGER)"));
  ASSERT_TRUE(db_->Exec("INSERT INTO t (a) VALUES (7)"));
  // The number is written into the SQL on purpose: binding it would give one text for every i, and
  // the cache would never fill.
  auto text = [](int i) { return "SELECT a + " + std::to_string(i) + " FROM t"; };
  // A text run once is not kept.
  ASSERT_TRUE(db_->QueryRow("SELECT a FROM t WHERE a > 0"));
  const size_t once = db_->CachedStatements();
  ASSERT_TRUE(db_->QueryRow("SELECT a FROM t WHERE a > 0"));
  EXPECT_EQ(db_->CachedStatements(), once + 1);
  for (int i = 0; i < static_cast<int>(kStatementCacheSize) + 50; ++i) {
    // Two uses each, as a text is kept only from its second use.
    for (int use = 0; use < 2; ++use) {
      auto row = db_->QueryRow(text(i));
      ASSERT_TRUE(row && row->has_value());
    }
  }
  // 50 more texts than the cache can hold were used, so the count must stop at the limit.
  EXPECT_EQ(db_->CachedStatements(), kStatementCacheSize);
  auto oldest = db_->QueryRow(text(0));  // dropped, prepared again
  ASSERT_TRUE(oldest && oldest->has_value());
  // text(0) adds 0 to the stored 7, so the right result shows that dropping a statement costs only
  // a new prepare.
  EXPECT_EQ((*oldest)->Int(0), 7);
  EXPECT_EQ(db_->CachedStatements(), kStatementCacheSize);
}

// The same two texts run in three transactions in a row, so statements kept from one must work in
// the next, after a commit as well as after a rollback.
TEST_F(DbDatabaseTest, TransactionStatementsShareTheCache) {
  ASSERT_TRUE(db_->Exec("CREATE TABLE t (a INTEGER)"));
  for (int round = 0; round < 3; ++round) {
    auto ok = db_->Transaction([&](Tx& tx) -> std::expected<void, Error> {
      auto ins = tx.Exec("INSERT INTO t (a) VALUES (?)", {round});
      if (!ins) return std::unexpected(ins.error());
      auto n = tx.QueryRow("SELECT COUNT(*) FROM t");
      if (!n) return std::unexpected(n.error());
      // EXPECT and not ASSERT, because a fatal assertion expands to a plain return, which does not
      // compile in a callback that returns a value.
      EXPECT_EQ((*n)->Int(0), round + 1);
      return {};
    });
    ASSERT_TRUE(ok) << ok.error().message;
  }
  auto rolled = db_->Transaction([&](Tx& tx) -> std::expected<void, Error> {
    auto ins = tx.Exec("INSERT INTO t (a) VALUES (?)", {99});
    if (!ins) return std::unexpected(ins.error());
    return std::unexpected(Error{"changed my mind", 0});
  });
  EXPECT_FALSE(rolled);
  auto n = db_->QueryRow("SELECT COUNT(*) FROM t");
  ASSERT_TRUE(n);
  // The three committed rounds remain, and the row with 99 was rolled back. This is the same COUNT
  // text as inside the transactions, so a kept statement must not bring back an older result.
  EXPECT_EQ((*n)->Int(0), 3);
}

TEST_F(DbDatabaseTest, HeldLongerThanSeesARunningCallOnly) {
  // An idle handle is not held at all, so even a limit of zero gives false.
  EXPECT_FALSE(db_->HeldLongerThan(std::chrono::nanoseconds(0)));
  // Both promises are declared before the thread, which uses them by reference. One reports that
  // the transaction is running, the other keeps it open until the checks are done.
  std::promise<void> release;
  std::promise<void> holding;
  std::thread writer([&] {
    (void)db_->Transaction([&](Tx&) -> std::expected<void, Error> {
      holding.set_value();
      release.get_future().wait();
      return {};
    });
  });
  holding.get_future().wait();
  while (!db_->HeldLongerThan(std::chrono::nanoseconds(0))) std::this_thread::yield();
  // This call returns while the writer still holds the handle, so it cannot be waiting for the
  // lock itself; if it did, release would never be set.
  EXPECT_FALSE(db_->HeldLongerThan(std::chrono::hours(1)));
  release.set_value();
  writer.join();
  // Checked only after the join, when the transaction is certain to have ended.
  EXPECT_FALSE(db_->HeldLongerThan(std::chrono::nanoseconds(0)));
}

TEST(DbOpenTest, MissingDirectoryAndNonDatabaseFail) {
  TempDir dir;
  // Open creates the file if needed but not the directories above it, so a missing parent is an
  // error at once.
  auto missing = Database::Open(dir.File("no/such/dir/x.sqlite"));
  EXPECT_FALSE(missing);

  std::string junk = dir.File("junk.sqlite");
  FILE* f = std::fopen(junk.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fputs("this is not a database file, just some text that is long enough to matter", f);
  // Closing writes out the buffered text, so the file has its content before SQLite opens it.
  std::fclose(f);
  auto opened = Database::Open(junk);
  ASSERT_TRUE(opened);  // opening is lazy
  // SQLite reads the file header on first use, so the wrong format shows up here. A caller that
  // wants to know at startup must call Ping after Open.
  auto ping = (*opened)->Ping();
  ASSERT_FALSE(ping);
  EXPECT_NE(ping.error().message.find("not a database"), std::string::npos) << ping.error().message;
}

}  // namespace
}  // namespace qv::db
