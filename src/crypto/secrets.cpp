// AES-256-GCM sealing of stored secrets with OpenSSL EVP, the strict base64 of the "enc:v1:"
// form, loading of the process master key, and the legacy Gemini-key migration.
#include "crypto/secrets.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "config/mode.h"
#include "config/settings.h"
#include "logging/logger.h"

namespace qv::crypto {
namespace {

// Encrypts text with AES-256-GCM and stores it as a prefix followed by the base64 of nonce,
// ciphertext and tag; decryption undoes these steps and releases plain text only once the tag
// matches. LoadProcessCipher takes the key text from the settings, LoadAESKey judges it, and the
// SecretCipher made from it owns the key and wipes it at the end. While Enabled() is false,
// Encrypt and Decrypt hand text through unchanged. DecryptGCM works on the raw bytes, without
// prefix or base64.
constexpr size_t kKeySize = 32;
// The nonce and tag sizes fix the layout of stored values, so changing either makes existing
// ciphertexts unreadable.
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;

// ---- strict standard base64 (RFC 4648, "+" "/", "=" padding required) ----

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string EncodeBase64(std::string_view in) {
  std::string out;
  // Each started group of three bytes takes four characters: 5 bytes give (5 + 2) / 3 * 4 = 8.
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    // The step through uint8_t matters where char is signed: a byte such as 0xff would otherwise
    // widen with ones and spoil the other two bytes.
    uint32_t v = (uint32_t(uint8_t(in[i])) << 16) | (uint32_t(uint8_t(in[i + 1])) << 8) |
                 uint32_t(uint8_t(in[i + 2]));
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  size_t rest = in.size() - i;
  // One left-over byte fills two characters, the second with four zero bits at its end: 0x4D
  // becomes "TQ==".
  if (rest == 1) {
    uint32_t v = uint32_t(uint8_t(in[i])) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    uint32_t v = (uint32_t(uint8_t(in[i])) << 16) | (uint32_t(uint8_t(in[i + 1])) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// Gives -1 for "=" too, which is how DecodeBase64 refuses padding in the wrong place.
int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// DecodeBase64 accepts only the canonical padded form: a length that is a multiple of four,
// alphabet characters only, at most two "=" and only at the very end, and zero bits in the
// unused low bits of the last character. Anything else is refused with a reason.
std::expected<std::string, std::string> DecodeBase64(std::string_view in) {
  if (in.size() % 4 != 0) {
    return std::unexpected("length " + std::to_string(in.size()) + " is not a multiple of 4");
  }
  size_t pad = 0;
  // Counts at most two "="; a third is treated as data and fails the alphabet check, so "A===" is
  // refused at offset 1.
  if (!in.empty() && in.back() == '=') pad = (in.size() >= 2 && in[in.size() - 2] == '=') ? 2 : 1;
  std::string out;
  out.reserve(in.size() / 4 * 3);
  for (size_t i = 0; i < in.size(); i += 4) {
    const bool last = i + 4 == in.size();
    const size_t data_chars = last ? 4 - pad : 4;
    uint32_t v = 0;
    for (size_t j = 0; j < 4; ++j) {
      // Padding places add six zero bits, so v holds 24 bits for a short group too and the shifts
      // below stay the same.
      int d = 0;
      if (j < data_chars) {
        d = Base64Value(in[i + j]);
        if (d < 0) {
          return std::unexpected("invalid character at offset " + std::to_string(i + j));
        }
      }
      v = (v << 6) | uint32_t(d);
    }
    // Two data characters carry one byte, three carry two and four carry three.
    out += char((v >> 16) & 0xff);
    if (data_chars >= 3) out += char((v >> 8) & 0xff);
    if (data_chars == 4) out += char(v & 0xff);
    // The bits a short final group does not use must be zero, or two texts would decode to the
    // same bytes.
    if ((data_chars == 2 && (v & 0xffff) != 0) || (data_chars == 3 && (v & 0xff) != 0)) {
      // For example "TR==" would decode to 0x4D just as "TQ==" does; it is refused with offset 1,
      // its last data character.
      return std::unexpected("non-zero trailing bits at offset " +
                             std::to_string(i + data_chars - 1));
    }
  }
  return out;
}

// ---- OpenSSL helpers ----

std::string OpenSSLReason() {
  // Takes the oldest queued error and drops the rest, so that they cannot be reported for a later
  // failure on this thread.
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown OpenSSL error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof(buf));
  return buf;
}

SecretError Fail(SecretError::Kind kind, std::string_view head, std::string cause) {
  std::string message(head);
  // The cause is copied into the message before the return moves it away.
  if (!cause.empty()) message += ": " + cause;
  return SecretError{kind, std::move(message), std::move(cause)};
}

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// Wipe clears a buffer that held key or plain-text bytes.
void Wipe(std::string& s) {
  // Must come before clear(), which sets the size to zero. OPENSSL_cleanse is used because a plain
  // memset of a dying buffer may be optimised away.
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}

}  // namespace

// The key length is not checked here; LoadAESKey does that for the process key.
SecretCipher::SecretCipher(std::string key) : key_(std::move(key)) {}

SecretCipher::~SecretCipher() { Wipe(key_); }

// The old key is wiped before the assignment, which could overwrite only part of it or release its
// buffer. The self-assignment test keeps the object from wiping the key it is about to copy.
SecretCipher& SecretCipher::operator=(const SecretCipher& other) {
  if (this != &other) {
    Wipe(key_);
    key_ = other.key_;
  }
  return *this;
}

std::expected<std::string, SecretError> SecretCipher::Encrypt(std::string_view plaintext) const {
  if (!Enabled()) return std::string(plaintext);
  // EVP takes lengths as int. Subtracting the 28 bytes of nonce and tag also keeps the finished
  // blob within the limit that DecryptGCM applies.
  if (plaintext.size() > static_cast<size_t>(INT32_MAX) - kNonceSize - kTagSize) {
    return std::unexpected(
        Fail(SecretError::Kind::kSeal, "gcm encryption failed", "plaintext too long"));
  }
  ERR_clear_error();
  CtxPtr ctx(EVP_CIPHER_CTX_new());
  const auto* key = reinterpret_cast<const unsigned char*>(key_.data());
  // This first call only selects the cipher; key and nonce follow once the nonce length is set.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1) {
    return std::unexpected(
        Fail(SecretError::Kind::kCipherSetup, "aes cipher creation failed", OpenSSLReason()));
  }
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1) {
    return std::unexpected(
        Fail(SecretError::Kind::kGCMSetup, "gcm creation failed", OpenSSLReason()));
  }

