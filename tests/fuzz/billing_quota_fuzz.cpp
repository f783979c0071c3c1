// Fuzz target for what the billing webhooks and the quota scripts hand the server: the
// webhook's body (ExtractBillingEvent, with a plan map), its signature header
// (VerifyWebhookHMAC), the plan map itself (QuotaBytesFromPlan), the size texts
// (ParseHumanSize, HumanizeBytes, QuotaScriptSize), user names (ValidateUsername) and the usage
// script's output (ParseUsageAnswer).
//
// Input: one option byte, then text cut at the first two "\n" into A, B and C. Bits 0-1 pick:
//   0  the body C under the plan map B for provider whmcs or blesta (bit 2);
//   1  the signature A over the body C under the secret B; the right signature (hex, base64)
//      made here must pass and a flipped one must not;
//   2  the size text A: a parsed size is never negative, writes back as a size that parses,
//      and the script size parses; the plan B in the map C;
//   3  the user name A and the usage output C.
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "logging/logger.h"
#include "services/billing_webhooks.h"
#include "services/quota_sizes.h"
#include "services/quotas.h"

namespace {

[[noreturn]] void Fail(const char* what, std::string_view input) {
  std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(input.size()), input.data());
  std::abort();
}

std::string HMACOf(std::string_view body, std::string_view secret) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), secret.empty() ? "" : secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(body.data()), body.size(), md, &len);
  return std::string(reinterpret_cast<const char*>(md), len);
}

std::string Hex(std::string_view bytes, bool upper) {
  static constexpr char kLower[] = "0123456789abcdef";
  static constexpr char kUpper[] = "0123456789ABCDEF";
  const char* digits = upper ? kUpper : kLower;
  std::string out;
  for (unsigned char ch : bytes) {
    out += digits[ch >> 4];
    out += digits[ch & 15];
  }
  return out;
}

std::string Base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

void CheckSize(std::string_view text) {
  auto size = qv::services::ParseHumanSize(text);
  if (!size) {
    if (size.error().find("invalid size") == std::string::npos) Fail("odd size error", text);
    return;
  }
  if (*size < 0) Fail("negative size", text);
  const std::string human = qv::services::HumanizeBytes(*size);
  if (!qv::services::ParseHumanSize(human)) Fail("HumanizeBytes wrote an unreadable size", human);
  const std::string script = qv::services::QuotaScriptSize(*size);
  auto back = qv::services::ParseHumanSize(script);
  if (!back) Fail("QuotaScriptSize wrote an unreadable size", script);
  // Rounded up to a whole unit: never below the size, unless the unit overflowed to 0.
  if (*size > 0 && *back != 0 && *back < *size) Fail("QuotaScriptSize rounded down", text);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  qv::logging::SetOutput([](std::string_view) {});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t option = data[0];
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  const size_t n1 = text.find('\n');
  const std::string_view a = text.substr(0, n1);
  std::string_view b, c;
  if (n1 != std::string_view::npos) {
    const std::string_view rest = text.substr(n1 + 1);
    const size_t n2 = rest.find('\n');
    b = rest.substr(0, n2);
    if (n2 != std::string_view::npos) c = rest.substr(n2 + 1);
  }

  switch (option & 3) {
    case 0: {
      const char* provider = (option & 4) ? "blesta" : "whmcs";
      auto event = qv::services::ExtractBillingEvent(provider, c, b);
      if (event) {
        if (event->event_id.empty()) Fail("event without an id", c);
        if (event->event_type.empty()) Fail("event without a type", c);
        if (event->quota_bytes < 0) Fail("negative quota", c);
        for (char ch : event->event_type) {
          if (ch >= 'A' && ch <= 'Z') Fail("event type not lower-cased", event->event_type);
        }
      }
      break;
    }
    case 1: {
      (void)qv::services::VerifyWebhookHMAC(a, c, b);
      for (std::string_view empty : {"", "sha256=", " SHA256= "}) {
        if (qv::services::VerifyWebhookHMAC(empty, c, b)) Fail("empty signature accepted", b);
      }
      const std::string mac = HMACOf(c, b);
      const std::string good[] = {Hex(mac, false), "sha256=" + Hex(mac, true), Base64(mac)};
      for (const std::string& sig : good) {
        if (!qv::services::VerifyWebhookHMAC(sig, c, b)) Fail("right signature refused", sig);
      }
      std::string bad = Hex(mac, false);
      bad[option % bad.size()] ^= 1;
      if (qv::services::VerifyWebhookHMAC(bad, c, b)) Fail("flipped signature accepted", bad);
      break;
    }
    case 2: {
      CheckSize(a);
      const int64_t plan = qv::services::QuotaBytesFromPlan(b, c);
      if (plan < 0) Fail("negative plan quota", c);
      break;
    }
    default: {
      auto ok = qv::services::ValidateUsername(a);
      if (ok && (a.empty() || a.size() > 32)) Fail("accepted a user name of that length", a);
      (void)qv::services::ParseUsageAnswer(c);
      break;
    }
  }
  return 0;
}
