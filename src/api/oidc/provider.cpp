// The provider key: loading, creating, signing, checking and publishing; the nonce memo.
#include "api/oidc/provider.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>
#include <vector>

#include "base/base64.h"
#include "base/json.h"
#include "base/text.h"
#include "config/settings.h"
#include "logging/logger.h"

namespace qv::api {
namespace {

// Holds the RSA key that signs and checks tokens, and a bounded memo of nonces. At start the key
// is read from a PEM file, or generated and written there; the provider then owns it until
// destruction, and its id is derived once from the public half. Sign and Verify work on compact
// JWTs with that key, while JWK publishes its public numbers. The nonce memo is the changing
// state, guarded by its own mutex, and works without a key. The helpers before the class methods
// wrap OpenSSL memory and the careful writing of the file.
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;
// Buffers that OpenSSL allocates and hands over must go back through OPENSSL_free, not free or
// delete.
struct OpenSSLFree {
  void operator()(void* p) const { OPENSSL_free(p); }
};

// Takes the earliest queued error and empties the rest, so that leftovers do not turn up in the
// message of a later, unrelated failure. With an empty queue the text is `what` alone.
std::string OpenSSLError(std::string_view what) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(what);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof(buf));
  return std::string(what) + ": " + buf;
}

// FirstPEMBlockBytes decodes the first PEM block of `text`, whatever its type.
std::optional<std::string> FirstPEMBlockBytes(std::string_view text) {
  // The BIO reads straight from the caller's memory without copying, so `text` must outlive it.
  BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!bio) return std::nullopt;
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  const int ok = PEM_read_bio(bio.get(), &name, &header, &data, &len);
  // The owners are set up before the result is examined, so the buffers are released on the
  // failure path too.
  std::unique_ptr<char, OpenSSLFree> n(name), h(header);
  std::unique_ptr<unsigned char, OpenSSLFree> d(data);
  ERR_clear_error();
  if (ok != 1 || data == nullptr) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(data), static_cast<size_t>(len));
}

// Given a null output pointer, i2d_PrivateKey allocates the buffer itself. For an RSA key it
// writes the PKCS#1 structure, which ParsePKCS1Private compares against. An empty string means
// failure.
std::string PrivateDER(EVP_PKEY* key) {
  unsigned char* out = nullptr;
  const int len = i2d_PrivateKey(key, &out);
  if (len <= 0 || out == nullptr) return "";
  std::unique_ptr<unsigned char, OpenSSLFree> owned(out);
  return std::string(reinterpret_cast<const char*>(out), static_cast<size_t>(len));
}

// ParsePKCS1Private reads DER bytes as an RSAPrivateKey structure (PKCS#1) only.
EVP_PKEY* ParsePKCS1Private(std::string_view der) {
  EVP_PKEY* pkey = nullptr;
  OSSL_DECODER_CTX* dctx = OSSL_DECODER_CTX_new_for_pkey(
      &pkey, "DER", "type-specific", "RSA", OSSL_KEYMGMT_SELECT_KEYPAIR, nullptr, nullptr);
  if (dctx == nullptr) return nullptr;
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  size_t left = der.size();
  const int ok = OSSL_DECODER_from_data(dctx, &p, &left);
  OSSL_DECODER_CTX_free(dctx);
  ERR_clear_error();
  // The decoder also takes other private-key structures (PKCS#8 among them); DER has one
  // encoding, so the bytes are an RSAPrivateKey exactly when they are its encoding of the key.
  if (ok != 1 || pkey == nullptr || PrivateDER(pkey) != der) {
    // Covers both refusals: a null key is accepted by EVP_PKEY_free, and a key that decoded from
    // another structure is released here.
    EVP_PKEY_free(pkey);
    return nullptr;
  }
  return pkey;
}

// The label of the PEM block is not looked at; its bytes decide. A PKCS#8 key is therefore
// refused, and blocks after the first are not tried. The caller owns the returned key.
EVP_PKEY* ParsePEMKey(std::string_view pem) {
  auto der = FirstPEMBlockBytes(pem);
  if (!der) return nullptr;
  return ParsePKCS1Private(*der);
}

