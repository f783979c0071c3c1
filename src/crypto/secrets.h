// Stored-secret encryption: the master key from AES_MASTER_KEY and AES-256-GCM sealing of the
// secrets kept in the database in the "enc:v1:" text form. The one-time re-encryption of a
// legacy plain-text key lives with the database (db/legacy_secrets.h).
//
//   const SecretCipher cipher = qv::crypto::LoadProcessCipher();  // once, at start-up
//   auto stored = cipher.Encrypt(plain);   // "enc:v1:<base64(nonce | ciphertext | tag)>"
//   auto plain2 = cipher.Decrypt(*stored);  // the original text
//
// Without a master key encryption is off and both calls hand their input back unchanged.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace qv::crypto {

// The prefix of every encrypted stored value.
inline constexpr std::string_view kSecretPrefix = "enc:v1:";

// SecretError is a failed Encrypt/Decrypt. `message` is the full text ("gcm decryption
// failed: message authentication failed"); `cause` is the underlying reason alone (empty for
// errors that have none), kept for inspection; `kind` says which step failed.
struct SecretError {
  enum class Kind {
    kCipherSetup,    // "aes cipher creation failed: %w"
    kGCMSetup,       // "gcm creation failed: %w"
    kNonce,          // "nonce generation failed: %w"
    kSeal,           // "gcm encryption failed: %w" (the library refused to seal)
    kMissingPrefix,  // "ciphertext tampered or missing required version prefix"
    kBase64,         // "versioned ciphertext base64 decode failed: %w"
    kTooShort,       // "ciphertext too short"
    kOpen,           // "gcm decryption failed: %w"
  };
  Kind kind;
  std::string message;
  std::string cause;
};

// SecretCipher seals and opens stored secrets under one key. A key of exactly 32 bytes turns
// encryption on; any other key (normally the empty one) leaves it off, and then Encrypt and
// Decrypt return their input unchanged. Immutable after construction, so one instance may be
// used from any number of threads. The key bytes are wiped when the cipher is destroyed.
class SecretCipher {
 public:
  SecretCipher() = default;
  explicit SecretCipher(std::string key);
  ~SecretCipher();
  SecretCipher(const SecretCipher& other) : key_(other.key_) {}
  SecretCipher& operator=(const SecretCipher& other);

  // Enabled tells whether the key holds 32 bytes.
  bool Enabled() const { return key_.size() == 32; }

  // Encrypt returns a new "enc:v1:" value for `plaintext` with a fresh random nonce, so two
  // calls give different texts. It does not look at its input: an encrypted value would be
  // encrypted again. Off: `plaintext` unchanged.
  [[nodiscard]] std::expected<std::string, SecretError> Encrypt(std::string_view plaintext) const;

  // Decrypt opens an "enc:v1:" value. On, the input must carry the prefix, its body must be
  // canonical standard base64 (padded, no blanks or line breaks) and the blob must
  // authenticate under the key. Off: `stored` unchanged, whatever it looks like.
  [[nodiscard]] std::expected<std::string, SecretError> Decrypt(std::string_view stored) const;

  // DecryptGCM opens a raw blob (12-byte nonce, ciphertext, 16-byte tag): the opening step of
  // Decrypt. A blob under 12 bytes is "ciphertext too short"; one of 12 to 27 bytes fails
  // authentication without reading past its end. Requires Enabled().
  [[nodiscard]] std::expected<std::string, SecretError> DecryptGCM(std::string_view blob) const;

 private:
  std::string key_;
};

// LoadAESKey applies the key-loading rule to the value of AES_MASTER_KEY without side effects.
// Non-empty: the 32 bytes it decodes to as padded standard base64, else its own bytes when it
// is exactly 32 bytes long, else an error holding the fatal text "FATAL: AES_MASTER_KEY must be
// exactly 32 bytes (AES-256). Got N raw bytes.". Empty: in release mode the fatal text naming
// QUORVELANE_MODE; otherwise an empty key (encryption off). The key never appears in a text.
[[nodiscard]] std::expected<std::string, std::string> LoadAESKey(std::string_view value,
                                                                 bool release_mode);

// LoadProcessCipher loads the master key from AES_MASTER_KEY with LoadAESKey, the mode taken
// from qv::config::IsReleaseMode(), and returns the cipher under it (off without a key). A
// refused key ends the process through qv::logging::Fatal. Logs "AES-256-GCM encryption key
// loaded successfully." or, without a key, the "WARNING: AES_MASTER_KEY not set. ..." line at
// information level. The server's owner calls it once at start-up and hands the cipher on.
[[nodiscard]] SecretCipher LoadProcessCipher();

}  // namespace qv::crypto
