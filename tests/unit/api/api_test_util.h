// Shared fixtures of the API identity tests: scoped environment variables, hand-made JSON Web
// Tokens (any header, any payload, any signature), an RSA key pair in PEM text, requests for
// Engine::Handle and JSON answers read back.
#pragma once

#include <gtest/gtest.h>
#include <jwt.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <stdlib.h>

#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "../scoped_env.h"
#include "api/auth/session_key.h"
#include "http/engine.h"

namespace qv::api::testing {

using ::qv::testing::ScopedEnv;

inline constexpr std::string_view kTestSecret = "unit-test-session-secret-0123456789";

// TestKey is the tests' session key (kTestSecret) on the system clock; a test without a key
// assigns SessionKey(std::string()) to it.
inline SessionKey TestKey() { return SessionKey(std::string(kTestSecret)); }

inline std::string B64URL(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& ch : out) {
    if (ch == '+') ch = '-';
    if (ch == '/') ch = '_';
  }
  return out;
}

inline std::string FromB64URL(std::string_view text) {
  std::string s(text);
  for (char& ch : s) {
    if (ch == '-') ch = '+';
    if (ch == '_') ch = '/';
  }
  while (s.size() % 4 != 0) s.push_back('=');
  std::string out(s.size() / 4 * 3, '\0');
  int n =
      EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  if (n < 0) return "";
  size_t pad = s.size() - s.find_last_not_of('=') - 1;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

// Segment returns the decoded JSON of part `index` (0 header, 1 payload) of a compact token.
inline nlohmann::json Segment(std::string_view token, int index) {
  size_t start = 0;
  for (int i = 0; i < index; ++i) start = token.find('.', start) + 1;
  size_t end = token.find('.', start);
  return nlohmann::json::parse(FromB64URL(token.substr(start, end - start)));
}

inline std::string Mac(std::string_view alg, std::string_view key, std::string_view data) {
  const EVP_MD* md = alg == "HS384" ? EVP_sha384() : alg == "HS512" ? EVP_sha512() : EVP_sha256();
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  ::HMAC(md, key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &len);
  return std::string(reinterpret_cast<const char*>(out), len);
}

// HandToken builds "header.payload.signature" from raw JSON texts, signed by HMAC with `mac`
// ("HS256", "HS384", "HS512") under `key`; an empty `mac` leaves the signature empty.
inline std::string HandToken(std::string_view header, std::string_view payload,
                             std::string_view mac, std::string_view key) {
  std::string signing = B64URL(header) + "." + B64URL(payload);
  std::string sig = mac.empty() ? "" : B64URL(Mac(mac, key, signing));
  return signing + "." + sig;
}

// HS builds a token with header {"alg": alg, "typ": "JWT"} and the given claims, signed under
// `key` (the test secret by default).
inline std::string HS(std::string_view alg, const nlohmann::json& claims,
                      std::string_view key = kTestSecret) {
  nlohmann::json header = {{"alg", alg}, {"typ", "JWT"}};
  return HandToken(header.dump(), claims.dump(), alg, key);
}

// RSAKeyPair is a fresh 2048-bit RSA key in PEM text.
struct RSAKeyPair {
  std::string private_pem;
  std::string public_pem;
};

inline RSAKeyPair MakeRSAKeyPair() {
  RSAKeyPair out;
  EVP_PKEY* key = EVP_RSA_gen(2048);
  if (key == nullptr) return out;
  auto dump = [](auto write) {
    BIO* bio = BIO_new(BIO_s_mem());
    write(bio);
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    std::string s(data, static_cast<size_t>(n));
    BIO_free(bio);
    return s;
  };
  out.private_pem = dump(
      [&](BIO* b) { PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr); });
  out.public_pem = dump([&](BIO* b) { PEM_write_bio_PUBKEY(b, key); });
  EVP_PKEY_free(key);
  return out;
}

// LibJWT signs `claims` with libjwt under `alg` and `key` (for RS256 a private PEM).
inline std::string LibJWT(jwt_alg_t alg, std::string_view key, const nlohmann::json& claims) {
  jwt_t* jwt = nullptr;
  if (jwt_new(&jwt) != 0) return "";
  std::string token;
  if (jwt_set_alg(jwt, alg, reinterpret_cast<const unsigned char*>(key.data()),
                  static_cast<int>(key.size())) == 0 &&
      jwt_add_grants_json(jwt, claims.dump().c_str()) == 0) {
    if (char* s = jwt_encode_str(jwt)) {
      token = s;
      std::free(s);
    }
  }
  jwt_free(jwt);
  return token;
}

inline http::Request Req(std::string method, std::string target,
                         std::vector<http::Headers::Entry> headers = {},
                         std::string remote_ip = "192.0.2.1") {
  http::Request r;
  r.method = std::move(method);
  r.target = std::move(target);
  r.remote_ip = std::move(remote_ip);
  r.headers.Set("Host", "127.0.0.1:8080");
  for (auto& [k, v] : headers) r.headers.Add(k, v);
  return r;
}

inline nlohmann::json BodyJSON(const http::Response& r) {
  return nlohmann::json::parse(r.BodyText(), nullptr, /*allow_exceptions=*/false);
}

inline nlohmann::json Envelope(std::string_view code, std::string_view message) {
  return nlohmann::json{{"code", code}, {"message", message}};
}

}  // namespace qv::api::testing