std::string PublicDER(EVP_PKEY* key) {
  unsigned char* out = nullptr;
  const int len = i2d_PublicKey(key, &out);
  if (len <= 0 || out == nullptr) return "";
  std::unique_ptr<unsigned char, OpenSSLFree> owned(out);
  return std::string(reinterpret_cast<const char*>(out), static_cast<size_t>(len));
}

// The id is the first 8 bytes of the SHA-256 of the PKCS#1 public key, 16 hex characters. Being
// derived from the key, it stays the same when the same file is loaded again, which lets clients
// match a token's kid to the published key.
std::string ComputeKeyID(EVP_PKEY* key) {
  const std::string der = PublicDER(key);
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(der.data()), der.size(), md);
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(md), 8));
}

// Gives the number as big-endian bytes without leading zeros, the form a JWK needs. An exponent of
// 65537 becomes the bytes 01 00 01, which Base64URL writes as "AQAB".
std::string BigNumParam(EVP_PKEY* key, const char* name) {
  BIGNUM* bn = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &bn) != 1 || bn == nullptr) return "";
  std::string out(static_cast<size_t>(BN_num_bytes(bn)), '\0');
  BN_bn2bin(bn, reinterpret_cast<unsigned char*>(out.data()));
  BN_free(bn);
  return out;
}

// MakeDirs creates `dir` and its missing parents with mode 0700.
void MakeDirs(const std::filesystem::path& dir) {
  if (dir.empty()) return;
  std::filesystem::path so_far;
  // The path grows part by part: "/a/b" yields "/", "/a" and "/a/b". The root and the empty part
  // left by a trailing slash need no mkdir, and directories that already exist keep their mode.
  for (const auto& part : dir) {
    so_far /= part;
    if (part == "/" || part.empty()) continue;
    ::mkdir(so_far.c_str(), 0700);  // errors show at the write that follows
  }
}

// WriteExclusive creates `path` with mode 0600 (never over an existing file) and writes `data`.
// The bytes go to a temporary file beside it first, which is linked to `path` only once written
// and synced: a process killed in the middle leaves no truncated key under the real name, which a
// later start would have to leave alone (at worst a stray "<path>.tmp-XXXXXX" stays behind).
std::expected<void, std::string> WriteExclusive(const std::string& path, std::string_view data) {
  struct stat st;
  // lstat does not follow links, so even a dangling symlink counts as an existing file. This is an
  // early exit; the link() call further down is what settles a race.
  if (::lstat(path.c_str(), &st) == 0) {
    return std::unexpected("open " + path + ": " + std::strerror(EEXIST));
  }
  // The temporary name lies in the same directory because a hard link cannot cross file systems.
  // mkostemp replaces the X characters in place, so `tmp` then holds the real name.
  std::string tmp = path + ".tmp-XXXXXX";
  const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);  // mode 0600 whatever the umask allows
  if (fd < 0) return std::unexpected("open " + path + ": " + std::strerror(errno));
  // The error number is passed in because the cleanup calls may overwrite errno before the message
  // is built.
  auto fail = [&](const std::string& step, int err) {
    ::unlink(tmp.c_str());
    return std::unexpected(step + " " + path + ": " + std::strerror(err));
  };
  if (::fchmod(fd, 0600) != 0) {
    const int err = errno;
    ::close(fd);
    return fail("chmod", err);
  }
  size_t done = 0;
  // write() may accept only part of the data or be interrupted by a signal; the loop continues
  // from `done` until all bytes are handed over.
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return fail("write", err);
    }
    done += static_cast<size_t>(n);
  }
  // The sync must come before the link, so that the final name does not appear while the contents
  // might still be lost in a crash.
  if (::fsync(fd) != 0) {
    const int err = errno;
    ::close(fd);
    return fail("write", err);
  }
  if (::close(fd) != 0) return fail("close", errno);
  // link() never replaces an existing name, so a key another process wrote meanwhile stays.
  if (::link(tmp.c_str(), path.c_str()) != 0) return fail("open", errno);
  ::unlink(tmp.c_str());
  return {};
}

