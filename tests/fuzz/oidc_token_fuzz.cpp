// Fuzz target for the OpenID Connect provider's token check (OIDCProvider::Verify) under a
// fixed RSA key and a fixed clock.
//
// Input: one option byte, then text. With bit 0 clear the text is the token itself, so the
// header check, base64url and the signature check see raw bytes. With bit 0 set the text is
// "header JSON\nclaims JSON": the target signs them properly under the provider key (RS256,
// RS384 or RS512 by bits 1-2) so that the checks behind the signature are reached, and with
// bit 3 set it then breaks the signature. Checks: a broken signature never passes; a passing
// token's header names the RSA algorithm it was signed with, and its claims are an object whose
// "exp" lies after and whose "nbf" lies not after the clock.
//
// With bit 4 set (bit 0 then unused) the input is a token or authorization request instead:
// "Authorization header value\nform body", posted URL-encoded to a route that reads the client
// credentials as the token endpoint does (form fields, else Basic), the PKCE verifier and
// challenge, the scope and the redirect URI. Checks: the route answers; a verifier passes its
// own "plain" and "S256" challenges and never a changed one; the kept scope words are
// supported ones, each once, and cover themselves; a redirect URI is allowed by the list that
// holds it and not by an empty one; the code redirect begins with the URI.
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>

#include "api/oidc/authorize.h"
#include "api/oidc/provider.h"
#include "api/oidc/token.h"
#include "base/clock.h"
#include "base/json.h"
#include "base/text.h"
#include "http/engine.h"
#include "logging/logger.h"

namespace {

constexpr double kNow = 1'700'000'000.0;

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

// Fixture is the provider under test on the fixed clock, and its key for signing fuzzed headers.
struct Fixture {
  Fixture() {
    // The key cannot be written under /proc: it is made for this run only.
    auto made = qv::api::OIDCProvider::LoadOrGenerate("/proc/qv-fuzz-no-dir/oidc_rsa.pem");
    const std::string pem = made->PEM();
    provider = qv::api::OIDCProvider::FromPEM(pem, clock);
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (!provider || key == nullptr) Fail("no provider key");
  }
  ~Fixture() { EVP_PKEY_free(key); }
  qv::base::FakeClock clock{
      std::chrono::system_clock::time_point(std::chrono::seconds(static_cast<int64_t>(kNow)))};
  std::unique_ptr<qv::api::OIDCProvider> provider;
  EVP_PKEY* key = nullptr;
};

Fixture& TheFixture() {
  static Fixture f;
  return f;
}

std::string Sign(std::string_view input, int which) {
  const EVP_MD* md = which == 0 ? EVP_sha256() : which == 1 ? EVP_sha384() : EVP_sha512();
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  size_t len = 0;
  std::string sig;
  const auto* in = reinterpret_cast<const unsigned char*>(input.data());
  if (EVP_DigestSignInit(ctx, nullptr, md, nullptr, TheFixture().key) != 1 ||
      EVP_DigestSign(ctx, nullptr, &len, in, input.size()) != 1) {
    Fail("sign failed");
  }
  sig.resize(len);
  if (EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len, in, input.size()) !=
      1) {
    Fail("sign failed");
  }
  EVP_MD_CTX_free(ctx);
  sig.resize(len);
  return qv::api::Base64URL(sig);
}

void CheckAccepted(const nlohmann::json& claims) {
  if (!claims.is_object()) Fail("accepted claims are not an object");
  if (auto exp = claims.find("exp"); exp != claims.end()) {
    if (!exp->is_number() || !(exp->get<double>() > kNow)) Fail("accepted an expired token");
  }
  if (auto nbf = claims.find("nbf"); nbf != claims.end()) {
    if (!nbf->is_number() || nbf->get<double>() > kNow) Fail("accepted a token not yet valid");
  }
}