  // A 5-byte text gives 12 + 5 + 16 = 33 bytes: nonce at 0 to 11, ciphertext at 12 to 16, tag at
  // 17 to 32.
  std::string blob(kNonceSize + plaintext.size() + kTagSize, '\0');
  auto* out = reinterpret_cast<unsigned char*>(blob.data());
  // Every call needs a fresh nonce, since repeating one under the same key breaks GCM. It also
  // makes equal texts encrypt differently.
  if (RAND_bytes(out, kNonceSize) != 1) {
    return std::unexpected(
        Fail(SecretError::Kind::kNonce, "nonce generation failed", OpenSSLReason()));
  }
  if (EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key, out) != 1) {
    return std::unexpected(
        Fail(SecretError::Kind::kCipherSetup, "aes cipher creation failed", OpenSSLReason()));
  }
  int len = 0;
  // An empty text skips the update but still gets a tag, so its blob is 28 bytes.
  if (!plaintext.empty() &&
      EVP_EncryptUpdate(ctx.get(), out + kNonceSize, &len,
                        reinterpret_cast<const unsigned char*>(plaintext.data()),
                        static_cast<int>(plaintext.size())) != 1) {
    return std::unexpected(
        Fail(SecretError::Kind::kSeal, "gcm encryption failed", OpenSSLReason()));
  }
  int final_len = 0;
  // The order of these conditions counts: the tag exists only after the final call has succeeded.
  if (EVP_EncryptFinal_ex(ctx.get(), out + kNonceSize + len, &final_len) != 1 ||
      static_cast<size_t>(len + final_len) != plaintext.size() ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize,
                          out + kNonceSize + plaintext.size()) != 1) {
    return std::unexpected(
        Fail(SecretError::Kind::kSeal, "gcm encryption failed", OpenSSLReason()));
  }
  return std::string(kSecretPrefix) + EncodeBase64(blob);
}

std::expected<std::string, SecretError> SecretCipher::Decrypt(std::string_view stored) const {
  if (!Enabled()) return std::string(stored);
  if (stored.size() < kSecretPrefix.size() || !stored.starts_with(kSecretPrefix)) {
    return std::unexpected(Fail(SecretError::Kind::kMissingPrefix,
                                "ciphertext tampered or missing required version prefix", ""));
  }
  auto blob = DecodeBase64(stored.substr(kSecretPrefix.size()));
  if (!blob) {
    return std::unexpected(Fail(SecretError::Kind::kBase64,
                                "versioned ciphertext base64 decode failed", blob.error()));
  }
  return DecryptGCM(*blob);
}

