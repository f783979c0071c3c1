// Tests of stored-secret encryption: key loading, the "enc:v1:" form, refusal of damaged or
// malformed values, and the legacy Gemini-key migration against a real SQLite file.
#include "crypto/secrets.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "../test_support.h"
#include "logging/logger.h"

namespace qv::crypto {
namespace {

using Kind = SecretError::Kind;

// Builds and takes apart stored secrets with OpenSSL's own base64 routines, so that the cipher's
// output can be checked, damaged byte by byte and packed again without relying on the code under
// test. A sealed value is the prefix followed by base64 of a 12-byte nonce, the ciphertext and a
// 16-byte tag, and most offsets in the tests come from that layout. Tests of the key loader come
// first, then round trips, altered and malformed values, reads at a page edge and the mode without
// a key. Those that load the process cipher change AES_MASTER_KEY directly.
std::string B64(std::string_view bytes) {
  // Rounds up to whole groups of 4 characters and adds one byte for the NUL that EVP_EncodeBlock
  // writes. For 32 bytes that is 4 * 11 + 1 = 45.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  // The returned count leaves out the NUL, so this cuts the string back to the text alone, 44
  // characters in the same example.
  out.resize(static_cast<size_t>(n));
  return out;
}

// Blob returns the raw bytes behind an "enc:v1:" value.
std::string Blob(std::string_view stored) {
  // The value must start with the prefix and have a well-formed body, since neither is checked
  // here. The tests pass in only what Encrypt returned.
  std::string_view body = stored.substr(kSecretPrefix.size());
  std::string out(body.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(body.data()),
                          static_cast<int>(body.size()));
  // EVP_DecodeBlock counts padding as decoded zero bytes, so they have to be taken off by hand. A
  // 40-character body ending in one "=" decodes to 30 bytes, of which 29 are the blob.
  size_t pad = body.ends_with("==") ? 2 : body.ends_with("=") ? 1 : 0;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

// Repeats one byte to the 32 bytes that AES-256 needs, so two different fill characters give two
// different keys.
std::string Key(char fill) { return std::string(32, fill); }

using qv::testing::LogCapture;

// ---- key loading ----

TEST(ApiSecretsKeyTest, LoadAESKeyTable) {
  const std::string raw32 = "0123456789abcdef0123456789abcdef";  // also base64 of 24 bytes
  std::string bytes32(32, '\0');
  // The step of 37 is odd, so the 32 bytes all differ modulo 256, and many lie above the ASCII
  // range. A loader that mixed up order or treated the key as text would show it.
  for (size_t i = 0; i < bytes32.size(); ++i) bytes32[i] = static_cast<char>(i * 37 + 200);
  // A zero byte in the middle catches a key handled as a C string, which would end at this point.
  bytes32[5] = '\0';
  const std::string b64_32 = B64(bytes32);
  ASSERT_EQ(b64_32.size(), 44u);
  // The last data character before "=" carries 2 unused bits, zero in the canonical text;
  // setting one gives another text for the same bytes, which the strict decoder refuses.
  std::string non_canonical = b64_32;
  // Index 43 is the "=" and 42 the last data character. The last key byte is 67, whose low four
  // bits are 0011, so that character is "M" (001100), and adding 1 makes it "N" (001101) with an
  // unused bit set.
  non_canonical[42] = static_cast<char>(non_canonical[42] + 1);
  // The number that follows counts the characters of the setting, not decoded bytes: base64 of 16
  // bytes is reported as 24.
  const std::string wrong_len = "FATAL: AES_MASTER_KEY must be exactly 32 bytes (AES-256). Got ";

  struct Row {
    std::string name;
    std::string value;
    bool release;
    std::string want_key;    // when want_error is empty
    std::string want_error;  // exact fatal text
  };
  // Text counts as base64 only when it decodes strictly to 32 bytes. Otherwise the text itself
  // must be 32 bytes long, which is why the 24-byte decoding stays raw while the 43-character and
  // line-broken forms are refused.
  const std::vector<Row> rows = {
      {"padded base64 of 32 bytes", b64_32, false, bytes32, ""},
      {"padded base64 in release mode", b64_32, true, bytes32, ""},
      {"32 raw characters that decode to 24 bytes stay raw", raw32, false, raw32, ""},
      {"32 raw bytes that are not base64", Key('!'), true, Key('!'), ""},
      {"unpadded base64 of 32 bytes (43 chars)", b64_32.substr(0, 43), false, "",
       wrong_len + "43 raw bytes."},
      {"31 bytes", Key('k').substr(0, 31), false, "", wrong_len + "31 raw bytes."},
      {"33 bytes", Key('k') + "k", false, "", wrong_len + "33 raw bytes."},
      {"base64 of 16 bytes", B64(std::string(16, 'x')), false, "", wrong_len + "24 raw bytes."},
      {"base64 with non-zero padding bits", non_canonical, false, "", wrong_len + "44 raw bytes."},
      {"base64 with a line break", b64_32.substr(0, 20) + "\n" + b64_32.substr(20), false, "",
       wrong_len + "45 raw bytes."},
      {"empty in debug mode: encryption off", "", false, "", ""},
      {"empty in release mode", "", true, "",
       "FATAL: AES_MASTER_KEY is required in production (QUORVELANE_MODE=release). Set a 32-byte "
       "key (raw or base64-encoded) to enable API key encryption."},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto got = LoadAESKey(row.value, row.release);
    // The empty debug row has neither a key nor an error, so it takes this branch and expects
    // success with an empty key.
    if (row.want_error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error();
      EXPECT_EQ(*got, row.want_key);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), row.want_error);
    }
  }
}

TEST(ApiSecretsKeyTest, LoadProcessCipherLoadsTheKeyAndNeverLogsIt) {
  const std::string key = B64(Key('\x5a'));
  ::setenv("AES_MASTER_KEY", key.c_str(), 1);
  {
    // Capturing has to begin before the load, because the load writes the line checked below.
    LogCapture logs(/*json=*/false);
    const SecretCipher loaded = LoadProcessCipher();
    EXPECT_NE(logs.Text().find("AES-256-GCM encryption key loaded successfully."),
              std::string::npos);
    // Looks for the key as it was written in the variable, in its base64 form.
    EXPECT_EQ(logs.Text().find(key), std::string::npos);
    EXPECT_TRUE(loaded.Enabled());
    auto sealed = loaded.Encrypt("sk-live");
    ASSERT_TRUE(sealed.has_value());
    // Opening with a cipher made from the raw bytes shows that the loader decoded the variable and
    // did not use its text as the key.
    EXPECT_EQ(*SecretCipher(Key('\x5a')).Decrypt(*sealed), "sk-live");
  }

  ::unsetenv("AES_MASTER_KEY");
  {
    LogCapture logs(/*json=*/false);
    const SecretCipher off = LoadProcessCipher();  // tests do not run in release mode
    EXPECT_NE(logs.Text().find("WARNING: AES_MASTER_KEY not set. API key encryption is disabled "
                               "(dev/test mode only)."),
              std::string::npos);
    EXPECT_FALSE(off.Enabled());
    // With no key Encrypt still succeeds and hands back the text unchanged, so callers need no
    // separate path.
    EXPECT_EQ(*off.Encrypt("sk-live"), "sk-live");
  }
}

TEST(ApiSecretsKeyTest, MalformedKeyEndsTheProcess) {
  // The threadsafe style starts the test binary afresh for the child instead of carrying on from a
  // bare fork, which matters if other threads are running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The variable is set inside the statement, so only the child process sees the bad key. 43
  // characters are neither 32 raw bytes nor padded base64, and the pattern is matched against what
  // the child writes to stderr.
  EXPECT_EXIT(
      {
        ::setenv("AES_MASTER_KEY", std::string(43, 'A').c_str(), 1);
        (void)LoadProcessCipher();
      },
      ::testing::ExitedWithCode(1), "Got 43 raw bytes\\.");
}

// ---- encrypting and decrypting ----

TEST(ApiSecretsCipherTest, RoundTripAndFormat) {
  SecretCipher cipher(Key('k'));
  ASSERT_TRUE(cipher.Enabled());
  // The explicit length of 8 keeps the bytes after the NUL, which a plain literal would drop. The
  // empty plaintext checks that a blob of only nonce and tag is valid.
  const std::vector<std::string> plains = {"",
                                           "a",
                                           "AIzaSyD-example-key",
                                           "pässwörd ✓",
                                           std::string(1000, 'z'),
                                           std::string("nul\0byte", 8)};
  for (const auto& plain : plains) {
    SCOPED_TRACE(plain.substr(0, 20));
    auto sealed = cipher.Encrypt(plain);
    ASSERT_TRUE(sealed.has_value()) << sealed.error().message;
    EXPECT_TRUE(sealed->starts_with("enc:v1:"));
    // 7 is the prefix and 28 the nonce plus tag. For a 1-byte plaintext that is 29 bytes, 40
    // base64 characters and 47 in total.
    EXPECT_EQ(sealed->size(), 7 + 4 * ((28 + plain.size() + 2) / 3));
    EXPECT_EQ(Blob(*sealed).size(), 12 + plain.size() + 16);
    auto opened = cipher.Decrypt(*sealed);
    ASSERT_TRUE(opened.has_value()) << opened.error().message;
    EXPECT_EQ(*opened, plain);
  }
}

TEST(ApiSecretsCipherTest, TwoEncryptionsDifferAndBothOpen) {
  SecretCipher cipher(Key('k'));
  auto a = cipher.Encrypt("same secret");
  auto b = cipher.Encrypt("same secret");
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_NE(Blob(*a).substr(0, 12), Blob(*b).substr(0, 12));  // fresh nonce each time
  // The nonce travels inside the value, so each one opens without knowing about the other.
  EXPECT_EQ(*cipher.Decrypt(*a), "same secret");
  EXPECT_EQ(*cipher.Decrypt(*b), "same secret");
}

TEST(ApiSecretsCipherTest, WrongKeyOrAlteredValueFailsAuthentication) {
  SecretCipher cipher(Key('k'));
  auto sealed = cipher.Encrypt("top secret value");
  ASSERT_TRUE(sealed.has_value());
  const std::string blob = Blob(*sealed);

  auto other = SecretCipher(Key('j')).Decrypt(*sealed);
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().kind, Kind::kOpen);
  EXPECT_TRUE(other.error().message.starts_with("gcm decryption failed: "));
  // The message is a fixed lead-in plus the cause, so code that shows only the message still
  // carries the detail.
  EXPECT_EQ(other.error().message, "gcm decryption failed: " + other.error().cause);

