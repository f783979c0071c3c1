// TOTP secrets, URIs and codes on liboath.
#include "api/auth/totp.h"

#include <liboath/oath.h>

#include <cstdlib>
#include <memory>

#include "base/random.h"

namespace qv::api {
namespace {

// 20 bytes are 160 bits, and base32 carries 5 bits a character, so a new secret comes to exactly
// 32 characters with no padding. Another size, such as 16 bytes, would bring the `=` stripping in
// GenerateTOTPKey into play.
constexpr size_t kSecretBytes = 20;
// TOTPURI writes the period and the digit count as literal text. A change to kStepSeconds or
// kDigits must be made there too, or authenticator apps would compute codes that ValidateTOTP
// rejects.
constexpr unsigned kStepSeconds = 30;
constexpr size_t kWindow = 1;
constexpr size_t kDigits = 6;

// OathReady initialises the library once for the process (thread-safe static init); liboath's
// own calls used here keep no other global state.
bool OathReady() {
  static const bool ready = oath_init() == OATH_OK;
  return ready;
}

// liboath hands back malloc'd buffers, so the owning pointers must release them with free, not
// delete.
struct FreeDeleter {
  void operator()(char* p) const { std::free(p); }
};

// PathSegmentEscape percent-encodes everything but the characters a URI path segment may hold
// as they are (unreserved, sub-delims, ":" and "@").
std::string PathSegmentEscape(std::string_view s) {
  static constexpr std::string_view kKeep = "-._~!$&'()*+,;=:@";
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The bytes are read as unsigned, since a negative char would index outside kHex after the
  // shift. The UTF-8 bytes C3 A9 become "%C3%A9".
  for (unsigned char ch : s) {
    if ((ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') ||
        kKeep.find(static_cast<char>(ch)) != std::string_view::npos) {
      out.push_back(static_cast<char>(ch));
    } else {
      out.push_back('%');
      out.push_back(kHex[ch >> 4]);
      out.push_back(kHex[ch & 0xF]);
    }
  }
  return out;
}

bool SixDigits(std::string_view code) {
  if (code.size() != kDigits) return false;
  for (char ch : code) {
    if (ch < '0' || ch > '9') return false;
  }
  return true;
}

}  // namespace

std::string TOTPURI(std::string_view username, std::string_view secret) {
  return "otpauth://totp/" + std::string(kTOTPIssuer) + ":" + PathSegmentEscape(username) +
         "?algorithm=SHA1&digits=6&issuer=" + std::string(kTOTPIssuer) +
         "&period=30&secret=" + std::string(secret);
}

std::expected<TOTPKey, std::string> GenerateTOTPKey(std::string_view username) {
  if (!OathReady()) return std::unexpected("liboath initialisation failed");
  auto raw = base::RandomBytes(kSecretBytes);
  if (!raw) return std::unexpected(raw.error());
  char* encoded = nullptr;
  size_t len = 0;
  const int rc = oath_base32_encode(raw->data(), raw->size(), &encoded, &len);
  // Ownership is taken before rc is looked at, so every return below frees the buffer.
  std::unique_ptr<char, FreeDeleter> owned(encoded);
  if (rc != OATH_OK || encoded == nullptr) {
    return std::unexpected(std::string("base32 encoding failed: ") + oath_strerror(rc));
  }
  std::string secret(encoded, len);
  while (!secret.empty() && secret.back() == '=') secret.pop_back();
  return TOTPKey{secret, TOTPURI(username, secret)};
}

bool ValidateTOTP(std::string_view code, std::string_view secret,
                  std::chrono::system_clock::time_point now) {
  if (!SixDigits(code) || secret.empty() || !OathReady()) return false;
  char* raw = nullptr;
  size_t raw_len = 0;
  const std::string secret_text(secret);
  const int rc = oath_base32_decode(secret_text.data(), secret_text.size(), &raw, &raw_len);
  std::unique_ptr<char, FreeDeleter> owned(raw);
  if (rc != OATH_OK || raw == nullptr || raw_len == 0) return false;
  // The library takes the code as a C string, and a string_view need not end in NUL.
  const std::string code_text(code);
  // The result is a non-negative position on a match and negative otherwise. At Unix time 59 the
  // step is 59 / 30 = 1, so codes of steps 0, 1 and 2 pass.
  const time_t unix_now = std::chrono::system_clock::to_time_t(now);
  return oath_totp_validate(raw, raw_len, unix_now, kStepSeconds, 0, kWindow, code_text.c_str()) >=
         0;
}

}  // namespace qv::api
