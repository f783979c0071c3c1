// Session tokens by themselves: the claims and header of an issued token and its active-session
// row, the checks of validateSessionToken against forged and damaged tokens, the expiry
// boundaries, the signing key's loading rules, the cookie helpers and logout revocation.
#include "api/auth/session_token.h"

#include <gtest/gtest.h>

#include <chrono>
#include <regex>

#include "../../db/db_test_util.h"
#include "../../test_support.h"
#include "../api_test_util.h"
#include "api/auth/session_cookie.h"
#include "api/auth/session_record.h"
#include "api/middleware/client_fingerprint.h"
#include "base/rfc3339.h"
#include "db/session_store.h"

namespace qv::api {
namespace {

using namespace qv::api::testing;
using Kind = SessionError::Kind;
using std::chrono::seconds;

// Whole second that the fake clocks start from. The boundary tests write their times as offsets
// from it, so expected values can be worked out exactly.
constexpr int64_t kT = 1'700'000'000;

// `extra` places the clock inside a second. At(kT, 700ms) is kT + 0.7 s, which lets a test tell a
// value cut to whole seconds from one that keeps the milliseconds.
base::TimePoint At(int64_t unix_seconds, std::chrono::milliseconds extra = {}) {
  return base::TimePoint(seconds(unix_seconds)) + extra;
}

// FakeKey is the test key on a fake clock that starts at `start`.
class FakeKey {
 public:
  explicit FakeKey(base::TimePoint start) : clock_(start), key_(std::string(kTestSecret), clock_) {}
  const SessionKey& key() const { return key_; }
  base::FakeClock& clock() { return clock_; }