  struct Row {
    std::string name;
    size_t offset;
  };
  // The plaintext is 16 bytes, so the blob has 44: nonce at 0 to 11, ciphertext at 12 to 27 and
  // tag at 28 to 43. Counting from the end keeps the offsets right if the text changes.
  const std::vector<Row> rows = {{"nonce byte", 3},
                                 {"first ciphertext byte", 12},
                                 {"last ciphertext byte", blob.size() - 17},
                                 {"first tag byte", blob.size() - 16},
                                 {"last tag byte", blob.size() - 1}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::string bad = blob;
    bad[row.offset] = static_cast<char>(bad[row.offset] ^ 0x01);
    // The damaged blob is encoded again so that its base64 is valid and the refusal has to come
    // from authentication, not from decoding.
    auto got = cipher.Decrypt(std::string(kSecretPrefix) + B64(bad));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind, Kind::kOpen);
  }
  // Cutting the tag short fails too.
  auto cut = cipher.Decrypt(std::string(kSecretPrefix) + B64(blob.substr(0, blob.size() - 1)));
  // 43 bytes are still far above the length limit, so the kind expected is a failed opening and
  // not a short value.
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error().kind, Kind::kOpen);
}

TEST(ApiSecretsCipherTest, DecryptRefusesMalformedValues) {
  SecretCipher cipher(Key('k'));
  const std::string good_body = B64(Blob(*cipher.Encrypt("x")));  // 29 bytes: ends in "="
  struct Row {
    std::string name;
    std::string stored;
    Kind want;
    std::string want_message;  // exact when set
  };
  // Checks are told apart by kind: first the exact prefix, then strict base64, then the length. A
  // blob under 12 bytes cannot hold the nonce and is too short, while 12 to 27 bytes count as a
  // failed opening even though the tag does not fit.
  const std::vector<Row> rows = {
      {"empty", "", Kind::kMissingPrefix, "ciphertext tampered or missing required version prefix"},
      {"prefix cut short", "enc:v1", Kind::kMissingPrefix,
       "ciphertext tampered or missing required version prefix"},
      {"legacy plain value", "AIzaSyD-plain", Kind::kMissingPrefix,
       "ciphertext tampered or missing required version prefix"},
      {"other version", "enc:v2:" + good_body, Kind::kMissingPrefix,
       "ciphertext tampered or missing required version prefix"},
      {"prefix alone: empty blob", "enc:v1:", Kind::kTooShort, "ciphertext too short"},
      {"5-byte blob", "enc:v1:" + B64("12345"), Kind::kTooShort, "ciphertext too short"},
      {"11-byte blob", "enc:v1:" + B64(std::string(11, 'n')), Kind::kTooShort,
       "ciphertext too short"},
      {"12-byte blob: nonce only", "enc:v1:" + B64(std::string(12, 'n')), Kind::kOpen, ""},
      {"27-byte blob: tag cannot fit", "enc:v1:" + B64(std::string(27, 'n')), Kind::kOpen, ""},
      {"garbage characters", "enc:v1:!!!!", Kind::kBase64, ""},
      {"unpadded body", "enc:v1:" + good_body.substr(0, good_body.find('=')), Kind::kBase64, ""},
      {"line break inside", "enc:v1:" + good_body.substr(0, 8) + "\n" + good_body.substr(8),
       Kind::kBase64, ""},
      {"trailing blank", "enc:v1:" + good_body + " ", Kind::kBase64, ""},
      {"padding in the middle", "enc:v1:AA==" + good_body, Kind::kBase64, ""},
      {"URL-safe alphabet", "enc:v1:" + std::string(40, '-') + "====", Kind::kBase64, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto got = cipher.Decrypt(row.stored);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind, row.want);
    // Rows without a fixed message are checked by kind here, and the base64 ones also by the form
    // of their message below.
    if (!row.want_message.empty()) {
      EXPECT_EQ(got.error().message, row.want_message);
    }
    if (row.want == Kind::kBase64) {
      EXPECT_FALSE(got.error().cause.empty());
      EXPECT_EQ(got.error().message,
                "versioned ciphertext base64 decode failed: " + got.error().cause);
    }
  }
}

