// Tests of the billing webhooks: the credential forms, the member paths of an event, the plan
// map, and the processing of events over a migrated database with the quota scripts replaced
// by a recording runner.
#include "services/billing_webhooks.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <map>
#include <string>
#include <vector>

#include "../db/db_test_util.h"
#include "../scoped_env.h"
#include "base/text.h"
#include "db/user_quotas.h"

namespace qv::services {
namespace {

using qv::testing::ScopedEnv;

// Computes the expected digest with OpenSSL directly, so the tests do not rely on the code they
// check. The result is the 32 raw bytes, which callers then encode as hex or Base64.
std::string Mac(std::string_view key, std::string_view body) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(body.data()), body.size(), out, &len);
  return std::string(reinterpret_cast<const char*>(out), len);
}

std::string Base64(std::string_view bytes, bool pad) {
  // Four characters for each started group of three bytes, plus one for the zero byte
  // EVP_EncodeBlock writes at the end: 32 bytes need 44 + 1.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  // The returned length leaves out that final zero byte, so this cuts it off.
  out.resize(static_cast<size_t>(n));
  if (!pad) {
    while (!out.empty() && out.back() == '=') out.pop_back();
  }
  return out;
}

std::string Upper(std::string s) {
  // The inner cast is needed because toupper is undefined for negative values, which a plain char
  // can hold.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Gives a lookup that ignores case and returns an empty text for a header that is not there, so
// absent and empty look the same to the caller. The map is captured by value, so a temporary may
// be passed.
HeaderLookup Headers(std::map<std::string, std::string> h) {
  return [h](std::string_view name) {
    for (const auto& [k, v] : h) {
      if (base::ToLower(k) == base::ToLower(name)) return v;
    }
    return std::string();
  };
}

TEST(VerifyWebhookHMACTest, HexAndBase64FormsOfTheDigest) {
  const std::string body = "{\"event\":\"x\"}";
  const std::string mac = Mac("s3cret", body);
  const std::string hex = base::HexEncode(mac);
  struct Case {
    std::string name;
    std::string signature;
    bool ok;
  };
  // The prefix is optional and taken in all lower or all upper case, but not mixed. Blanks around
  // the signature are dropped, and a 32-byte digest in Base64 is accepted with or without its
  // single padding sign.
  const Case cases[] = {
      {"lower hex with prefix", "sha256=" + hex, true},
      {"upper hex with upper prefix", "SHA256=" + Upper(hex), true},
      {"bare hex in blanks", "  " + hex + "\n", true},
      {"padded base64", Base64(mac, true), true},
      {"unpadded base64", "sha256=" + Base64(mac, false), true},
      {"hex of the wrong length", hex.substr(0, 62), false},
      {"hex of another key", base::HexEncode(Mac("other", body)), false},
      {"mixed-case prefix is not removed", "Sha256=" + hex, false},
      {"empty", "", false},
      {"not any encoding", "zz!!", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(VerifyWebhookHMAC(c.signature, body, "s3cret"), c.ok);
  }
}

// An empty signature once matched the empty result of a digest that could not be computed (an
// empty secret given as a view with no data): the two empty texts compared equal.
TEST(VerifyWebhookHMACTest, AnEmptySignatureNeverPassesEvenWithAnEmptySecret) {
  const std::string body = "{\"event\":\"x\"}";
  // Each of these is empty once the blanks, the prefix or the padding sign is taken away.
  for (std::string_view signature : {"", "sha256=", "  SHA256=  ", "="}) {
    SCOPED_TRACE(std::string(signature));
    // A view with no data and a view of an empty text are different inputs, so both forms of the
    // empty secret are tried.
    EXPECT_FALSE(VerifyWebhookHMAC(signature, body, std::string_view()));
    EXPECT_FALSE(VerifyWebhookHMAC(signature, body, ""));
    EXPECT_FALSE(VerifyWebhookHMAC(signature, std::string_view(), std::string_view()));
  }
  // The digest under an empty key is still a digest, and still accepted.
  EXPECT_TRUE(VerifyWebhookHMAC(base::HexEncode(Mac("", body)), body, std::string_view()));
}

TEST(VerifyBillingWebhookRequestTest, CredentialsInOrderForEitherProvider) {
  ScopedEnv shared("BILLING_WEBHOOK_SECRET", "shared-1");
  // The provider's own variables are removed for the test, so a value in the surrounding
  // environment cannot change which secret is used.
  ScopedEnv whmcs("WHMCS_WEBHOOK_SECRET", std::nullopt);
  ScopedEnv blesta("BLESTA_WEBHOOK_SECRET", std::nullopt);
  const std::string body = "{}";
  struct Case {
    std::string name;
    std::string provider;
    std::map<std::string, std::string> headers;
    bool ok;
  };
  // The credentials are tried in turn: bearer, token headers, then signature. A wrong bearer does
  // not end the search, so a right token beside it still passes. Token headers of one provider are
  // accepted for the other.
  const std::vector<Case> cases = {
      {"bearer", "whmcs", {{"Authorization", "Bearer shared-1"}}, true},
      {"bearer any case", "blesta", {{"Authorization", "  bEaReR   shared-1 "}}, true},
      {"bearer wrong", "whmcs", {{"Authorization", "Bearer shared-2"}}, false},
      {"bearer prefix of the secret", "whmcs", {{"Authorization", "Bearer shared-"}}, false},
      {"basic scheme", "whmcs", {{"Authorization", "Basic shared-1"}}, false},
      {"whmcs token for blesta", "blesta", {{"X-WHMCS-Token", "shared-1"}}, true},
      {"blesta token for whmcs", "whmcs", {{"X-BLESTA-Token", " shared-1 "}}, true},
      {"own token header", "whmcs", {{"X-Quorvelane-Token", "shared-1"}}, true},
      {"wrong bearer, right token",
       "whmcs",
       {{"Authorization", "Bearer nope"}, {"X-Webhook-Token", "shared-1"}},
       true},
      {"signature",
       "blesta",
       {{"X-Webhook-Signature", "sha256=" + base::HexEncode(Mac("shared-1", body))}},
       true},
      {"signature of another body",
       "blesta",
       {{"X-WHMCS-Signature", base::HexEncode(Mac("shared-1", "{ }"))}},
       false},
      {"nothing", "whmcs", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = VerifyBillingWebhookRequest(c.provider, Headers(c.headers), body);
    EXPECT_EQ(got.has_value(), c.ok);
    // The error is looked at only for a call that was refused as planned. Its text names the
    // provider but not which credential failed.
    if (!c.ok && !got) {
      EXPECT_EQ(got.error().kind, QuotaErrorKind::kInvalid);
      EXPECT_EQ(got.error().message, "missing or invalid " + c.provider + " webhook signature");
    }
  }
}

// A provider's own secret replaces the shared one and is not an addition to it, so the shared
// secret fails for whmcs while blesta, which has none of its own, still takes it.
TEST(VerifyBillingWebhookRequestTest, OwnSecretBeatsSharedAndNoneIsNotConfigured) {
  ScopedEnv shared("BILLING_WEBHOOK_SECRET", "shared-1");
  // The blanks around the value are not part of the secret, as the bearer without them shows.
  ScopedEnv whmcs("WHMCS_WEBHOOK_SECRET", "  whmcs-own  ");
  ScopedEnv blesta("BLESTA_WEBHOOK_SECRET", std::nullopt);
  auto bearer = [](std::string s) { return Headers({{"Authorization", "Bearer " + s}}); };
  EXPECT_TRUE(VerifyBillingWebhookRequest("whmcs", bearer("whmcs-own"), "").has_value());
  EXPECT_FALSE(VerifyBillingWebhookRequest("whmcs", bearer("shared-1"), "").has_value());
  EXPECT_TRUE(VerifyBillingWebhookRequest("blesta", bearer("shared-1"), "").has_value());
  // A secret of blanks counts as not set. The call must then fail even with an empty bearer, which
  // would otherwise equal the trimmed secret.
  shared.Set(" ");
  auto none = VerifyBillingWebhookRequest("blesta", bearer(""), "");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message, "blesta webhook secret is not configured");
}

TEST(ExtractBillingEventTest, MemberPathsInOrder) {
  struct Case {
    std::string name;
    std::string body;
    BillingEvent want;
  };
  // For each field the paths are tried in order and the first usable value wins. Types come out in
  // lower case, numbers become text (42 as 42, 7.0 as 7, 1.5 as 1.5), and sizes use powers of
  // 1024, so 50GB is 50 shifted left by 30. In the third case five size members are unusable, and
  // the search goes on to the 300. In the last, 9000PB is about 1.01e19 and exceeds the int64
  // limit of about 9.22e18, so 12 is taken.
  const std::vector<Case> cases = {
      {"flat",
       R"({"event_type":"AfterModuleCreate","event_id":"e1","username":"alice",
                  "email":"a@x","plan":"Gold","service_id":42,"quota":"50GB"})",
       {"whmcs", "e1", "aftermodulecreate", "alice", "a@x", "Gold", "42", 50LL << 30}},
      {"nested, later paths",
       R"({"action":"Suspend","id":7.0,"service":{"username":" bob ",
                  "id":"svc","diskspace":2048},"client":{"email":"b@x"}})",
       {"whmcs", "7", "suspend", "bob", "b@x", "", "svc", 2048}},
      {"empty texts and wrong shapes are skipped",
       R"({"event_type":"","event":"x.y","user":"flat","username":null,"user.username":"no",
          "quota_bytes":-5,"disk_bytes":"0GB","service":{"quota":"abc","disk_bytes":true},
          "diskspace":" 300 ","uuid":1.5})",
       {"whmcs", "1.5", "x.y", "", "", "", "", 300}},
      {"numbers past the int64 range are no size",
       R"({"type":"t","id":"i","quota_bytes":1e300,"disk_bytes":18446744073709551615,
          "quota":"9000PB","diskspace":"12"})",
       {"whmcs", "i", "t", "", "", "", "", 12}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ExtractBillingEvent("whmcs", c.body, "");
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(got->event_id, c.want.event_id);
    EXPECT_EQ(got->event_type, c.want.event_type);
    EXPECT_EQ(got->username, c.want.username);
    EXPECT_EQ(got->email, c.want.email);
    EXPECT_EQ(got->plan, c.want.plan);
    EXPECT_EQ(got->external_id, c.want.external_id);
    EXPECT_EQ(got->quota_bytes, c.want.quota_bytes);
  }
}

