// Tests of the disk quota service over a migrated database, with the two scripts replaced by a
// recording runner that answers as each test scripts.
#include "services/quotas.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "../db/db_test_util.h"
#include "db/user_quotas.h"

namespace qv::services {
namespace {

// FakeScripts answers `bash SCRIPT ARGS...` by the script's file name.
struct FakeScripts {
  struct Answer {
    std::string output;
    std::string error;  // "" for success
  };
  // Both scripts succeed until a test replaces an answer, with zero usage and an accepted quota
  // change, so a test sets up only the script it cares about.
  std::map<std::string, Answer> answers = {{"showspace", {"{\"user\":\"x\",\"bytes\":0}", ""}},
                                           {"setdisk", {"{\"ok\":true}", ""}}};
  // Full argument lists in the order of the runs; tests use the order as well as the contents.
  std::vector<std::vector<std::string>> calls;

  // The returned function holds a pointer to this object, so the object must outlive each service
  // built with it. Answers are looked up at call time, which lets a test change them between
  // calls.
  ScriptRunner Runner() {
    return [this](const std::vector<std::string>& argv, std::chrono::milliseconds) {
      calls.push_back(argv);
      base::RunResult r;
      const std::string& script = argv.at(1);
      // The directory depends on how the script path was resolved, so only the part after the last
      // slash is used. Without a slash, rfind gives npos, and npos + 1 wraps to 0, which keeps the
      // whole text.
      const std::string name = script.substr(script.rfind('/') + 1);
      // A script name with no entry makes at() throw, so an unexpected script cannot pass
      // unnoticed.
      const Answer& a = answers.at(name);
      r.output = a.output;
      r.error = a.error;
      r.exit_code = a.error.empty() ? 0 : 1;
      return r;
    };
  }
  void Usage(int64_t bytes) {
    answers["showspace"] = {"{\"user\":\"x\",\"bytes\":" + std::to_string(bytes) + "}", ""};
  }
  // The output is filled in although the run fails, because the service's error message quotes it
  // after the exit status.
  void FailUsage() { answers["showspace"] = {"showspace: no such user\n", "exit status 1"}; }
};

class QuotaServiceTest : public ::testing::Test {
 protected:
  // User 3 exists but has a name that the user-name rule refuses, which separates "unknown user"
  // from "bad name". No quota rows are stored here, so each test begins with unconfigured users.
  void SetUp() override {
    ASSERT_TRUE(db_.db()
                    .Exec("INSERT INTO users (id, username, email, role) VALUES "
                          "(1, 'alice', 'a@x', 'admin'), (2, 'bob', 'b@x', 'user'), "
                          "(3, '-rf', 'c@x', 'user')")
                    .has_value());
  }
  // Each call builds a new service over the same database and scripts, so what one call leaves for
  // the next must have gone through the database.
  QuotaService Service() { return QuotaService(&db_.db(), {.run = scripts_.Runner()}); }
  // Writes the row straight through the store, with no script run and no checks by the service.
  // The name is free to differ from the one in users, which one test relies on. A failed ASSERT
  // leaves only this helper, not the calling test.
  void StoreRow(int64_t id, const std::string& name, int64_t quota, int64_t used,
                const std::string& status = "active") {
    models::UserQuotaRecord r;
    r.UserID = id;
    r.Username = name;
    r.QuotaBytes = quota;
    r.UsedBytes = used;
    r.Status = status;
    ASSERT_TRUE(db::UserQuotaStore(db_.db()).Upsert(r).has_value());
  }

