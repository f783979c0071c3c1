// Tests of the provider key: loading, creating and keeping the key file, the key id, the
// token check's refusals, and the nonce memo.
#include "api/oidc/provider.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "../../test_support.h"
#include "../api_test_util.h"
#include "base/clock.h"

namespace qv::api {
namespace {

using namespace std::chrono_literals;
using qv::testing::LogCapture;
using qv::testing::TempDir;

int ModeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// One key for the whole suite: making 2048-bit keys is slow.
const OIDCProvider& SharedKey() {
  static const OIDCProvider* provider = [] {
    LogCapture quiet;  // the key cannot be written under /proc: one WARN, kept from the output
    return OIDCProvider::LoadOrGenerate("/proc/qv-no-such-dir/oidc_rsa.pem").release();
  }();
  return *provider;
}

TEST(OIDCProviderKeyTest, FirstStartWritesThePrivateFileAndTheNextLoadsTheSameKey) {
  TempDir dir("oidc-key");
  const std::string path = dir.File("a/b/oidc_rsa.pem");
  LogCapture log;
  auto first = OIDCProvider::LoadOrGenerate(path);
  ASSERT_TRUE(first->HasKey());
  EXPECT_EQ(ModeOf(dir.File("a")), 0700);
  EXPECT_EQ(ModeOf(dir.File("a/b")), 0700);
  EXPECT_EQ(ModeOf(path), 0600);
  EXPECT_TRUE(ReadAll(path).starts_with("-----BEGIN RSA PRIVATE KEY-----\n"));
  ASSERT_EQ(log.WithMsg("OIDC key generated").size(), 1u);
  EXPECT_EQ(log.WithMsg("OIDC key generated")[0]["kid"], first->KeyID());
  EXPECT_EQ(first->KeyID().size(), 16u);

  auto second = OIDCProvider::LoadOrGenerate(path);
  EXPECT_EQ(second->KeyID(), first->KeyID());
  ASSERT_EQ(log.WithMsg("OIDC key loaded").size(), 1u);
  EXPECT_EQ(log.WithMsg("OIDC key loaded")[0]["path"], path);
  EXPECT_EQ(second->JWK(), first->JWK());
  EXPECT_EQ(second->JWK()["kid"], first->KeyID());
}

TEST(OIDCProviderKeyTest, AnUnusableFileIsKeptAndTheNewKeyServesThisRun) {
  TempDir dir("oidc-bad");
  struct Case {
    std::string name;
    std::string content;
  };
  const std::string pkcs8 = testing::MakeRSAKeyPair().private_pem;  // "PRIVATE KEY" (PKCS#8)
  ASSERT_TRUE(pkcs8.starts_with("-----BEGIN PRIVATE KEY-----"));
  for (const Case& c : {Case{"no pem", "hello\n"}, Case{"pkcs8", pkcs8},
                        Case{"broken block",
                             "-----BEGIN RSA PRIVATE KEY-----\nAAAA\n"
                             "-----END RSA PRIVATE KEY-----\n"}}) {
    const std::string path = dir.Write(c.name + ".pem", c.content);
    LogCapture log;
    auto p = OIDCProvider::LoadOrGenerate(path);
    EXPECT_TRUE(p->HasKey()) << c.name;
    EXPECT_EQ(ReadAll(path), c.content) << c.name;
    EXPECT_EQ(log.WithMsg("OIDC: failed to persist RSA key").size(), 1u) << c.name;
    EXPECT_TRUE(log.WithMsg("OIDC key loaded").empty()) << c.name;
  }
}

TEST(OIDCProviderKeyTest, TheFirstBlockIsReadWhateverItsType) {
  TempDir dir("oidc-type");
  const std::string pem = SharedKey().PEM();
  std::string relabelled = pem;
  for (auto [from, to] : {std::pair{"BEGIN RSA PRIVATE KEY", "BEGIN SOMETHING"},
                          std::pair{"END RSA PRIVATE KEY", "END SOMETHING"}}) {
    relabelled.replace(relabelled.find(from), std::string_view(from).size(), to);
  }
  const std::string path = dir.Write("k.pem", relabelled + "trailing text\n");
  LogCapture log;
  auto p = OIDCProvider::LoadOrGenerate(path);
  EXPECT_EQ(p->KeyID(), SharedKey().KeyID());
  EXPECT_EQ(log.WithMsg("OIDC key loaded").size(), 1u);
}

TEST(OIDCProviderKeyTest, WithoutAKeyNothingSignsOrVerifies) {
  auto p = OIDCProvider::WithoutKey();
  EXPECT_FALSE(p->HasKey());
  EXPECT_TRUE(p->JWK().is_null());
  EXPECT_FALSE(p->Sign({{"sub", "1"}}).has_value());
  auto token = SharedKey().Sign({{"sub", "1"}});
  ASSERT_TRUE(token.has_value());
  EXPECT_FALSE(p->Verify(*token).has_value());
}

TEST(OIDCProviderTokenTest, OnlyUnexpiredRSATokensOfTheKeyPass) {
  base::FakeClock clock;
  auto p = OIDCProvider::FromPEM(SharedKey().PEM(), clock);
  ASSERT_NE(p, nullptr);
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(clock.Now().time_since_epoch()).count();
  const nlohmann::json good = {{"sub", "7"}, {"iat", now}, {"exp", now + 60}};
  const std::string pem = p->PEM();
  const auto pair = testing::MakeRSAKeyPair();
  struct Case {
    std::string name;
    std::string token;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"own RS256", *p->Sign(nlohmann::ordered_json(good)), true},
      {"RS384 by libjwt", testing::LibJWT(JWT_ALG_RS384, pem, good), true},
      {"RS512 by libjwt", testing::LibJWT(JWT_ALG_RS512, pem, good), true},
      {"no exp", testing::LibJWT(JWT_ALG_RS256, pem, {{"sub", "7"}}), true},
      {"exp now", testing::LibJWT(JWT_ALG_RS256, pem, {{"exp", now}}), false},
      {"nbf in the future", testing::LibJWT(JWT_ALG_RS256, pem, {{"nbf", now + 1}}), false},
      {"nbf now", testing::LibJWT(JWT_ALG_RS256, pem, {{"nbf", now}}), true},
      {"exp not a number", testing::LibJWT(JWT_ALG_RS256, pem, {{"exp", "later"}}), false},
      {"other key", testing::LibJWT(JWT_ALG_RS256, pair.private_pem, good), false},
      {"HS256 keyed with the public PEM", testing::HS("HS256", good, pair.public_pem), false},
      {"none", testing::HandToken(R"({"alg":"none"})", good.dump(), "", ""), false},
      {"PS256 header", testing::HandToken(R"({"alg":"PS256"})", good.dump(), "", ""), false},
      {"claims a list", *p->Sign(nlohmann::ordered_json::array({1})), false},
      {"two parts", "a.b", false},
      {"", "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(p->Verify(c.token).has_value(), c.ok) << c.name;
  }
  auto refused = p->Verify(testing::HS("HS256", good, pair.public_pem));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "unexpected signing method: HS256");