// A body without an ID gets one of 32 hex digits that depends on its content. The same event
// delivered twice therefore has the same ID, which the audit table relies on to keep one row.
TEST(ExtractBillingEventTest, DigestIDForBodiesWithoutOneAndRefusalOfNonObjects) {
  auto a = ExtractBillingEvent("blesta", R"({"event":"renew"})", "");
  auto b = ExtractBillingEvent("blesta", R"({"event":"renew"})", "");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->event_id.size(), 32u);
  EXPECT_EQ(a->event_id, b->event_id);
  EXPECT_EQ(a->event_id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(ExtractBillingEvent("blesta", R"({})", "")->event_type, "unknown");
  // Valid JSON is not enough: an array or a text is refused just like a body that cannot be
  // parsed.
  for (std::string body : {"[1]", "\"text\"", "not json", ""}) {
    SCOPED_TRACE(body);
    auto bad = ExtractBillingEvent("blesta", body, "");
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().kind, QuotaErrorKind::kInvalid);
  }
}

TEST(QuotaBytesFromPlanTest, MapLookups) {
  struct Case {
    std::string plan, map;
    int64_t want;
  };
  // Plan names match without regard to case or outer blanks. A value that is no size does not end
  // the search, so lots is passed over for 3KB, which is 3072. A single member that is not a text
  // makes the whole map unusable, even for a plan listed correctly. Zero stands for no quota
  // found.
  const Case cases[] = {
      {"Gold", R"({"gold":"20GB"})", 20LL << 30},
      {" gold ", R"({" GOLD ":"1MB"})", 1LL << 20},
      {"gold", R"({"gold":"lots","GOLD":"3KB"})", 3072},
      {"gold", R"({"gold":"0GB"})", 0},
      {"silver", R"({"gold":"20GB"})", 0},
      {"gold", R"({"gold":20})", 0},
      {"gold", R"({"gold":"20GB","x":1})", 0},
      {"gold", "[]", 0},
      {"gold", "  ", 0},
      {"", R"({"":"1GB"})", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.plan + " in " + c.map);
    EXPECT_EQ(QuotaBytesFromPlan(c.plan, c.map), c.want);
  }
}