std::expected<std::string, SecretError> SecretCipher::DecryptGCM(std::string_view blob) const {
  if (blob.size() < kNonceSize) {
    return std::unexpected(Fail(SecretError::Kind::kTooShort, "ciphertext too short", ""));
  }
  // Comes after the length check, so a blob under 12 bytes reports kTooShort even without a key.
  if (!Enabled()) {
    return std::unexpected(
        Fail(SecretError::Kind::kCipherSetup, "aes cipher creation failed", "no 32-byte key"));
  }
  // Too short to hold a tag: refused here, before any tag bytes would be read.
  if (blob.size() < kNonceSize + kTagSize) {
    return std::unexpected(
        Fail(SecretError::Kind::kOpen, "gcm decryption failed", "message authentication failed"));
  }
  if (blob.size() > static_cast<size_t>(INT32_MAX)) {
    return std::unexpected(
        Fail(SecretError::Kind::kOpen, "gcm decryption failed", "ciphertext too long"));
  }
  const auto* in = reinterpret_cast<const unsigned char*>(blob.data());
  const size_t n = blob.size() - kNonceSize - kTagSize;
  std::array<unsigned char, kTagSize> tag;
  std::copy(in + kNonceSize + n, in + blob.size(), tag.begin());

  ERR_clear_error();
  CtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1) {
    return std::unexpected(
        Fail(SecretError::Kind::kCipherSetup, "aes cipher creation failed", OpenSSLReason()));
  }
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1) {
    return std::unexpected(
        Fail(SecretError::Kind::kGCMSetup, "gcm creation failed", OpenSSLReason()));
  }
  if (EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr,
                         reinterpret_cast<const unsigned char*>(key_.data()), in) != 1) {
    return std::unexpected(
        Fail(SecretError::Kind::kCipherSetup, "aes cipher creation failed", OpenSSLReason()));
  }
  std::string plain(n, '\0');
  int len = 0;
  bool ok = n == 0 || EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()),
                                        &len, in + kNonceSize, static_cast<int>(n)) == 1;
  // The expected tag has to be set before the final call, which does the comparison; until that
  // succeeds, the bytes in plain are unverified.
  ok = ok && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) == 1;
  unsigned char final_block[16];
  int final_len = 0;
  ok = ok && EVP_DecryptFinal_ex(ctx.get(), final_block, &final_len) > 0;
  // The caller gets one fixed message for any failure in these steps, so OpenSSL's own errors are
  // dropped here.
  ERR_clear_error();
  if (!ok) {
    Wipe(plain);  // never hand out bytes that did not authenticate
    return std::unexpected(
        Fail(SecretError::Kind::kOpen, "gcm decryption failed", "message authentication failed"));
  }
  return plain;
}

std::expected<std::string, std::string> LoadAESKey(std::string_view value, bool release_mode) {
  if (value.empty()) {
    if (release_mode) {
      return std::unexpected(std::string(
          "FATAL: AES_MASTER_KEY is required in production (QUORVELANE_MODE=release). Set a "
          "32-byte key (raw or base64-encoded) to enable API key encryption."));
    }
    return std::string();
  }
  // Base64 is tried first, yet a raw key is not mistaken for it: 32 bytes encode to 44 characters,
  // while a 32-character text decodes to 24 bytes at most, fails the size test and is taken raw
  // below.
  if (auto decoded = DecodeBase64(value); decoded && decoded->size() == kKeySize) {
    return std::move(*decoded);
  } else if (decoded) {
    Wipe(*decoded);
  }
  if (value.size() == kKeySize) return std::string(value);
  // The message gives only the length, never the value.
  return std::unexpected("FATAL: AES_MASTER_KEY must be exactly 32 bytes (AES-256). Got " +
                         std::to_string(value.size()) + " raw bytes.");
}

SecretCipher LoadProcessCipher() {
  auto key = LoadAESKey(config::AESMasterKey(), config::IsReleaseMode());
  // The lines below dereference key, so they rely on Fatal not returning.
  if (!key) logging::Fatal(key.error());
  // Noted before the move, after which the string no longer tells whether a key was loaded.
  const bool loaded = !key->empty();
  SecretCipher cipher(std::move(*key));
  if (loaded) {
    logging::Default().Info("AES-256-GCM encryption key loaded successfully.");
  } else {
    logging::Default().Info(
        "WARNING: AES_MASTER_KEY not set. API key encryption is disabled (dev/test mode only).");
  }
  return cipher;
}

}  // namespace qv::crypto