 private:
  // Must stay declared above key_. Members are constructed in declaration order and key_ is handed
  // this clock in the constructor.
  base::FakeClock clock_;
  SessionKey key_;
};

// Issue runs createStandardJWT inside a request built from `req`.
std::expected<std::string, SessionError> Issue(const SessionKey& key, db::Database* db,
                                               int64_t user_id, http::Request req) {
  // createStandardJWT needs an http::Context, so a one-route engine is built to supply one. The
  // request has to be a GET of /issue or the handler is not reached.
  http::Engine e;
  // The outer optional separates a handler that did not run from one that ran and returned an
  // error. The lambda writes it by reference, so it has to be filled by the time Handle returns.
  std::optional<std::expected<std::string, SessionError>> out;
  e.GET("/issue", [&](http::Context& c) { out = createStandardJWT(key, db, user_id, c); });
  e.Handle(std::move(req));
  if (!out) return std::unexpected(SessionError{Kind::kSigning, "handler did not run"});
  return *out;
}

http::Request IssueReq() { return Req("GET", "/issue", {{"User-Agent", "Mozilla/5.0"}}); }

// Takes its times from the real clock because the tests using it check tokens with keys that are
// not built on FakeKey. The 600 seconds leave room for a slow run. There is no `cfp` claim, and
// tokens made from this set still validate.
nlohmann::json Claims(int64_t exp_offset = 600) {
  const int64_t now =
      std::chrono::duration_cast<seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  return {{"user_id", 1},
          {"sub", "1"},
          {"iss", "quorvelane"},
          {"iat", now},
          {"exp", now + exp_offset},
          {"jti", "11111111-2222-4333-8444-555555555555"}};
}

TEST(ApiSessionTokenTest, FingerprintIsSHA256OfAddressBarUserAgent) {
  EXPECT_EQ(fingerprintOf("192.0.2.1", "Mozilla/5.0"),
            "a1bbdfc575c2fc3c415fa1cbf80125cd949afd2383eded4a81cb622c4a58032f");
  // With both parts empty the hashed input is still the separator, so this differs from the
  // SHA-256 of empty input.
  EXPECT_EQ(fingerprintOf("", ""),
            "cbe5cfdf7c2118a9c3d78ef1d684f3afa089201352886449a06a6511cfef74a7");
}

TEST(ApiSessionTokenTest, IssuedTokenHasTheClaimsAndIsRecorded) {
  db::testing::MigratedDB db;
  // Starting 700 ms into the second shows where rounding happens: `iat` and `exp` are cut to kT
  // and kT + 900, while the stored row below expires at kT + 900.7 s.
  FakeKey fake(At(kT, std::chrono::milliseconds(700)));
  const SessionKey& key = fake.key();

  auto token = Issue(key, &db.db(), 7, IssueReq());
  ASSERT_TRUE(token.has_value()) << token.error().message;

  EXPECT_EQ(Segment(*token, 0), (nlohmann::json{{"alg", "HS256"}, {"typ", "JWT"}}));
  nlohmann::json claims = Segment(*token, 1);
  std::vector<std::string> keys;
  for (auto& [k, v] : claims.items()) keys.push_back(k);
  // nlohmann::json iterates an object in key order, so the expected list is alphabetical.
  // Comparing the whole list also fails on an extra claim, which could otherwise slip into the
  // token unnoticed.
  EXPECT_EQ(keys, (std::vector<std::string>{"cfp", "exp", "iat", "iss", "jti", "sub", "user_id"}));
  // The type needs its own check because nlohmann::json treats 7 and 7.0 as equal, so the
  // comparison on the next line would accept a float.
  EXPECT_TRUE(claims["user_id"].is_number_integer());
  EXPECT_EQ(claims["user_id"], 7);
  EXPECT_EQ(claims["sub"], "7");
  EXPECT_EQ(claims["iss"], "quorvelane");
  EXPECT_EQ(claims["iat"], kT);
  EXPECT_EQ(claims["exp"], kT + 900);
  EXPECT_EQ(claims["cfp"], "a1bbdfc575c2fc3c415fa1cbf80125cd949afd2383eded4a81cb622c4a58032f");
  const std::string jti = claims["jti"];
  // The literal 4 and the [89ab] are the version and variant digits of a version 4 UUID, and hex
  // letters must be lower case.
  EXPECT_TRUE(std::regex_match(
      jti, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << jti;

  auto row = db.db().QueryRow(
      "SELECT user_id, ip_address, user_agent, expires_at FROM active_sessions WHERE jti = ?",
      {jti});
  // The outer has_value says that the query ran, the inner one that a row was found. Both must
  // hold before the double dereference below.
  ASSERT_TRUE(row.has_value() && row->has_value());
  EXPECT_EQ((*row)->Int(0), 7);
  EXPECT_EQ((*row)->Text(1), "192.0.2.1");
  EXPECT_EQ((*row)->Text(2), "Mozilla/5.0");
  // The expected time goes through the same local formatting and normalising as stored times, so
  // the comparison does not depend on the machine's time zone.
  EXPECT_EQ((*row)->Text(3), db::NormalizeTimeText(base::FormatRFC3339Local(
                                 At(kT + 900, std::chrono::milliseconds(700)))));

  // The token validates under the same clock; its numbers come back as doubles.
  auto valid = validateSessionToken(key, *token);
  ASSERT_TRUE(valid.has_value());
  // The same claim was an integer in the raw token. Callers should therefore go through
  // sessionUserID, which turns the double back into an int64_t, instead of reading the claim as an
  // integer.
  EXPECT_TRUE((*valid)["user_id"].is_number_float());
  EXPECT_EQ(sessionUserID(*valid), 7);
  // Two tokens never share an id.
  auto other = Issue(key, &db.db(), 7, IssueReq());
  ASSERT_TRUE(other.has_value());
  EXPECT_NE(Segment(*other, 1)["jti"], jti);
}

// Recording the active session is best effort: when it fails, the caller still gets a usable token
// and the failure appears just as a warning in the log.
TEST(ApiSessionTokenTest, RecordingFailureKeepsTheToken) {
  const SessionKey key = TestKey();
  qv::testing::LogCapture logs;
  {
    db::testing::MigratedDB db;
    // Dropping the one table makes the recording statement fail while the database itself stays
    // open. That is a different failure from the null pointer used further down.
    ASSERT_TRUE(db.db().Exec("DROP TABLE active_sessions").has_value());
    auto token = Issue(key, &db.db(), 3, IssueReq());
    ASSERT_TRUE(token.has_value());
    EXPECT_TRUE(validateSessionToken(key, *token).has_value());
  }
  auto token = Issue(key, nullptr, 3, IssueReq());  // no database at all
  ASSERT_TRUE(token.has_value());
  auto warns = logs.WithMsg("session tracking: failed to record session");
  // One warning per Issue call, in call order: index 0 is the dropped table, whose error text
  // names it, and index 1 is the null database.
  ASSERT_EQ(warns.size(), 2u);
  EXPECT_EQ(warns[0]["level"], "WARN");
  EXPECT_NE(warns[0]["error"].get<std::string>().find("active_sessions"), std::string::npos);
  EXPECT_EQ(warns[1]["error"], "database is closed");
}

// One token and the verdict expected for it; `name` labels the row in failure output.
struct ForgedRow {
  std::string name;
  std::string token;
  bool valid;
};

TEST(ApiSessionTokenTest, ValidationRefusesForgedAndDamagedTokens) {
  const SessionKey key = TestKey();
  const RSAKeyPair rsa = MakeRSAKeyPair();
  ASSERT_FALSE(rsa.public_pem.empty());
  const nlohmann::json claims = Claims();
  const std::string good = HS("HS256", claims);
  // The claims as raw text for HandToken, which takes header and payload as strings so that rows
  // can pass malformed ones.
  const std::string payload = claims.dump();
  nlohmann::json tampered_claims = claims;
  tampered_claims["user_id"] = 2;
  // A well-formed token has exactly two dots, so the first ends the header and the last starts the
  // signature.
  const size_t first_dot = good.find('.');
  const size_t last_dot = good.rfind('.');
  // Keeps the original header and signature around a payload that now says user 2. The signature
  // was computed over user 1, so it no longer matches.
  const std::string tampered =
      good.substr(0, first_dot) + "." + B64URL(tampered_claims.dump()) + good.substr(last_dot);

  // Changes one claim in a copy and signs the result again. A refusal is then due to the claim's
  // value and not to a broken signature, and rows cannot affect one another. The parameter `key`
  // hides the SessionKey of the same name.
  auto with = [&](const char* key, nlohmann::json value) {
    nlohmann::json c = claims;
    c[key] = std::move(value);
    return HS("HS256", c);
  };

  // Accepted rows sit among the refused ones so that a validator refusing everything would fail
  // too. In the shortened-signature row, a 32-byte SHA-256 MAC takes 43 base64url characters, and
  // the first 42 decode to 31 bytes. The row keyed with the RSA public PEM is refused simply
  // because this test's key is another text. A token without `exp` passes, but an `exp` that is
  // present must be a number.
  const std::vector<ForgedRow> rows = {
      {"HS256 under the key", good, true},
      {"HS384 under the key", HS("HS384", claims), true},
      {"HS512 under the key", HS("HS512", claims), true},
      {"made by libjwt", LibJWT(JWT_ALG_HS256, kTestSecret, claims), true},
      {"no typ", HandToken(R"({"alg":"HS256"})", payload, "HS256", kTestSecret), true},
      // The header's "typ" is not checked: only the algorithm, the signature and the times.
      {"typ JWS", HandToken(R"({"alg":"HS256","typ":"JWS"})", payload, "HS256", kTestSecret), true},
      {"typ at+jwt", HandToken(R"({"alg":"HS512","typ":"at+jwt"})", payload, "HS512", kTestSecret),
       true},
      {"typ foo", HandToken(R"({"alg":"HS384","typ":"foo"})", payload, "HS384", kTestSecret), true},
      {"typ not text", HandToken(R"({"alg":"HS256","typ":7})", payload, "HS256", kTestSecret),
       true},
      {"typ foo, wrong key",
       HandToken(R"({"alg":"HS256","typ":"foo"})", payload, "HS256", "another-secret"), false},
      {"HS512 header, HS256 signature",
       HandToken(R"({"alg":"HS512"})", payload, "HS256", kTestSecret), false},
      {"signature one byte short",
       good.substr(0, good.rfind('.') + 1) +
           B64URL(Mac("HS256", kTestSecret, good.substr(0, good.rfind('.')))).substr(0, 42),
       false},
      {"wrong key", HS("HS256", claims, "another-secret"), false},
      {"alg none, empty signature", HandToken(R"({"alg":"none","typ":"JWT"})", payload, "", ""),
       false},
      {"alg none, HMAC signature",
       HandToken(R"({"alg":"none","typ":"JWT"})", payload, "HS256", kTestSecret), false},
      {"alg None", HandToken(R"({"alg":"None"})", payload, "", ""), false},
      {"alg lower-case hs256", HandToken(R"({"alg":"hs256"})", payload, "HS256", kTestSecret),
       false},
      {"no alg", HandToken(R"({"typ":"JWT"})", payload, "HS256", kTestSecret), false},
      {"alg not text", HandToken(R"({"alg":256})", payload, "HS256", kTestSecret), false},
      {"RS256 by a real key", LibJWT(JWT_ALG_RS256, rsa.private_pem, claims), false},
      {"RS256 header, HMAC signature",
       HandToken(R"({"alg":"RS256","typ":"JWT"})", payload, "HS256", kTestSecret), false},
      {"HS256 keyed with an RSA public PEM", HS("HS256", claims, rsa.public_pem), false},
      {"tampered payload", tampered, false},
      {"signature removed", good.substr(0, last_dot + 1), false},
      {"signature only", good.substr(last_dot), false},
      {"expired", with("exp", claims["iat"].get<int64_t>() - 1), false},
      {"expiry as text", with("exp", std::to_string(claims["exp"].get<int64_t>())), false},
      {"expiry null", with("exp", nullptr), false},
      {"not yet valid", with("nbf", claims["iat"].get<int64_t>() + 120), false},
      {"nbf as text", with("nbf", "0"), false},
      {"nbf in the past", with("nbf", claims["iat"].get<int64_t>() - 5), true},
      {"no exp at all", HS("HS256", nlohmann::json{{"user_id", 1}}), true},
      {"claims an array", HandToken(R"({"alg":"HS256"})", "[1,2]", "HS256", kTestSecret), false},
      {"claims a number", HandToken(R"({"alg":"HS256"})", "42", "HS256", kTestSecret), false},
      {"claims not JSON", HandToken(R"({"alg":"HS256"})", "{user_id:1", "HS256", kTestSecret),
       false},
      {"header not JSON", HandToken("alg=HS256", payload, "HS256", kTestSecret), false},
      {"header an array", HandToken(R"(["HS256"])", payload, "HS256", kTestSecret), false},
      {"empty", "", false},
      {"garbage", "not-a-token", false},
      {"two parts", "eyJhbGciOiJIUzI1NiJ9.e30", false},
      {"four parts", good + ".extra", false},
      {"dots only", "..", false},
      {"bad base64 in header", "!!!." + good.substr(first_dot + 1), false},
      {"NUL inside", good.substr(0, 10) + std::string(1, '\0') + good.substr(10), false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto got = validateSessionToken(key, row.token);
    EXPECT_EQ(got.has_value(), row.valid);
    // Every refusal has to look the same to the caller, whether the signature, the header, the
    // claims or the times were at fault.
    if (!got) {
      EXPECT_EQ(got.error().kind, Kind::kUnauthorized);
      EXPECT_EQ(got.error().message, "unauthorized session");
    }
  }
}

// With a PEM text as the session key, libjwt would verify an RS256 token signed by the matching
// private key; the algorithm pin must refuse it.
TEST(ApiSessionTokenTest, PublicKeyAsSecretDoesNotAdmitRS256) {
  const RSAKeyPair rsa = MakeRSAKeyPair();
  const SessionKey key(rsa.public_pem);
  const nlohmann::json claims = Claims();
  EXPECT_FALSE(
      validateSessionToken(key, LibJWT(JWT_ALG_RS256, rsa.private_pem, claims)).has_value());
  // The counterpart to the refusal above: the same key accepts an HS256 token made with the PEM
  // text. The RS256 token therefore fails because of its algorithm, not because the key is
  // unusable.
  EXPECT_TRUE(validateSessionToken(key, HS("HS256", claims, rsa.public_pem)).has_value());
}

TEST(ApiSessionTokenTest, ExpiryAndNotBeforeBoundaries) {
  struct Row {
    std::string name;
    std::chrono::milliseconds now_extra;
    nlohmann::json claims;
    bool valid;
  };
  // `exp` must lie strictly after the clock, while `nbf` may equal it, and there is no leeway. At
  // kT + 0.999 an `exp` of kT + 1 still passes by one millisecond and an `nbf` of kT + 1 fails by
  // the same margin. Fractions count: at kT + 0.4 an `exp` of kT + 0.5 passes, which cutting it to
  // whole seconds would break.
  const std::vector<Row> rows = {
      {"exp equals the current second", std::chrono::milliseconds(0), {{"exp", kT}}, false},
      {"exp is the current second, clock past it",
       std::chrono::milliseconds(500),
       {{"exp", kT}},
       false},
      {"exp one second ahead", std::chrono::milliseconds(999), {{"exp", kT + 1}}, true},
      {"exp fractional just ahead", std::chrono::milliseconds(400), {{"exp", kT + 0.5}}, true},
      {"nbf equals now", std::chrono::milliseconds(0), {{"nbf", kT}}, true},
      {"nbf one second ahead", std::chrono::milliseconds(999), {{"nbf", kT + 1}}, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    FakeKey fake(At(kT, row.now_extra));
    // These tokens carry nothing but the one time claim, so the outcome depends on that claim
    // alone.
    EXPECT_EQ(validateSessionToken(fake.key(), HS("HS256", row.claims)).has_value(), row.valid);
  }
}

TEST(ApiSessionTokenTest, MissingSecretFailsEveryTokenOperationWithoutEndingTheProcess) {
  // The braces matter: with parentheses this line would declare a function taking a function that
  // returns std::string, not an object.
  const SessionKey key{std::string()};
  db::testing::MigratedDB db;
  qv::testing::LogCapture logs;

  auto token = Issue(key, &db.db(), 1, IssueReq());
  ASSERT_FALSE(token.has_value());
  EXPECT_EQ(token.error().kind, Kind::kNoSigningKey);
  auto rows = db.db().QueryRow("SELECT COUNT(*) FROM active_sessions");
  ASSERT_TRUE(rows.has_value() && rows->has_value());
  EXPECT_EQ((*rows)->Int(0), 0) << "no session is recorded without a token";

  // The token itself is well signed and unexpired. The distinct kNoSigningKey lets a caller tell a
  // server without a secret from a bad session, which would be kUnauthorized.
  auto checked = validateSessionToken(key, HS("HS256", Claims()));
  ASSERT_FALSE(checked.has_value());
  EXPECT_EQ(checked.error().kind, Kind::kNoSigningKey);

  auto errors = logs.WithMsg(
      "JWT_SECRET environment variable is not set; session tokens cannot be signed or checked");
  // One entry for the failed issue and one for the failed check. They are collected before the
  // FromEnvironment call below, which validates once more.
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0]["level"], "ERROR");

  // An empty JWT_SECRET counts as unset.
  ScopedEnv empty("JWT_SECRET", std::string(""));
  // The missing key is reported ahead of any complaint about the token, since "x.y.z" would
  // otherwise be kUnauthorized.
  EXPECT_EQ(validateSessionToken(SessionKey::FromEnvironment(), "x.y.z").error().kind,
            Kind::kNoSigningKey);
}

TEST(ApiSessionTokenTest, SecretIsReadOnceAndKept) {
  ScopedEnv set("JWT_SECRET", std::string(kTestSecret));
  const SessionKey key = SessionKey::FromEnvironment();
  const std::string token = HS("HS256", Claims());
  ASSERT_TRUE(validateSessionToken(key, token).has_value());
  ScopedEnv changed("JWT_SECRET", "a-different-secret");
  EXPECT_TRUE(validateSessionToken(key, token).has_value()) << "the key is not reloaded";
  // A key loaded now picks up the changed variable and refuses the old token. This shows that the
  // change took effect, so the success on the line above really comes from the kept secret.
  EXPECT_FALSE(validateSessionToken(SessionKey::FromEnvironment(), token).has_value());
}

TEST(ApiSessionTokenTest, SessionUserIDTruncatesNumbersOnly) {
  struct Row {
    std::string name;
    nlohmann::json claims;
    std::optional<int64_t> want;
  };
  // Truncation goes toward zero, so -1.5 gives -1 and not -2. 2^63 is one past the largest
  // int64_t, and converting such a double is undefined behaviour in C++, so the range has to be
  // checked before the cast.
  const std::vector<Row> rows = {
      {"integer", {{"user_id", 5.0}}, 5},
      {"fraction truncated", {{"user_id", 2.9}}, 2},
      {"negative fraction truncated toward zero", {{"user_id", -1.5}}, -1},
      {"text", {{"user_id", "5"}}, std::nullopt},
      {"bool", {{"user_id", true}}, std::nullopt},
      {"missing", {{"sub", "5"}}, std::nullopt},
      {"beyond 64 bits", {{"user_id", 1e300}}, std::nullopt},
      {"2^63", {{"user_id", 9223372036854775808.0}}, std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(sessionUserID(row.claims), row.want);
  }
}

TEST(ApiSessionTokenTest, RevokeSessionTokenNeedsTextJtiAndFutureExpiry) {
  FakeKey fake(At(kT));
  struct Row {
    std::string name;
    nlohmann::json claims;
    bool revoked;
  };
  // The numbers are written as doubles because that is how validateSessionToken hands claims back.
  // Each row has its own `jti`, so a token revoked by one row cannot answer the lookup of another.
  const std::vector<Row> rows = {
      {"future expiry", {{"jti", "revoke-test-future"}, {"exp", double(kT + 600)}}, true},
      {"expiry now", {{"jti", "revoke-test-now"}, {"exp", double(kT)}}, false},
      {"past expiry", {{"jti", "revoke-test-past"}, {"exp", double(kT - 5)}}, false},
      {"no expiry", {{"jti", "revoke-test-noexp"}}, false},
      {"jti a number", {{"jti", 12345.0}, {"exp", double(kT + 600)}}, false},
      {"expiry text", {{"jti", "revoke-test-text"}, {"exp", "1800000000"}}, false},
  };
  // The store gets no database, so the lookups below can be answered just from what it holds in
  // memory.
  db::SessionStore sessions(nullptr);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(revokeSessionToken(fake.key(), &sessions, row.claims), row.revoked);
    // The row with a numeric `jti` has no text to look up. row.claims is const, where operator[]
    // requires the key to exist, so a new row must have a `jti` too.
    if (row.claims["jti"].is_string()) {
      EXPECT_EQ(sessions.IsTokenRevoked(row.claims["jti"].get<std::string>()), row.revoked);
    }
  }
  // rows[0] was revocable above, so the refusal here comes from the null store alone.
  EXPECT_FALSE(revokeSessionToken(fake.key(), nullptr, rows[0].claims));  // no store
}

TEST(ApiSessionTokenTest, SessionCookieAttributesFollowCookieSecure) {
  struct Row {
    std::optional<std::string> cookie_secure;
    bool secure;
  };
  // Just the word "false", in the letter cases tried here, turns the flag off. Unset, empty, "0",
  // "no" and " false" with its leading space leave the cookie Secure, so a mistyped setting errs
  // toward Secure.
  const std::vector<Row> rows = {
      {std::nullopt, true}, {"false", false}, {"FALSE", false}, {"False", false}, {"no", true},
      {"0", true},          {"true", true},   {"", true},       {" false", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.cookie_secure.value_or("<unset>"));
    ScopedEnv env("COOKIE_SECURE", row.cookie_secure);
    EXPECT_EQ(secureCookie(), row.secure);
    http::Engine e;
    e.GET("/set", [](http::Context& c) { setSessionCookie(c, "aaa.bbb-_.ccc"); });
    e.GET("/clear", [](http::Context& c) { clearSessionCookie(c); });
    const std::string flag = row.secure ? "; Secure" : "";
    // The full header text is compared, so attribute order counts. Max-Age=900 equals the token
    // lifetime, `exp` minus `iat`, and the two should change together.
    EXPECT_EQ(e.Handle(Req("GET", "/set")).headers.Value("Set-Cookie"),
              "quorvelane_session=aaa.bbb-_.ccc; Path=/; Max-Age=900; HttpOnly" + flag +
                  "; SameSite=Lax");
    // Clearing repeats the name and path because a browser replaces a cookie just when those
    // match; Max-Age=0 then makes it drop the cookie at once.
    EXPECT_EQ(e.Handle(Req("GET", "/clear")).headers.Value("Set-Cookie"),
              "quorvelane_session=; Path=/; Max-Age=0; HttpOnly" + flag + "; SameSite=Lax");
  }
}

}  // namespace
}  // namespace qv::api