// Runs events over a real database, while the quota scripts are replaced by a runner that notes
// each command.
class BillingProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(db_.db()
                    .Exec("INSERT INTO users (id, username, email, role) VALUES "
                          "(1, 'alice', 'a@x', 'admin'), (2, 'bob', 'b@x', 'user')")
                    .has_value());
  }
  // Builds a new object for every call, so anything carried from one event to the next has to come
  // from the database.
  BillingWebhooks Hooks() {
    QuotaOptions options;
    options.run = [this](const std::vector<std::string>& argv, std::chrono::milliseconds) {
      calls_.push_back(argv);
      base::RunResult r;
      r.exit_code = 0;
      // The script is told by the end of its path: the one for used space answers 100 bytes, the
      // others an empty object. Only setdisk can be made to fail.
      r.output = argv[1].ends_with("showspace") ? "{\"bytes\":100}" : "{}";
      if (argv[1].ends_with("setdisk") && fail_setdisk_) {
        r.exit_code = 1;
        r.error = "exit status 1";
      }
      return r;
    };
    return BillingWebhooks(&db_.db(), nullptr, options);
  }
  std::expected<BillingWebhookResult, QuotaError> Post(const std::string& body) {
    // Sends the token the fixture has set as the secret, so a refusal in these tests comes from
    // the body or a later step.
    return Hooks().ProcessBillingWebhook("whmcs", Headers({{"X-Webhook-Token", "tok"}}), body);
  }
  int64_t AuditRows() {
    return (*db_.db().QueryRow("SELECT COUNT(*) FROM billing_webhook_events"))->Int(0);
  }

  // Set for the length of each test and declared before the members that follow, so the secret and
  // the plan map are in place when a call reads them.
  ScopedEnv secret_{"WHMCS_WEBHOOK_SECRET", "tok"};
  ScopedEnv plan_map_{"BILLING_QUOTA_PLAN_MAP", R"({"gold":"20GB"})"};
  db::testing::MigratedDB db_;
  std::vector<std::vector<std::string>> calls_;
  bool fail_setdisk_ = false;
};