void CheckRequest(qv::http::Context& c) {
  std::string client_id = c.DefaultPostForm("client_id", "");
  std::string secret = c.DefaultPostForm("client_secret", "");
  if (auto basic = c.BasicAuth()) {
    if (client_id.empty()) {
      client_id = basic->user;
      secret = basic->password;
    } else if (basic->user == client_id && secret.empty()) {
      secret = basic->password;
    }
  }
  (void)qv::api::SHA256Hex(secret);

  const std::string verifier = c.DefaultPostForm("code_verifier", "");
  const std::string challenge = c.DefaultPostForm("code_challenge", "");
  const std::string method = c.DefaultPostForm("code_challenge_method", "");
  (void)qv::api::verifyPKCE(verifier, challenge, method);
  if (!verifier.empty()) {
    if (!qv::api::verifyPKCE(verifier, verifier, "plain")) Fail("plain verifier refused");
    unsigned char md[32];
    unsigned int len = 0;
    EVP_Digest(verifier.data(), verifier.size(), md, &len, EVP_sha256(), nullptr);
    const std::string s256 =
        qv::api::Base64URL(std::string_view(reinterpret_cast<const char*>(md), len));
    if (!qv::api::verifyPKCE(verifier, s256, "S256")) Fail("S256 verifier refused");
    if (qv::api::verifyPKCE(verifier, s256 + "A", "S256")) Fail("changed challenge accepted");
    if (qv::api::verifyPKCE(verifier, verifier, "s256")) Fail("unknown method accepted");
  }

  const std::string scope = qv::api::validateOIDCScopes(c.DefaultPostForm("scope", ""));
  std::set<std::string> seen;
  for (const std::string& word : qv::base::Split(scope, " ")) {
    if (word != "openid" && word != "profile" && word != "email") Fail("unsupported scope kept");
    if (!seen.insert(word).second) Fail("scope word kept twice");
  }
  if (!qv::api::ScopeCovered(scope, scope)) Fail("scope does not cover itself");

  const std::string uri = c.DefaultPostForm("redirect_uri", "");
  const std::string stored = c.DefaultPostForm("redirect_uris", "");
  (void)qv::api::isAllowedRedirectURI(uri, stored);
  if (qv::api::isAllowedRedirectURI(uri, "[]")) Fail("empty list allowed a URI");
  std::string list;
  try {
    list = nlohmann::json::array({uri}).dump();
  } catch (const nlohmann::json::exception&) {
    list.clear();  // not UTF-8: the stored lists are written from JSON texts, so never hold it
  }
  if (!list.empty() && !qv::api::isAllowedRedirectURI(uri, list)) Fail("listed URI refused");
  const std::string state = c.DefaultPostForm("state", "");
  if (!qv::api::CodeRedirect(uri, "code", state).starts_with(uri)) Fail("redirect lost the URI");
  if (!qv::api::DenialRedirect(uri, state).starts_with(uri)) Fail("denial lost the URI");
  c.String(200, "ok");
}

qv::http::Engine& RequestEngine() {
  static qv::http::Engine* e = [] {
    auto* engine = new qv::http::Engine();
    engine->POST("/oauth/token", CheckRequest);
    return engine;
  }();
  return *e;
}

void RunRequest(std::string_view text) {
  const size_t nl = text.find('\n');
  qv::http::Request r;
  r.method = "POST";
  r.target = "/oauth/token";
  r.headers.Add("Host", "fuzz.example");
  r.headers.Add("Content-Type", "application/x-www-form-urlencoded");
  if (nl != std::string_view::npos && nl > 0) {
    r.headers.Add("Authorization", std::string(text.substr(0, nl)));
  }
  r.body = nl == std::string_view::npos ? std::string(text) : std::string(text.substr(nl + 1));
  const qv::http::Response resp = RequestEngine().Handle(std::move(r));
  if (resp.status != 200 && resp.status != 400) Fail("request route answered oddly");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  qv::logging::SetOutput([](std::string_view) {});
  (void)TheFixture();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t option = data[0];
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  const qv::api::OIDCProvider& provider = *TheFixture().provider;

  if ((option & 0x10) != 0) {
    RunRequest(text);
    return 0;
  }

  if ((option & 1) == 0) {
    auto claims = provider.Verify(text);
    if (claims) CheckAccepted(*claims);
    return 0;
  }

  const size_t nl = text.find('\n');
  if (nl == std::string_view::npos) return 0;
  const std::string signing_input =
      qv::api::Base64URL(text.substr(0, nl)) + "." + qv::api::Base64URL(text.substr(nl + 1));
  const int which = ((option >> 1) & 3) % 3;
  std::string signature = Sign(signing_input, which);
  const bool broken = (option & 8) != 0;
  // The last character also carries unused bits, so it is never the one broken.
  if (broken) signature[option % (signature.size() - 1)] ^= 1;
  auto claims = provider.Verify(signing_input + "." + signature);
  if (!claims) return 0;
  if (broken) Fail("accepted a token with a broken signature");
  auto header = qv::base::ParseJSON(text.substr(0, nl));
  if (!header || !header->is_object()) Fail("accepted a token whose header is not an object");
  static constexpr const char* kAlgs[] = {"RS256", "RS384", "RS512"};
  auto alg = header->find("alg");
  if (alg == header->end() || !alg->is_string() || *alg != kAlgs[which]) {
    Fail("accepted a header that does not name the signing algorithm");
  }
  CheckAccepted(*claims);
  return 0;
}