  auto token = *p->Sign(nlohmann::ordered_json(good));
  clock.Advance(59s);
  EXPECT_TRUE(p->Verify(token).has_value());
  clock.Advance(1s);
  EXPECT_FALSE(p->Verify(token).has_value());
}

TEST(OIDCProviderTokenTest, SignedTokensNameTheKeyAndKeepTheClaims) {
  auto token = SharedKey().Sign(nlohmann::ordered_json{{"aud", "c"}, {"sub", "12"}});
  ASSERT_TRUE(token.has_value());
  EXPECT_EQ(testing::Segment(*token, 0),
            (nlohmann::json{{"alg", "RS256"}, {"kid", SharedKey().KeyID()}, {"typ", "JWT"}}));
  auto claims = SharedKey().Verify(*token);
  ASSERT_TRUE(claims.has_value());
  EXPECT_EQ((*claims)["aud"], "c");
  EXPECT_EQ((*claims)["sub"], "12");
}

TEST(OIDCProviderNonceTest, ANonceIsHandedOutOnceAndNotAfterItsExpiry) {
  base::FakeClock clock;
  auto p = OIDCProvider::WithoutKey(clock);
  p->RememberNonce("a", "n-a", clock.Now() + 600s);
  p->RememberNonce("b", "n-b", clock.Now() + 10s);
  EXPECT_EQ(p->TakeNonce("a"), "n-a");
  EXPECT_EQ(p->TakeNonce("a"), std::nullopt);
  clock.Advance(10s);
  EXPECT_EQ(p->TakeNonce("b"), std::nullopt);
  EXPECT_EQ(p->TakeNonce("unknown"), std::nullopt);
}

TEST(OIDCProviderNonceTest, TheMemoIsBoundedInCountAndSize) {
  base::FakeClock clock;
  auto p = OIDCProvider::WithoutKey(clock);
  p->RememberNonce("long", std::string(OIDCProvider::kMaxNonceBytes + 1, 'n'), clock.Now() + 600s);
  EXPECT_EQ(p->TakeNonce("long"), std::nullopt);
  p->RememberNonce("edge", std::string(OIDCProvider::kMaxNonceBytes, 'n'), clock.Now() + 600s);
  EXPECT_TRUE(p->TakeNonce("edge").has_value());
  // The first entry expires soonest and gives way when the memo is full.
  p->RememberNonce("first", "f", clock.Now() + 100s);
  for (size_t i = 1; i < OIDCProvider::kMaxNonces; ++i) {
    p->RememberNonce("k" + std::to_string(i), "v", clock.Now() + 600s);
  }
  p->RememberNonce("newest", "n", clock.Now() + 600s);
  EXPECT_EQ(p->TakeNonce("first"), std::nullopt);
  EXPECT_EQ(p->TakeNonce("k1"), "v");
  EXPECT_EQ(p->TakeNonce("newest"), "n");
}

TEST(OIDCHelpersTest, Base64URLAndDigest) {
  struct Case {
    std::string in, want;
  };
  for (const Case& c : {Case{"", ""}, Case{"f", "Zg"}, Case{"fo", "Zm8"}, Case{"foo", "Zm9v"},
                        Case{"\xfb\xff", "-_8"}}) {
    EXPECT_EQ(Base64URL(c.in), c.want) << c.in;
  }
  EXPECT_EQ(SHA256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace qv::api