TEST_F(BillingProcessTest, EventTypesDecideTheAction) {
  struct Case {
    std::string body;
    std::string status;
    std::string record_status;
    int64_t quota;
  };
  // The order matters, since all rows act on the same user and the quota carries over. A
  // suspension ignores the 1GB sent with it and leaves 50GB. An unsuspend without a size only
  // makes the record active again, while one with the Gold plan applies 20GB from the map. The
  // cancelled event finds bob by email alone, and 0GB is no size, so it changes no quota.
  const Case cases[] = {
      {R"({"event":"AfterModuleCreate","username":"bob","quota":"50GB"})", "applied", "active",
       50LL << 30},
      {R"({"event":"AfterModuleSuspend","username":"bob","quota":"1GB"})", "suspended", "suspended",
       50LL << 30},
      {R"({"event":"AfterModuleUnsuspend","username":"bob"})", "recorded", "active", 50LL << 30},
      {R"({"event":"service.cancelled","email":"b@x"})", "suspended", "suspended", 50LL << 30},
      {R"({"event":"AfterModuleUnsuspend","username":"bob","plan":"Gold"})", "applied", "active",
       20LL << 30},
      {R"({"event":"Terminate","username":"bob"})", "suspended", "suspended", 20LL << 30},
      {R"({"event":"renew","username":"bob","quota":"0GB"})", "recorded", "active", 20LL << 30},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto got = Post(c.body);
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(got->Status, c.status);
    EXPECT_EQ(got->Applied, c.status == "applied");
    EXPECT_EQ(got->Username, "bob");
    ASSERT_TRUE(got->Quota.has_value());
    EXPECT_EQ(got->Quota->Status, c.record_status);
    EXPECT_EQ(got->Quota->QuotaBytes, c.quota);
    EXPECT_EQ(got->Quota->Source, "billing_webhook");
    EXPECT_EQ(got->Quota->BillingProvider, "whmcs");
    // The bodies have no ID and all differ, so each gets its own digest ID and its own row.
    auto row = db_.db().QueryRow(
        "SELECT status, error, payload FROM billing_webhook_events WHERE event_id = ?",
        {got->EventID});
    ASSERT_TRUE(row && row->has_value());
    EXPECT_EQ((*row)->Text(0), c.status);
    EXPECT_EQ((*row)->Text(1), "");
    // The body is kept exactly as it was received, not written out again from the parsed form.
    EXPECT_EQ((*row)->Text(2), c.body);
  }
}