// Writes the form ParsePEMKey reads back: the PKCS#1 bytes of PrivateDER under the matching label,
// unencrypted. An empty string means failure, which LoadOrGenerate checks before it writes.
std::string PEMOf(EVP_PKEY* key) {
  const std::string der = PrivateDER(key);
  if (der.empty()) return "";
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio) return "";
  if (PEM_write_bio(bio.get(), "RSA PRIVATE KEY", "",
                    reinterpret_cast<const unsigned char*>(der.data()),
                    static_cast<long>(der.size())) <= 0) {
    return "";
  }
  char* p = nullptr;
  // The pointer leads into the BIO's own buffer, which has no terminating zero and dies with
  // `bio`, so the text is copied by length.
  const long len = BIO_get_mem_data(bio.get(), &p);
  return std::string(p, static_cast<size_t>(len));
}

double UnixSeconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

}  // namespace

// Encodes without "=" padding, as JWTs require. Bytes are shifted into `acc` and leave six bits at
// a time; bits that overflow its top have already been written. The byte 0xFF gives index 63 ("_")
// and leaves two bits, which are padded with zeros to 48 ("w"), so the result is "_w".
std::string Base64URL(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  out.reserve((bytes.size() * 4 + 2) / 3);
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char ch : bytes) {
    acc = (acc << 8) | ch;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(kAlphabet[(acc >> bits) & 0x3f]);
    }
  }
  if (bits > 0) out.push_back(kAlphabet[(acc << (6 - bits)) & 0x3f]);
  return out;
}

// Gives the full digest as 64 hex characters. Stored client secrets have this form, so changing it
// would stop them from matching.
std::string SHA256Hex(std::string_view text) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), md);
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(md), sizeof(md)));
}

// Takes ownership of `key`, which may be null and then gives an empty id. The clock is kept by
// address and must outlive the provider.
OIDCProvider::OIDCProvider(EVP_PKEY* key, const base::Clock& clock)
    : key_(key), kid_(key ? ComputeKeyID(key) : ""), clock_(&clock) {}

OIDCProvider::~OIDCProvider() { EVP_PKEY_free(key_); }

// A configured path wins. Otherwise the file sits in "data" beside the executable: /opt/app/server
// gives /opt/app/data/oidc_rsa.pem. If the executable cannot be resolved, the path is relative, so
// the key found then depends on the working directory.
std::string OIDCProvider::KeyPath() {
  if (std::string set = config::OIDCKeyPath(); !set.empty()) return set;
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) {
    logging::Default().Warn("OIDC: failed to resolve executable path, using CWD fallback",
                            {{"error", ec ? ec.message() : std::string("empty path")}});
    return "data/oidc_rsa.pem";
  }
  return (exe.parent_path() / "data" / "oidc_rsa.pem").string();
}

// Such a provider still remembers nonces, while Sign and Verify return errors and JWK gives null.
std::unique_ptr<OIDCProvider> OIDCProvider::WithoutKey(const base::Clock& clock) {
  return std::unique_ptr<OIDCProvider>(new OIDCProvider(nullptr, clock));
}

// Returns null when the text holds no usable key, unlike LoadOrGenerate, which always returns a
// provider.
std::unique_ptr<OIDCProvider> OIDCProvider::FromPEM(std::string_view pem,
                                                    const base::Clock& clock) {
  EVP_PKEY* key = ParsePEMKey(pem);
  if (key == nullptr) return nullptr;
  return std::unique_ptr<OIDCProvider>(new OIDCProvider(key, clock));
}