  db::testing::MigratedDB db_;
  FakeScripts scripts_;
};

TEST_F(QuotaServiceTest, SetQuotaRunsTheQuotaScriptWithTheRoundedSizeAndStoresExactBytes) {
  struct Case {
    int64_t bytes;
    std::string size_arg;
  };
  // The script takes whole units, so it gets a size rounded up, such as 2GB for 1610612736 bytes,
  // while the database must keep the exact count. Rounding up means the limit the script sets is
  // never below the stored one.
  const Case cases[] = {{1610612736, "2GB"},
                        {500000, "1MB"},
                        {(int64_t{1} << 40) + 1, "2TB"},
                        {INT64_MAX, "8388608TB"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    // The recorder only appends, so without this the counts and positions below would include runs
    // from the previous case.
    scripts_.calls.clear();
    scripts_.Usage(1234);
    auto got = Service().SetQuotaForUserID(1, c.bytes, "", "", "");
    ASSERT_TRUE(got.has_value()) << got.error().message;
    ASSERT_FALSE(scripts_.calls.empty());
    const std::vector<std::string>& first = scripts_.calls.front();
    ASSERT_EQ(first.size(), 7u);
    EXPECT_EQ(first[0], "bash");
    // The first two arguments are bash and the script path; the path depends on the host, so the
    // comparison starts after it.
    EXPECT_EQ(std::vector<std::string>(first.begin() + 2, first.end()),
              (std::vector<std::string>{"--username", "alice", "--size", c.size_arg, "--json"}));
    // Usage is measured after the change and again by the refresh.
    ASSERT_EQ(scripts_.calls.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(scripts_.calls[1].begin() + 2, scripts_.calls[1].end()),
              (std::vector<std::string>{"--user", "alice", "--json"}));
    EXPECT_EQ(got->QuotaBytes, c.bytes);
    EXPECT_EQ(got->UsedBytes, 1234);
    // An empty source argument is stored as "manual".
    EXPECT_EQ(got->Source, "manual");
    // Reads the column directly, so the check on exact bytes does not depend on the record the
    // service returned.
    auto row = db_.db().QueryRow("SELECT quota_bytes FROM user_quotas WHERE user_id = 1");
    ASSERT_TRUE(row && row->has_value());
    EXPECT_EQ((*row)->Int(0), c.bytes);
  }
}

TEST_F(QuotaServiceTest, SetQuotaMakesASuspendedRecordActiveAndKeepsTheGivenOrigin) {
  // The status starts as "suspended" so that the "active" below can come only from setting the
  // quota.
  StoreRow(2, "bob", 100, 10, "suspended");
  auto got = Service().SetQuotaForUserID(2, 5 << 20, "billing_webhook", "whmcs", "svc-9");
  ASSERT_TRUE(got.has_value()) << got.error().message;
  EXPECT_EQ(got->Status, "active");
  EXPECT_EQ(got->Source, "billing_webhook");
  EXPECT_EQ(got->BillingProvider, "whmcs");
  EXPECT_EQ(got->BillingExternalID, "svc-9");
}

TEST_F(QuotaServiceTest, FailedQuotaScriptStoresNothingAndSaysWhy) {
  StoreRow(2, "bob", 100, 10);
  // The leading spaces and the final newline are there to be trimmed: the message must hold the
  // output as one clean phrase in parentheses after the exit status.
  scripts_.answers["setdisk"] = {"  setquota: quota limit refused\n", "exit status 2"};
  auto got = Service().SetQuotaForUserID(2, 5 << 20, "", "", "");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind, QuotaErrorKind::kFailed);
  EXPECT_EQ(got.error().message, "setdisk failed: exit status 2 (setquota: quota limit refused)");
  // The script runs before the store is written, so after its failure the earlier quota of 100
  // must still be there.
  auto row = db::UserQuotaStore(db_.db()).Get(2);
  ASSERT_TRUE(row && row->has_value());
  EXPECT_EQ((*row)->QuotaBytes, 100);
}

TEST_F(QuotaServiceTest, FailedMeasurementAfterTheQuotaChangeStoresNoUsage) {
  StoreRow(2, "bob", 100, 70);
  // The quota script still succeeds and only the measurement fails. The call therefore succeeds,
  // and the earlier usage of 70 is replaced by 0 instead of being carried over to the new quota.
  scripts_.FailUsage();
  auto got = Service().SetQuotaForUserID(2, 1000, "", "", "");
  ASSERT_TRUE(got.has_value()) << got.error().message;
  EXPECT_EQ(got->QuotaBytes, 1000);
  EXPECT_EQ(got->UsedBytes, 0);
}

TEST_F(QuotaServiceTest, UnknownUsersAndBadNamesFailBeforeAnyScriptRuns) {
  // User 99 has no row in users, which gives kNotFound; user 3 has one but fails the name rule,
  // which gives kInvalid. The message of the second starts with the name of the method that
  // refused it.
  auto missing = Service().SetQuotaForUserID(99, 1000, "", "", "");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, QuotaErrorKind::kNotFound);
  EXPECT_NE(missing.error().message.find("no rows"), std::string::npos);
  auto bad = Service().SetQuotaForUserID(3, 1000, "", "", "");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind, QuotaErrorKind::kInvalid);
  EXPECT_EQ(bad.error().message, "SetQuotaForUserID: invalid username format: \"-rf\"");
  // One character over the limit of 32; this method takes a name directly, so it must apply the
  // rule itself.
  auto usage = Service().DetectUserUsageBytes(std::string(33, 'a'));
  ASSERT_FALSE(usage.has_value());
  EXPECT_EQ(usage.error().message.rfind("DetectUserUsageBytes: invalid username format", 0), 0u);
  EXPECT_EQ(Service().GetUserQuotaRecord(99).error().kind, QuotaErrorKind::kNotFound);
  // A bad name of a user that exists reads the default record, as any failed refresh does.
  auto read = Service().GetUserQuotaRecord(3);
  ASSERT_TRUE(read.has_value());
  EXPECT_FALSE(read->Configured);
  // Covers all the calls above at once: not one of them may have reached a script.
  EXPECT_TRUE(scripts_.calls.empty());
}