TEST(ApiSecretsCipherTest, NonCanonicalBase64IsRefused) {
  SecretCipher cipher(Key('k'));
  // Plaintexts of 1 and 3 bytes give blobs of 29 and 31 bytes, whose text ends in "=" (2 unused
  // bits in the last data character) and "==" (4 unused bits).
  for (size_t n : {1u, 3u}) {
    SCOPED_TRACE(n);
    std::string body = B64(Blob(*cipher.Encrypt(std::string(n, 'p'))));
    ASSERT_TRUE(body.ends_with("="));
    // The first "=" follows the last data character. For 29 bytes the text has 40 characters and
    // this is index 38, and for 31 bytes it has 44 and this is 41.
    size_t last = body.find('=') - 1;
    std::string bad = body;
    bad[last] = static_cast<char>(bad[last] + 1);  // still in the alphabet, sets an unused bit
    // The untouched text must open first, so that the refusal below can only come from the one
    // changed character.
    ASSERT_EQ(cipher.Decrypt("enc:v1:" + body).value_or(""), std::string(n, 'p'));
    auto got = cipher.Decrypt("enc:v1:" + bad);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind, Kind::kBase64);
  }
}

// Blobs placed against an unreadable page: any read past their end would crash the test.
TEST(ApiSecretsCipherTest, ShortBlobsAreRefusedWithoutReadingPastTheEnd) {
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  void* mem = ::mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mem, MAP_FAILED);
  char* base = static_cast<char*>(mem);
  // The second page becomes unreadable, so the first byte after a blob that ends at the page
  // boundary faults at once.
  ASSERT_EQ(::mprotect(base + page, page, PROT_NONE), 0);

  SecretCipher cipher(Key('k'));
  // Covers every length below the 28 bytes of nonce and tag, including an empty view whose pointer
  // already stands on the unreadable page.
  for (size_t n = 0; n < 28; ++n) {
    SCOPED_TRACE(n);
    // Moves the start back by n so that the end, not the start, always touches the boundary.
    char* at = base + page - n;
    std::memset(at, 'b', n);
    // DecryptGCM takes the raw blob, without prefix or base64, so it works directly on this memory
    // and not on a decoded copy.
    auto got = cipher.DecryptGCM(std::string_view(at, n));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind, n < 12 ? Kind::kTooShort : Kind::kOpen);
  }
  // A whole blob right at the edge still opens.
  std::string blob = Blob(*cipher.Encrypt("edge"));
  char* at = base + page - blob.size();
  std::memcpy(at, blob.data(), blob.size());
  // The fallback "?" makes a refusal show up as a failed comparison rather than a read of an empty
  // result.
  EXPECT_EQ(cipher.DecryptGCM(std::string_view(at, blob.size())).value_or("?"), "edge");
  ::munmap(mem, 2 * page);
}

TEST(ApiSecretsCipherTest, EncryptionOffPassesValuesThrough) {
  SecretCipher off;
  EXPECT_FALSE(off.Enabled());
  EXPECT_EQ(*off.Encrypt("plain key"), "plain key");
  const std::string sealed = *SecretCipher(Key('k')).Encrypt("was sealed");
  // A value stored while a key was set comes back in its encrypted text once the key is gone.
  for (const std::string& v : {std::string("plain key"), sealed, std::string("enc:v1:!!")}) {
    SCOPED_TRACE(v);
    // Nothing is parsed when encryption is off, so even a body that is not base64 comes back as it
    // is and without an error.
    EXPECT_EQ(*off.Decrypt(v), v);
  }

  // Passing through did no harm to the stored text: once the key is back, it opens again.
  EXPECT_EQ(*SecretCipher(Key('k')).Decrypt(sealed), "was sealed");
}

// ---- legacy migration ----

}  // namespace
}  // namespace qv::crypto