std::unique_ptr<OIDCProvider> OIDCProvider::LoadOrGenerate(const std::string& path,
                                                           const base::Clock& clock) {
  {
    // The inner block closes the file before a new key is written. A file that opens but does not
    // parse falls through to generation; WriteExclusive then refuses to replace it, and the new
    // key lives only in this process.
    std::ifstream in(path, std::ios::binary);
    if (in) {
      std::ostringstream text;
      text << in.rdbuf();
      if (EVP_PKEY* key = ParsePEMKey(text.str())) {
        std::unique_ptr<OIDCProvider> p(new OIDCProvider(key, clock));
        logging::Default().Info("OIDC key loaded", {{"path", path}, {"kid", p->KeyID()}});
        return p;
      }
    }
  }
  EVP_PKEY* key = EVP_RSA_gen(2048);
  if (key == nullptr) {
    logging::Default().Error("OIDC: failed to generate RSA key",
                             {{"error", OpenSSLError("RSA key generation")}});
    return WithoutKey(clock);
  }
  // The provider owns the key from here on; the raw pointer used below stays valid because `p`
  // lives on.
  std::unique_ptr<OIDCProvider> p(new OIDCProvider(key, clock));
  MakeDirs(std::filesystem::path(path).parent_path());
  const std::string pem = PEMOf(key);
  auto written =
      pem.empty()
          ? std::expected<void, std::string>(std::unexpected(OpenSSLError("encoding the key")))
          : WriteExclusive(path, pem);
  // Failing to save is not fatal: signing works with the key in memory, but the next start will
  // not find it.
  if (!written) {
    logging::Default().Warn("OIDC: failed to persist RSA key", {{"error", written.error()}});
  } else {
    logging::Default().Info("OIDC key generated", {{"path", path}, {"kid", p->KeyID()}});
  }
  return p;
}

std::string OIDCProvider::PEM() const { return key_ ? PEMOf(key_) : ""; }

std::expected<std::string, std::string> OIDCProvider::Sign(
    const nlohmann::ordered_json& claims) const {
  if (key_ == nullptr) return std::unexpected(std::string("no signing key"));
  nlohmann::ordered_json header;
  header["alg"] = "RS256";
  header["kid"] = kid_;
  header["typ"] = "JWT";
  // This exact text is signed and then sent. Dumping the JSON a second time for the output would
  // risk bytes that differ from the signed ones.
  const std::string signing_input =
      Base64URL(base::DumpJSON(header)) + "." + Base64URL(base::DumpJSON(claims));
  MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key_) != 1) {
    return std::unexpected(OpenSSLError("sign init"));
  }
  size_t len = 0;
  const auto* in = reinterpret_cast<const unsigned char*>(signing_input.data());
  // The first call, without a buffer, only reports the largest possible signature size; the second
  // one signs and sets the true length, to which the string is cut.
  if (EVP_DigestSign(ctx.get(), nullptr, &len, in, signing_input.size()) != 1) {
    return std::unexpected(OpenSSLError("sign"));
  }
  std::string sig(len, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len, in,
                     signing_input.size()) != 1) {
    return std::unexpected(OpenSSLError("sign"));
  }
  sig.resize(len);
  return signing_input + "." + Base64URL(sig);
}

std::expected<nlohmann::json, std::string> OIDCProvider::Verify(std::string_view token) const {
  const size_t first = token.find('.');
  // Exactly two dots are required. In "aa.bb.cc" they are at 2 and 5, so the header is bytes 0 to
  // 1, the payload 3 to 4, the signature starts at 6, and the signed part is the first five bytes.
  const size_t second = first == std::string_view::npos ? first : token.find('.', first + 1);
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) {
    return std::unexpected(std::string("malformed token"));
  }
  auto header_bytes = base::DecodeBase64URL(token.substr(0, first));
  if (!header_bytes) return std::unexpected(std::string("malformed header"));
  auto header = base::ParseJSON(*header_bytes, nullptr, 8);
  if (!header || !header->is_object()) return std::unexpected(std::string("malformed header"));
  auto alg_it = header->find("alg");
  const std::string alg =
      alg_it != header->end() && alg_it->is_string() ? alg_it->get<std::string>() : "";
  // The digest comes from a fixed list of RSA methods. Any other name, "none" and "HS256"
  // included, leaves it null and is refused before the key is touched.
  const EVP_MD* md = nullptr;
  if (alg == "RS256") md = EVP_sha256();
  if (alg == "RS384") md = EVP_sha384();
  if (alg == "RS512") md = EVP_sha512();
  if (md == nullptr) return std::unexpected("unexpected signing method: " + alg);
  if (key_ == nullptr) return std::unexpected(std::string("no signing key"));

  auto sig = base::DecodeBase64URL(token.substr(second + 1));
  auto payload = base::DecodeBase64URL(token.substr(first + 1, second - first - 1));
  if (!sig || !payload) return std::unexpected(std::string("malformed token"));
  MdCtxPtr ctx(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), &pctx, md, nullptr, key_) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) != 1) {
    return std::unexpected(OpenSSLError("verify init"));
  }
  // The check runs over the text as received, still encoded, because that is what was signed.
  const std::string_view signed_part = token.substr(0, second);
  const int ok = EVP_DigestVerify(
      ctx.get(), reinterpret_cast<const unsigned char*>(sig->data()), sig->size(),
      reinterpret_cast<const unsigned char*>(signed_part.data()), signed_part.size());
  ERR_clear_error();
  // EVP_DigestVerify reports errors with zero or negative values, so only 1 counts as a match. The
  // payload is parsed after this point, once its origin is established.
  if (ok != 1) return std::unexpected(std::string("signature is invalid"));

  auto parsed = base::ParseJSON(*payload);
  if (!parsed || !parsed->is_object()) return std::unexpected(std::string("claims not an object"));
  // The round trip through text yields the plain nlohmann::json this method returns, whichever
  // JSON type ParseJSON produced.
  nlohmann::json claims = nlohmann::json::parse(base::DumpJSON(*parsed));
  const double now = UnixSeconds(clock_->Now());
  if (auto exp = claims.find("exp"); exp != claims.end()) {
    // The expiry instant itself is already too late: with exp 1000, a clock at 999.5 passes and
    // 1000.0 does not. A value that is not a number is refused as well.
    if (!exp->is_number() || !(now < exp->get<double>())) {
      return std::unexpected(std::string("token is expired"));
    }
  }
  if (auto nbf = claims.find("nbf"); nbf != claims.end()) {
    // Here the boundary is inclusive: a token with nbf 1000 is accepted from 1000.0 on.
    if (!nbf->is_number() || nbf->get<double>() > now) {
      return std::unexpected(std::string("token is not valid yet"));
    }
  }
  return claims;
}