TEST_F(QuotaServiceTest, UsageAnswersThatAreNotOneIntegerObjectFailToParse) {
  // A warning before the object, an array, a fraction, a number in quotes, a number past int64
  // (2^64 - 1) and empty output. Each run reports success, so the refusal comes from parsing
  // alone.
  const std::string outputs[] = {"warning: slow disk\n{\"user\":\"bob\",\"bytes\":5}",
                                 "[1,2]",
                                 "{\"bytes\":1.5}",
                                 "{\"bytes\":\"5\"}",
                                 "{\"bytes\":18446744073709551615}",
                                 ""};
  for (const std::string& out : outputs) {
    SCOPED_TRACE(out);
    scripts_.answers["showspace"] = {out, ""};
    auto got = Service().DetectUserUsageBytes("bob");
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message.rfind("showspace output parse failed: ", 0), 0u)
        << got.error().message;
  }
  // A well-formed object without the bytes field is not an error; it counts as zero usage.
  scripts_.answers["showspace"] = {"{\"user\":\"bob\"}", ""};
  EXPECT_EQ(Service().DetectUserUsageBytes("bob").value(), 0);
}

TEST_F(QuotaServiceTest, FailingUsageScriptWithAndWithoutAQuota) {
  scripts_.FailUsage();
  // No row and no quota: the refresh fails, the read gives the default record.
  auto refresh = Service().RefreshUserQuotaRecord(2);
  ASSERT_FALSE(refresh.has_value());
  // A refresh passes the script's failure on, whereas the read below hides it behind a default
  // record with Configured false.
  EXPECT_EQ(refresh.error().message, "showspace failed: exit status 1 (showspace: no such user)");
  auto got = Service().GetUserQuotaRecord(2);
  ASSERT_TRUE(got.has_value()) << got.error().message;
  EXPECT_EQ(got->Status, "active");
  EXPECT_EQ(got->Source, "manual");
  EXPECT_EQ(got->QuotaBytes, 0);
  EXPECT_FALSE(got->Configured);
  // With a quota the stored usage is kept and the refresh succeeds.
  StoreRow(2, "bob-old-name", 1000, 600, "suspended");
  auto kept = Service().RefreshUserQuotaRecord(2);
  ASSERT_TRUE(kept.has_value()) << kept.error().message;
  EXPECT_EQ(kept->UsedBytes, 600);
  EXPECT_EQ(kept->Username, "bob");
  EXPECT_EQ(kept->Status, "suspended");
}

