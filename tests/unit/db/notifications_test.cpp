// The notification tables' store on a migrated database: whose notifications a user sees and
// marks, paging and order, the rule update's fragments, and rows the records cannot hold.
#include "db/notifications.h"

#include <gtest/gtest.h>

#include "db_test_util.h"

namespace qv::db {
namespace {

// Runs the notification store on a newly migrated database for each test and checks both its
// answers and the rows it leaves. Notification rows are inserted with plain SQL, so a test can
// choose the owner, the creation time and the read flag, and are then read through the store.
// Rules, channels and deliveries go in through the store itself. IsRead and the final count query
// bypass the store, so its marking and deleting are judged by the table contents.
class DbNotificationStoreTest : public ::testing::Test {
 protected:
  int64_t AddNotification(std::optional<int64_t> user, std::string title,
                          std::string created = "2026-01-01 00:00:00", bool read = false) {
    // A nullopt user is bound as NULL, which makes the row unaddressed: it belongs to no single
    // user and shows up in everyone's list.
    auto r = m_.db().Exec(
        "INSERT INTO notifications (user_id, level, title, message, read, created_at) "
        "VALUES (?, 'info', ?, 'm', ?, ?)",
        {user, title, read, created});
    EXPECT_TRUE(r.has_value());
    return r ? r->last_insert_id : 0;
  }
  std::vector<std::string> Titles(int64_t user, int64_t limit = 50, int64_t offset = 0) {
    std::vector<std::string> out;
    auto rows = store_.ListForUser(user, limit, offset);
    EXPECT_TRUE(rows.has_value());
    for (const auto& r : *rows) out.push_back(r.title);
    return out;
  }
  // Reads the flag straight from the table, so a wrong count from MarkRead cannot hide an
  // unchanged or wrongly changed row.
  bool IsRead(int64_t id) {
    return m_.db().QueryRow("SELECT read FROM notifications WHERE id = ?", {id}).value()->Int(0);
  }