// An event for an unknown user is a result and not an error: the call succeeds, the reason is
// stored, and no quota is returned.
TEST_F(BillingProcessTest, SameEventTwiceKeepsOneAuditRowWithTheNewestOutcome) {
  const std::string body = R"({"event":"renew","username":"nobody"})";
  auto first = Post(body);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->Status, "ignored");
  EXPECT_EQ(first->Message, "No local user matched the billing payload");
  EXPECT_FALSE(first->Quota.has_value());
  ASSERT_TRUE(Post(body).has_value());
  // The ID comes from the body, so the second delivery updates the row instead of adding one.
  EXPECT_EQ(AuditRows(), 1);
  auto row = db_.db().QueryRow("SELECT status, error, username FROM billing_webhook_events");
  EXPECT_EQ((*row)->Text(0), "ignored");
  EXPECT_EQ((*row)->Text(1), "No local user matched the billing payload");
  EXPECT_EQ((*row)->Text(2), "nobody");
}

// The line lies at authentication and parsing: what fails there leaves no trace in the table,
// while a failure after it is recorded.
TEST_F(BillingProcessTest, RefusedCallsRecordNothingAndFailedStepsRecordTheError) {
  EXPECT_FALSE(Hooks().ProcessBillingWebhook("whmcs", Headers({}), "{}").has_value());
  EXPECT_FALSE(Post("[1,2]").has_value());
  EXPECT_EQ(AuditRows(), 0);
  // Neither refused call got as far as running a quota script.
  EXPECT_TRUE(calls_.empty());
  fail_setdisk_ = true;
  auto failed = Post(R"({"event_id":"e9","event":"create","username":"alice","quota":"1GB"})");
  ASSERT_FALSE(failed.has_value());
  // Searching backwards from position 0 can match only at the start, so this tests a prefix and
  // allows further text after it.
  EXPECT_EQ(failed.error().message.rfind("setdisk failed: exit status 1", 0), 0u);
  auto row = db_.db().QueryRow(
      "SELECT status, error, username, quota_bytes FROM billing_webhook_events "
      "WHERE event_id = 'e9'");
  ASSERT_TRUE(row && row->has_value());
  EXPECT_EQ((*row)->Text(0), "error");
  // The stored text is the one the caller receives, so the two can be matched later.
  EXPECT_EQ((*row)->Text(1), failed.error().message);
  EXPECT_EQ((*row)->Text(2), "alice");
  // The size is the one asked for, recorded although setdisk failed to set it.
  EXPECT_EQ((*row)->Int(3), 1LL << 30);
}

}  // namespace
}  // namespace qv::services