TEST_F(QuotaServiceTest, HeadroomCountsUsagePlusIncomingAgainstTheQuota) {
  struct Case {
    int64_t quota, used, incoming;
    bool allowed;
  };
  // Usage that lands exactly on the quota is allowed: 60 + 40 fits in 100, and 60 + 41 does not. A
  // quota of 0 means no limit. In the fourth case 1 + INT64_MAX would overflow a plain sum, yet
  // the answer must be a refusal; in the last the sum equals the quota and fits.
  const Case cases[] = {
      {100, 60, 40, true},
      {100, 60, 41, false},
      {0, 60, INT64_MAX, true},
      {100, 1, INT64_MAX, false},
      {INT64_MAX, 0, INT64_MAX, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.quota) + "/" + std::to_string(c.used) + "+" +
                 std::to_string(c.incoming));
    // The suspended status shows that headroom depends on the numbers and not on the status. The
    // script reports the same usage as the row, so a refresh does not change the case.
    StoreRow(2, "bob", c.quota, c.used, "suspended");
    scripts_.Usage(c.used);
    auto got = Service().HasQuotaHeadroom(2, c.incoming);
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(got->allowed, c.allowed);
    EXPECT_EQ(got->record.UsedBytes, c.used);
  }
}

TEST_F(QuotaServiceTest, UsageOverTheQuotaIsReportedAsItIs) {
  StoreRow(2, "bob", 100, 0);
  scripts_.Usage(150);
  auto got = Service().GetUserQuotaRecord(2);
  ASSERT_TRUE(got.has_value());
  // The percentage is not capped at 100: 150 of 100 bytes reads as 150. Available bytes, in
  // contrast, stop at 0 and do not become -50.
  EXPECT_DOUBLE_EQ(got->UsagePct, 150);
  EXPECT_DOUBLE_EQ(got->Percentage, 150);
  EXPECT_EQ(got->AvailableBytes, 0);
}

TEST_F(QuotaServiceTest, OneRowReadsItsTimeAsRFC3339WhileTheListKeepsTheStoredText) {
  // Plain SQL puts the time in with a space and no zone, the form SQLite itself writes, and leaves
  // status and source to the table's defaults.
  ASSERT_TRUE(db_.db()
                  .Exec("INSERT INTO user_quotas (user_id, username, quota_bytes, used_bytes, "
                        "updated_at) VALUES (2, 'old', 2147483648, 1073741824, "
                        "'2026-12-19 09:15:00')")
                  .has_value());
  auto row = db::UserQuotaStore(db_.db()).Get(2);
  ASSERT_TRUE(row && row->has_value());
  // Reading one row turns the space into a T and adds a Z; the list further down returns the same
  // column unchanged.
  EXPECT_EQ((*row)->UpdatedAt, "2026-12-19T09:15:00Z");
  auto list = Service().ListUserQuotaRecords();
  ASSERT_TRUE(list.has_value());
  // One entry per user, not per quota row: only user 2 has a row. That row says "old", so "bob" in
  // the list shows that names come from users.
  ASSERT_EQ(list->size(), 3u);
  // Ascending names, as stored in users; users without a row read the defaults.
  EXPECT_EQ((*list)[0].Username, "-rf");
  EXPECT_EQ((*list)[1].Username, "alice");
  EXPECT_EQ((*list)[1].UpdatedAt, "");
  EXPECT_EQ((*list)[1].Status, "active");
  EXPECT_EQ((*list)[1].Source, "manual");
  const models::UserQuotaRecord& bob = (*list)[2];
  EXPECT_EQ(bob.Username, "bob");
  EXPECT_EQ(bob.UpdatedAt, "2026-12-19 09:15:00");
  // 1073741824 bytes are 2^30, so used is 1 GB of 2 GB, which is 50 percent with 2^30 bytes
  // available.
  EXPECT_DOUBLE_EQ(bob.UsedGB, 1);
  EXPECT_DOUBLE_EQ(bob.TotalGB, 2);
  EXPECT_DOUBLE_EQ(bob.UsagePct, 50);
  EXPECT_EQ(bob.AvailableBytes, 1073741824);
  // The list is built from stored values only; measuring would cost one script run per user.
  EXPECT_TRUE(scripts_.calls.empty());
}

TEST(QuotaScriptPathTest, OverrideIsTrimmedAndTakenAsItIs) {
  // The path does not exist, which shows that an override is not checked against the disk; only
  // the white space around it goes.
  EXPECT_EQ(ResolveSystemScriptPath("  /nowhere/showspace \n", "showspace"), "/nowhere/showspace");
  // With no override and no such script to be found, the result is still a path, relative to the
  // working directory, rather than an empty text.
  EXPECT_EQ(ResolveSystemScriptPath("", "no-such-script-here"),
            "packages/system/no-such-script-here");
}

}  // namespace
}  // namespace qv::services
