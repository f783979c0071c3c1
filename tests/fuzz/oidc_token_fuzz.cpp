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
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "api/oidc/provider.h"
#include "base/clock.h"
#include "base/json.h"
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