// Publishes only the public modulus and exponent. Without a key the result is JSON null, so
// MakeOIDCJwks asks HasKey first.
nlohmann::json OIDCProvider::JWK() const {
  if (key_ == nullptr) return nullptr;
  nlohmann::json k;
  k["kty"] = "RSA";
  k["use"] = "sig";
  k["kid"] = kid_;
  k["alg"] = "RS256";
  k["n"] = Base64URL(BigNumParam(key_, OSSL_PKEY_PARAM_RSA_N));
  k["e"] = Base64URL(BigNumParam(key_, OSSL_PKEY_PARAM_RSA_E));
  return k;
}

void OIDCProvider::RememberNonce(const std::string& code_key, std::string nonce,
                                 std::chrono::system_clock::time_point expires) {
  // An oversized nonce is dropped without an error; TakeNonce later finds nothing for that code.
  if (nonce.size() > kMaxNonceBytes) return;
  const auto now = clock_->Now();
  std::lock_guard lock(nonce_mu_);
  // Expired entries go first, so live ones are evicted only when the memo is still full.
  std::erase_if(nonces_, [&](const auto& kv) { return kv.second.expires <= now; });
  // Evicts the entry closest to its expiry until there is room for one more, which keeps the map
  // at kMaxNonces entries or fewer after the insertion. Each eviction scans the whole map under
  // the lock.
  while (nonces_.size() >= kMaxNonces) {
    auto oldest = nonces_.begin();
    for (auto it = nonces_.begin(); it != nonces_.end(); ++it) {
      if (it->second.expires < oldest->second.expires) oldest = it;
    }
    nonces_.erase(oldest);
  }
  nonces_[code_key] = Nonce{std::move(nonce), expires};
}

// Reading removes the entry, so a second call with the same key finds nothing. Lookup and removal
// happen under one lock, and of two concurrent calls only one can receive the nonce.
std::optional<std::string> OIDCProvider::TakeNonce(const std::string& code_key) {
  const auto now = clock_->Now();
  std::lock_guard lock(nonce_mu_);
  auto it = nonces_.find(code_key);
  if (it == nonces_.end()) return std::nullopt;
  // The value must be moved out before the erase, which invalidates `it`.
  Nonce n = std::move(it->second);
  nonces_.erase(it);
  // An entry that has expired but was not yet purged is removed all the same and reported as
  // absent, with the same boundary as the purge in RememberNonce.
  if (n.expires <= now) return std::nullopt;
  return std::move(n.value);
}

}  // namespace qv::api
