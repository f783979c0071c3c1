// Fuzz target for the session-token check (validateSessionToken) under a
// fixed signing key and a fixed clock.
//
// Input: one option byte, then text. With bit 0 clear the text is the token
// itself, so the header check, base64url and the library's decoder see raw
// bytes. With bit 0 set the text is "header JSON\nclaims JSON": the target
// signs them properly (HS256, HS384 or HS512 by bits 1-2) so that the
// checks behind the signature are reached, and with bit 3 set it then breaks
// the signature. Checks: a broken signature never passes; a passing token's
// header names the algorithm it was signed with, and its claims are an object whose "exp" lies
// after and whose "nbf" lies not after the clock; every number in the claims
// is a double.
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "api/auth/session_token.h"
#include "base/clock.h"
#include "base/json.h"
#include "logging/logger.h"

namespace {

constexpr std::string_view kSecret = "fuzz-signing-key-0123456789abcdef";
constexpr double kNow = 1'700'000'000.0;

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

std::string Base64URL(std::string_view in) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : in) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(kAlphabet[(acc >> bits) & 63]);
    }
  }
  if (bits > 0) out.push_back(kAlphabet[(acc << (6 - bits)) & 63]);
  return out;
}

std::string Sign(std::string_view signing_input, int which) {
  const EVP_MD* md = which == 0 ? EVP_sha256() : which == 1 ? EVP_sha384() : EVP_sha512();
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (HMAC(md, kSecret.data(), static_cast<int>(kSecret.size()),
           reinterpret_cast<const unsigned char*>(signing_input.data()), signing_input.size(), mac,
           &len) == nullptr) {
    Fail("HMAC failed");
  }
  return Base64URL(std::string_view(reinterpret_cast<const char*>(mac), len));
}

bool AllNumbersDouble(const nlohmann::json& root) {
  std::vector<const nlohmann::json*> stack{&root};
  while (!stack.empty()) {
    const auto* v = stack.back();
    stack.pop_back();
    if (v->is_number() && !v->is_number_float()) return false;
    if (v->is_structured()) {
      for (const auto& child : *v) stack.push_back(&child);
    }
  }
  return true;
}

void CheckAccepted(const nlohmann::json& claims) {
  if (!claims.is_object()) Fail("accepted claims are not an object");
  if (auto exp = claims.find("exp"); exp != claims.end()) {
    if (!exp->is_number() || !(exp->get<double>() > kNow)) Fail("accepted an expired token");
  }
  if (auto nbf = claims.find("nbf"); nbf != claims.end()) {
    if (!nbf->is_number() || nbf->get<double>() > kNow) Fail("accepted a token not yet valid");
  }
  if (!AllNumbersDouble(claims)) Fail("a claim number is not a double");
  (void)qv::api::sessionUserID(claims);
}

}  // namespace

// TheKey is the key under test, on a fixed clock.
static const qv::api::SessionKey& TheKey() {
  static const qv::base::FakeClock clock(
      std::chrono::system_clock::time_point(std::chrono::seconds(static_cast<int64_t>(kNow))));
  static const qv::api::SessionKey key(std::string(kSecret), clock);
  return key;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  qv::logging::SetOutput([](std::string_view) {});
  (void)TheKey();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t option = data[0];
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);

  if ((option & 1) == 0) {
    auto claims = qv::api::validateSessionToken(TheKey(), text);
    if (claims) CheckAccepted(*claims);
    return 0;
  }

  const size_t nl = text.find('\n');
  if (nl == std::string_view::npos) return 0;
  const std::string signing_input =
      Base64URL(text.substr(0, nl)) + "." + Base64URL(text.substr(nl + 1));
  const int which = ((option >> 1) & 3) % 3;
  std::string signature = Sign(signing_input, which);
  const bool broken = (option & 8) != 0;
  // The last character also carries unused bits, so it is never the one broken.
  if (broken) signature[option % (signature.size() - 1)] ^= 1;
  auto claims = qv::api::validateSessionToken(TheKey(), signing_input + "." + signature);
  if (!claims) {
    if (claims.error().kind != qv::api::SessionError::Kind::kUnauthorized) {
      Fail("a refused token did not say unauthorized");
    }
    return 0;
  }
  if (broken) Fail("accepted a token with a broken signature");
  auto header = qv::base::ParseJSON(text.substr(0, nl));
  if (!header || !header->is_object()) Fail("accepted a token whose header is not an object");
  static constexpr const char* kAlgs[] = {"HS256", "HS384", "HS512"};
  auto alg = header->find("alg");
  if (alg == header->end() || !alg->is_string() || *alg != kAlgs[which]) {
    Fail("accepted a header that does not name the signing algorithm");
  }
  CheckAccepted(*claims);
  return 0;
}