  // Members are built in declaration order and store_ takes m_.db() in its initializer, so m_ has
  // to stay above store_.
  testing::MigratedDB m_;
  NotificationStore store_{m_.db()};
};

TEST_F(DbNotificationStoreTest, AUserSeesOwnAndUnaddressedNeverOthers) {
  const int64_t mine = AddNotification(1, "mine", "2026-01-01 00:00:02");
  const int64_t engine = AddNotification(std::nullopt, "engine", "2026-01-01 00:00:03");
  // The other user's row is the newest, so if ownership were not filtered it would come first in
  // user 1's list.
  const int64_t theirs = AddNotification(2, "theirs", "2026-01-01 00:00:04");
  EXPECT_EQ(Titles(1), (std::vector<std::string>{"engine", "mine"}));
  EXPECT_EQ(store_.UnreadCount(1).value(), 2);

  auto rows = store_.ListForUser(1, 50, 0).value();
  EXPECT_FALSE(rows[0].user_id.has_value());
  EXPECT_EQ(rows[1].user_id, 1);
  EXPECT_EQ(rows[0].created_at, "2026-01-01T00:00:03Z");

  // Marking another user's row matches nothing and answers 0 rather than an error. The id "abc"
  // below, which is no number, is treated the same way.
  EXPECT_EQ(store_.MarkRead(std::to_string(theirs), 1).value(), 0);
  EXPECT_FALSE(IsRead(theirs));
  EXPECT_EQ(store_.MarkRead(std::to_string(engine), 1).value(), 1);
  EXPECT_EQ(store_.MarkRead(std::to_string(engine), 1).value(), 1);  // already read: matched
  EXPECT_EQ(store_.MarkRead("abc", 1).value(), 0);
  // The unaddressed row's one flag is shared: user 2 sees it read too.
  EXPECT_EQ(store_.UnreadCount(2).value(), 1);

  // Only "mine" is still unread for user 1 here, because "engine" was marked above; user 2's row
  // has to stay unread.
  ASSERT_TRUE(store_.DismissAll(1).has_value());
  EXPECT_TRUE(IsRead(mine));
  EXPECT_FALSE(IsRead(theirs));
  EXPECT_EQ(store_.UnreadCount(1).value(), 0);
}

TEST_F(DbNotificationStoreTest, NewestFirstWithLimitAndOffset) {
  AddNotification(1, "a", "2026-01-01 00:00:01");
  AddNotification(1, "b", "2026-01-01 00:00:05");
  AddNotification(1, "c", "2026-01-01 00:00:05");  // same second: the later row first
  AddNotification(std::nullopt, "d", "2026-01-01 00:00:03");
  EXPECT_EQ(Titles(1), (std::vector<std::string>{"c", "b", "d", "a"}));
  EXPECT_EQ(Titles(1, 2, 0), (std::vector<std::string>{"c", "b"}));
  // Skipping c, b and d leaves one row, so a limit of 2 returns just "a". An offset past the end
  // gives an empty list, not an error.
  EXPECT_EQ(Titles(1, 2, 3), (std::vector<std::string>{"a"}));
  EXPECT_TRUE(Titles(1, 5, 9).empty());
}

TEST_F(DbNotificationStoreTest, RowsWithANullTheRecordCannotHoldAreLeftOut) {
  AddNotification(1, "kept");
  // Naming the read column with an explicit NULL stores NULL even if the column has a default.
  ASSERT_TRUE(
      m_.db().Exec("INSERT INTO notifications (user_id, title, message, read) "
                   "VALUES (1, 't', 'm', NULL)"));
  EXPECT_EQ(Titles(1), (std::vector<std::string>{"kept"}));
  ASSERT_TRUE(
      m_.db().Exec("INSERT INTO notification_rules (name, condition_type, "
                   "condition_value, level) VALUES ('r', 'cpu_usage', '1', NULL)"));
  EXPECT_TRUE(store_.ListRules().value().empty());
}

TEST_F(DbNotificationStoreTest, RuleUpdateSetsOnlyWhatIsGiven) {
  const int64_t id = store_.CreateRule("cpu", "cpu_usage", "80", "warning").value();
  const std::string key = std::to_string(id);
  struct Case {
    const char* name;
    RuleChanges changes;
    RuleRow want;
  } cases[] = {
      {"name only", {.name = "CPU"}, {id, "CPU", "cpu_usage", "80", "warning", true, ""}},
      {"disable only", {.enabled = false}, {id, "CPU", "cpu_usage", "80", "warning", false, ""}},
      {"all",
       {"N", "anything", "90", "critical", true},
       {id, "N", "anything", "90", "critical", true, ""}},
  };
  // The cases run in order on one rule and build on each other: "disable only" still expects the
  // name CPU set by the case before it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(store_.UpdateRule(key, c.changes).has_value());
    RuleRow got = store_.ListRules().value().at(0);
    got.created_at.clear();
    EXPECT_EQ(got.name, c.want.name);
    EXPECT_EQ(got.condition_type, c.want.condition_type);
    EXPECT_EQ(got.condition_value, c.want.condition_value);
    EXPECT_EQ(got.level, c.want.level);
    EXPECT_EQ(got.enabled, c.want.enabled);
  }
  // A change set with no fields is refused, while an id that matches no rule counts as success, so
  // success does not prove that a rule was changed.
  EXPECT_FALSE(store_.UpdateRule(key, {}).has_value());
  EXPECT_TRUE(store_.UpdateRule("999", {.name = "x"}).has_value());  // unknown id: no error
}

TEST_F(DbNotificationStoreTest, ChannelsAndTheDeliveryLog) {
  const int64_t id = store_.CreateChannel("ops", "custom", "enc:v1:x", true).value();
  auto found = store_.FindChannel(std::to_string(id)).value();
  ASSERT_TRUE(found.has_value());
  // The config comes back exactly as it was handed in, prefix included; the store does not try to
  // open it.
  EXPECT_EQ(found->config, "enc:v1:x");
  EXPECT_TRUE(found->enabled);
  // An unknown key is a successful lookup holding an empty optional, so callers have two levels to
  // check.
  EXPECT_FALSE(store_.FindChannel("nope").value().has_value());
  ASSERT_TRUE(store_.RecordDelivery({id, "custom", 0, "failed", 3, "HTTP 500", "now"}));
  ASSERT_TRUE(store_.DeleteChannel(std::to_string(id)).has_value());
  EXPECT_TRUE(store_.ListChannels().value().empty());
  // The channel's log rows stay.
  EXPECT_EQ(m_.db().QueryRow("SELECT COUNT(*) FROM notification_delivery_log").value()->Int(0), 1);
}

}  // namespace
}  // namespace qv::db
