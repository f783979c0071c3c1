// Tests of the OpenID Connect stores: digests in the key columns, the single hand-over of
// codes, refresh tokens and device grants, the consent upsert and the client registry.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "db/oidc_clients.h"
#include "db/oidc_grants.h"
#include "db_test_util.h"

namespace qv::db {
namespace {

// Drives the grant store and the client registry on a migrated database and compares their answers
// with the table contents. Each call to grants() or clients() builds a new store over the same
// db_, so state passes from one call to the next through the database alone. Grants are inserted
// and looked up by their plain secret while the key column holds its digest. Race sends the same
// hand-over from six threads, of which one may win.
class DbOIDCTest : public ::testing::Test {
 protected:
  OIDCGrantStore grants() { return OIDCGrantStore(db_.db()); }
  OIDCClientStore clients() { return OIDCClientStore(db_.db()); }
  // Only the first column of each row is kept, so the query must select the wanted value first. A
  // failed query marks the test as failed and gives an empty list.
  std::vector<std::string> Column(const std::string& sql) {
    std::vector<std::string> out;
    auto rows = db_.db().Query(sql);
    EXPECT_TRUE(rows.has_value());
    if (rows) {
      for (const Row& r : *rows) out.push_back(r.Text(0));
    }
    return out;
  }
  // Race runs `take` on several threads at once and answers how many saw one changed row.
  int Race(const std::function<std::expected<int64_t, Error>()>& take) {
    std::atomic<int> winners{0}, failures{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 6; ++i) {
      threads.emplace_back([&] {
        auto r = take();
        // Losing is not an error: a thread that comes too late must get a count of 0, and any
        // error fails the test through the check after the joins.
        if (!r) failures++;
        if (r && *r == 1) winners++;
      });
    }
    // The threads use the local counters and `take` by reference, so all of them must end before
    // the counters are read and the function returns.
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    return winners.load();
  }
  testing::MigratedDB db_;
};

TEST_F(DbOIDCTest, SecretsAreKeptAsDigests) {
  ASSERT_TRUE(grants().InsertCode(
      "the-code", {"c", 1, "https://r", "openid", "", "", "2030-01-01T00:00:00Z", false}));
  ASSERT_TRUE(
      grants().InsertRefresh("the-refresh", {"c", 1, "openid", "2030-01-01T00:00:00Z", false}));
  ASSERT_TRUE(grants().InsertDevice(
      "the-device", {"BCDF-GHJK", "c", "openid", std::nullopt, "2030-01-01T00:00:00Z", "pending"}));
  // Comparing the whole column also shows that exactly one row was written.
  EXPECT_EQ(Column("SELECT code FROM oidc_auth_codes"), (std::vector{GrantDigest("the-code")}));
  EXPECT_EQ(Column("SELECT token FROM oidc_refresh_tokens"),
            (std::vector{GrantDigest("the-refresh")}));
  EXPECT_EQ(Column("SELECT device_code FROM oidc_device_codes"),
            (std::vector{GrantDigest("the-device")}));
  // This is the published SHA-256 value for "abc" in lowercase hex. A different digest or letter
  // case would leave rows already stored impossible to find.
  EXPECT_EQ(GrantDigest("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  auto code = grants().FindCode("the-code");
  ASSERT_TRUE(code && code->has_value());
  EXPECT_EQ((*code)->redirect_uri, "https://r");
  EXPECT_FALSE((*code)->used);
  // FindCode digests its argument, so a digest read from the table is digested again and matches
  // no row.
  auto by_digest = grants().FindCode(GrantDigest("the-code"));
  ASSERT_TRUE(by_digest.has_value());
  EXPECT_FALSE(by_digest->has_value()) << "the stored digest is not itself a code";
}

TEST_F(DbOIDCTest, EachGrantIsHandedOverOnce) {
  // The expiry given here is the text "x", and the hand-over still succeeds, so these calls do not
  // judge expiry themselves.
  ASSERT_TRUE(grants().InsertCode("code", {"c", 1, "r", "openid", "", "", "x", false}));
  EXPECT_EQ(Race([&] { return grants().MarkCodeUsed("code"); }), 1);
  // A used code stays in the table with its flag set, and so does a revoked refresh token; an
  // approved device row is gone once taken.
  EXPECT_TRUE((*grants().FindCode("code"))->used);

  ASSERT_TRUE(grants().InsertRefresh("rt", {"c", 1, "openid", "x", false}));
  EXPECT_EQ(Race([&] { return grants().ConsumeRefresh("rt"); }), 1);
  EXPECT_TRUE((*grants().FindRefresh("rt"))->revoked);

  ASSERT_TRUE(
      grants().InsertDevice("dc", {"BCDF-GHJK", "c", "openid", std::nullopt, "x", "pending"}));
  EXPECT_EQ(*grants().TakeApprovedDevice("dc"), 0) << "a pending row is not handed over";
  EXPECT_EQ(*grants().DecideDevice("BCDF-GHJK", "approved", 5), 1);
  // The first decision stands: the denial by user 6 changes no row, so the status stays approved
  // and the user stays 5.
  EXPECT_EQ(*grants().DecideDevice("BCDF-GHJK", "denied", 6), 0) << "only pending rows change";
  auto row = grants().FindDevice("dc");
  ASSERT_TRUE(row && row->has_value());
  EXPECT_EQ((*row)->status, "approved");
  EXPECT_EQ((*row)->user_id, 5);
  EXPECT_FALSE(grants().PendingByUserCode("BCDF-GHJK")->has_value());
  EXPECT_EQ(Race([&] { return grants().TakeApprovedDevice("dc"); }), 1);
  EXPECT_FALSE(grants().FindDevice("dc")->has_value());
}

TEST_F(DbOIDCTest, ConsentIsReplacedByTheLatestApproval) {
  EXPECT_FALSE(grants().ConsentScope(1, "c")->has_value());
  ASSERT_TRUE(grants().RecordConsent(1, "c", "openid profile email"));
  // The narrower scope replaces the wider one and is not merged with it. Consent is kept per user
  // and client, so three calls leave two rows.
  ASSERT_TRUE(grants().RecordConsent(1, "c", "openid"));
  ASSERT_TRUE(grants().RecordConsent(2, "c", "email"));
  EXPECT_EQ(**grants().ConsentScope(1, "c"), "openid");
  EXPECT_EQ(**grants().ConsentScope(2, "c"), "email");
  EXPECT_EQ(Column("SELECT COUNT(*) FROM oidc_consents"), (std::vector<std::string>{"2"}));
}

TEST_F(DbOIDCTest, RevocationsTouchOnlyTheNamedClient) {
  ASSERT_TRUE(grants().InsertRefresh("a1", {"a", 1, "openid", "x", false}));
  ASSERT_TRUE(grants().InsertRefresh("a2", {"a", 1, "openid", "x", false}));
  ASSERT_TRUE(grants().InsertRefresh("b1", {"b", 1, "openid", "x", false}));
  // Naming the wrong client is no error; the call succeeds and the token stays as it was.
  ASSERT_TRUE(grants().RevokeRefresh("b1", "a"));
  EXPECT_FALSE((*grants().FindRefresh("b1"))->revoked) << "another client's token";
  ASSERT_TRUE(grants().RevokeRefresh("a1", "a"));
  EXPECT_TRUE((*grants().FindRefresh("a1"))->revoked);
  // a1 is already revoked by now, so a2 is the row that shows this call at work.
  ASSERT_TRUE(grants().RevokeClientRefreshTokens("a"));
  EXPECT_TRUE((*grants().FindRefresh("a2"))->revoked);
  EXPECT_FALSE((*grants().FindRefresh("b1"))->revoked);

  ASSERT_TRUE(grants().InsertCode("ca", {"a", 1, "r", "openid", "", "", "x", false}));
  ASSERT_TRUE(grants().InsertCode("cb", {"b", 1, "r", "openid", "", "", "x", false}));
  ASSERT_TRUE(grants().DeleteClientCodes("a"));
  EXPECT_FALSE(grants().FindCode("ca")->has_value());
  EXPECT_TRUE(grants().FindCode("cb")->has_value());
}

TEST_F(DbOIDCTest, ClientRegistryListsNewestFirstAndDeletesOnce) {
  // Plain SQL fixes the creation times and plants redirect URIs that are not JSON; List still has
  // to return that row.
  ASSERT_TRUE(db_.db()
                  .Exec("INSERT INTO oidc_clients (id, client_secret_hash, name, redirect_uris, "
                        "created_at) VALUES ('old', 'h1', 'Old', '[\"https://o\"]', "
                        "'2026-01-01 10:00:00'), ('new', 'h2', 'New', 'not json', "
                        "'2026-06-01 10:00:00')")
                  .has_value());
  ASSERT_TRUE(clients().Create("made", "h3", "Made", R"(["https://m?a=1&b=2"])"));
  auto list = clients().List();
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].id, "made");
  EXPECT_EQ((*list)[1].id, "new");
  EXPECT_EQ((*list)[1].created_at, "2026-06-01T10:00:00Z");
  EXPECT_EQ((*list)[2].redirect_uris, R"(["https://o"])");
  EXPECT_EQ(**clients().SecretHashOf("made"), "h3");
  EXPECT_EQ(**clients().NameOf("old"), "Old");
  // An unknown client is a successful lookup with an empty optional, unlike the duplicate Create
  // at the end, which is an error.
  EXPECT_FALSE(clients().RedirectURIsOf("gone")->has_value());
  EXPECT_EQ(*clients().Delete("old"), 1);
  EXPECT_EQ(*clients().Delete("old"), 0);
  EXPECT_FALSE(clients().Create("made", "h", "dup", "[]").has_value());
}

}  // namespace
}  // namespace qv::db
