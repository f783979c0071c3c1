// Billing webhook authentication, event extraction and the actions on the quota records.
#include "services/billing_webhooks.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <utility>

#include "base/json.h"
#include "base/text.h"
#include "config/settings.h"
#include "db/database.h"
#include "db/users.h"
#include "services/notifications.h"
#include "services/quota_sizes.h"

namespace qv::services {
namespace {

using Json = nlohmann::ordered_json;

// The order of the names is the order in which they are tried. A header holding a wrong value does
// not end the search, since a later one may still match.
constexpr std::string_view kTokenHeaders[] = {"X-Quorvelane-Token", "X-Webhook-Token",
                                              "X-WHMCS-Token", "X-BLESTA-Token"};
constexpr std::string_view kSignatureHeaders[] = {"X-Quorvelane-Signature", "X-Webhook-Signature",
                                                  "X-WHMCS-Signature", "X-BLESTA-Signature"};

// FirstString takes the first path that gives a non-empty text, so the order sets precedence. An
// object counts as empty: {"event":{"id":7},"type":"Suspend"} yields "Suspend" from the third
// path.
constexpr std::string_view kEventTypePaths[] = {"event_type", "event", "type", "action", "name"};
// The plain "id" comes last, so that a body holding both "event_id" and "id" is known by the
// former.
constexpr std::string_view kEventIDPaths[] = {"event_id", "webhook_id", "uuid", "id"};
constexpr std::string_view kUsernamePaths[] = {"username",          "user.username",
                                               "service.username",  "client.username",
                                               "metadata.username", "custom_fields.username"};
constexpr std::string_view kEmailPaths[] = {"email", "user.email", "client.email", "service.email"};
constexpr std::string_view kPlanPaths[] = {
    "plan",         "plan_name",       "product.name",
    "product_name", "service.package", "configoptions.diskspace_plan"};
constexpr std::string_view kExternalIDPaths[] = {"service_id", "service.id", "invoice_id",
                                                 "client_id"};
// FirstSizeValue walks these in order and passes over any member that gives no positive size, so a
// zero in "quota_bytes" does not hide a usable "quota".
constexpr std::string_view kQuotaPaths[] = {
    "quota_bytes", "disk_bytes",    "service.quota_bytes", "service.disk_bytes",     "quota",
    "diskspace",   "service.quota", "service.diskspace",   "configoptions.diskspace"};

// In this code kInvalid marks what the call itself got wrong, its signature or its body, while
// kFailed marks a missing secret or a database failure.
QuotaError Invalid(std::string message) { return {QuotaErrorKind::kInvalid, std::move(message)}; }
QuotaError Failed(std::string message) { return {QuotaErrorKind::kFailed, std::move(message)}; }

std::string Trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

// SameBytes compares two texts in time that depends on their length only.
bool SameBytes(std::string_view a, std::string_view b) {
  // The size test has to come first, because CRYPTO_memcmp reads a.size() bytes from both sides.
  // Two empty texts count as equal, so callers make sure beforehand that one side is not empty.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// An odd length or any character outside the hexadecimal digits gives nullopt, which lets the
// caller try base64 next. An empty text is not refused here: it decodes to an empty string.
std::optional<std::string> DecodeHex(std::string_view s) {
  if (s.size() % 2 != 0) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(s.size() / 2);
  for (size_t i = 0; i < s.size(); i += 2) {
    const int hi = nibble(s[i]), lo = nibble(s[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // The shift binds tighter than the "or": for "a7" hi is 10 and lo is 7, which gives 160 + 7 =
    // 167.
    out.push_back(static_cast<char>(hi << 4 | lo));
  }
  return out;
}

// DecodeBase64 reads standard base64, with padding to a multiple of four (`padded`) or with
// none at all; unused low bits of the last character must be zero.
std::optional<std::string> DecodeBase64(std::string_view s, bool padded) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  if (padded) {
    if (s.size() % 4 != 0) return std::nullopt;
    size_t pad = 0;
    // At most two '=' are taken off. A third one stays in the text and is refused below, because
    // it has no base64 value.
    while (pad < 2 && !s.empty() && s.back() == '=') {
      s.remove_suffix(1);
      ++pad;
    }
    if (pad > 0 && (s.size() + pad) % 4 != 0) return std::nullopt;
  }
  // One character beyond a multiple of four carries 6 bits, too few for a byte, so no encoding
  // ends that way. A 32-byte digest takes 43 characters without padding, a remainder of 3, and
  // passes.
  if (s.size() % 4 == 1) return std::nullopt;
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : s) {
    const int v = value(c);
    if (v < 0) return std::nullopt;
    // Older bits run off the top of the 32-bit accumulator. That is harmless, as at most 12 bits
    // are pending at a time and unsigned shifts are well defined.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    // For "TQ" the values are 19 and 16, so acc is 19 * 64 + 16 = 1232 with 12 bits pending.
    // Taking 8 leaves 4, and 1232 >> 4 = 77 is the byte 'M'.
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  // After "TQ" the 4 bits left over are 1232 & 15 = 0, which is accepted. "TR" gives 1233, whose
  // leftover is 1, and is refused, so that one byte string has a single unpadded spelling.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

// HMACSHA256 is the 32-byte digest, or "" when it cannot be computed. An empty key is passed
// as a real empty text: OpenSSL refuses a null key pointer, and an empty view may carry one.
std::string HMACSHA256(std::string_view key, std::string_view body) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  const unsigned char* digest =
      HMAC(EVP_sha256(), key.empty() ? "" : key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(body.data()), body.size(), out, &len);
  if (digest == nullptr) return std::string();
  return std::string(reinterpret_cast<const char*>(out), len);
}

// Follows a dotted path one object at a time and gives nullptr when a member is missing or
// something other than an object stands in the way; arrays are not entered. The pointer leads into
// `object` and is good only while that lives unchanged.
const Json* LookupNestedValue(const Json& object, std::string_view path) {
  const Json* cur = &object;
  while (true) {
    const size_t dot = path.find('.');
    // Without a dot, `dot` is npos and substr takes the whole rest. Since a dot always splits, a
    // member whose own name contains one, such as "user.username" written flat, cannot be reached.
    const std::string name(path.substr(0, dot));
    if (!cur->is_object()) return nullptr;
    auto it = cur->find(name);
    if (it == cur->end()) return nullptr;
    cur = &*it;
    if (dot == std::string_view::npos) return cur;
    path.remove_prefix(dot + 1);
  }
}

// Null, arrays and objects end up as "", which FirstString treats as absent. A boolean becomes a
// non-empty word, so even false ends that search.
std::string StringifyValue(const Json& v) {
  if (v.is_string()) return Trimmed(v.get<std::string>());
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  if (v.is_number()) {
    const double d = v.get<double>();
    if (!std::isfinite(d)) return "";
    // The largest finite double has 309 digits before the point, so 400 bytes hold any whole
    // number with its sign and the closing zero.
    char buf[400];
    // Whole numbers are written without a point or an exponent, so an id sent as 42 or as 42.0
    // becomes "42" either way.
    if (d == std::trunc(d)) {
      std::snprintf(buf, sizeof buf, "%.0f", d);
      return buf;
    }
    // to_chars gives the shortest text that reads back as the same double, so 1.5 stays "1.5". It
    // writes no closing zero, which is why the string is built from the two ends.
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
    if (ec != std::errc()) return "";
    return std::string(buf, end);
  }
  return "";
}

template <size_t N>
std::string FirstString(const Json& object, const std::string_view (&paths)[N]) {
  // A path that exists but holds null, an object or a blank text does not stop the search; the
  // next path gets its turn.
  for (std::string_view path : paths) {
    const Json* v = LookupNestedValue(object, path);
    if (v == nullptr) continue;
    std::string s = StringifyValue(*v);
    if (!s.empty()) return s;
  }
  return "";
}

// SizeOf reads one size member: a positive number truncated (one past the int64 range is no
// size), or a text read as a human size, else as a decimal integer.
int64_t SizeOf(const Json& v) {
  if (v.is_number_integer()) {
    // is_number_integer is true for unsigned values too, so they are told apart here. Reading one
    // above INT64_MAX as int64_t would turn it negative.
    if (v.is_number_unsigned()) {
      const uint64_t u = v.get<uint64_t>();
      return u <= uint64_t{INT64_MAX} ? static_cast<int64_t>(u) : 0;
    }
    return std::max<int64_t>(v.get<int64_t>(), 0);
  }
  if (v.is_number_float()) {
    const double d = std::trunc(v.get<double>());
    // Written as !(d > 0) so that NaN is caught as well. The bound is 2^63, the first double past
    // the range, and must itself be refused because converting it to int64_t is undefined. A value
    // such as 0.9 was truncated to 0 and is no size.
    if (!(d > 0) || d >= 9223372036854775808.0) return 0;
    return static_cast<int64_t>(d);
  }
  if (v.is_string()) {
    const std::string text = v.get<std::string>();
    // A reading of zero or less is not accepted from either parser, so the text falls through to
    // the next one and at last to 0.
    if (auto human = ParseHumanSize(text); human && *human > 0) return *human;
    if (auto n = base::ParseInt(base::TrimSpace(text)); n && *n > 0) return *n;
  }
  return 0;
}

// Zero stands for "no size found" here and in SizeOf. With {"quota_bytes":0,"quota":5000} the
// first path is passed over and the result is 5000.
int64_t FirstSizeValue(const Json& object) {
  for (std::string_view path : kQuotaPaths) {
    const Json* v = LookupNestedValue(object, path);
    if (v == nullptr) continue;
    if (int64_t n = SizeOf(*v); n > 0) return n;
  }
  return 0;
}

// The id depends on the exact bytes: the same body sent again gets the same id, while one more
// space gives another. The 16 bytes used make 32 hexadecimal characters.
std::string BodyDigestID(std::string_view body) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(body.data()), body.size(), digest);
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(digest), 16));
}

// Only ASCII letters change; other bytes, including those of UTF-8 sequences, pass through as they
// are.
std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// IsSuspension tells whether an event type suspends, cancels or terminates a service. An
// unsuspension names "suspend" too but undoes one, so that word is taken out first.
bool IsSuspension(std::string type) {
  // "service_unsuspended" shrinks to "service_ed" and is no suspension, whereas
  // "suspended_unsuspended" keeps its first word and still is. The search is for lower-case words,
  // so the type must be lower-cased beforehand, as ExtractBillingEvent does.
  for (size_t at; (at = type.find("unsuspend")) != std::string::npos;) type.erase(at, 9);
  return type.find("suspend") != std::string::npos || type.find("cancel") != std::string::npos ||
         type.find("terminate") != std::string::npos;
}

}  // namespace

nlohmann::ordered_json BillingWebhookResult::ToJSON() const {
  Json j = Json::object();
  j["provider"] = Provider;
  j["event_id"] = EventID;
  j["event_type"] = EventType;
  j["username"] = Username;
  j["quota_bytes"] = QuotaBytes;
  j["applied"] = Applied;
  j["status"] = Status;
  j["message"] = Message;
  // Left out rather than written as null when no record was touched, as for an ignored event.
  if (Quota) j["quota"] = Quota->ToJSON();
  return j;
}

std::string BillingSecret(std::string_view provider) {
  std::string own = Trimmed(config::BillingProviderSecret(provider));
  // The test follows the trimming, so a provider secret made of blanks counts as unset and the
  // shared one is used.
  if (!own.empty()) return own;
  return Trimmed(config::SharedBillingSecret());
}

bool VerifyWebhookHMAC(std::string_view signature, std::string_view body, std::string_view secret) {
  std::string_view s = base::TrimSpace(signature);
  if (s.starts_with("sha256=")) s.remove_prefix(7);
  if (s.starts_with("SHA256=")) s.remove_prefix(7);
  // Hexadecimal has to be tried first: the 64 digits of a digest are also valid base64 and would
  // decode to 48 wrong bytes. Base64 gets its turn only when this reading fails.
  std::optional<std::string> given = DecodeHex(s);
  if (!given) given = DecodeBase64(s, true);
  if (!given) given = DecodeBase64(s, false);
  // A signature that decodes to nothing is never a digest, whatever the computation gives.
  if (!given || given->empty()) return false;
  // The comparison is between raw digests, so neither the letter case of the hexadecimal nor the
  // choice of encoding matters. A decoded value that is not 32 bytes long fails on its size.
  const std::string expected = HMACSHA256(secret, body);
  return !expected.empty() && SameBytes(*given, expected);
}

std::expected<void, QuotaError> VerifyBillingWebhookRequest(std::string_view provider,
                                                            const HeaderLookup& headers,
                                                            std::string_view body) {
  const std::string secret = BillingSecret(provider);
  // Verification must stop here, since going on would check signatures under an empty key.
  if (secret.empty()) {
    return std::unexpected(Failed(std::string(provider) + " webhook secret is not configured"));
  }
  const std::string auth = Trimmed(headers("Authorization"));
  // The 7 characters are the scheme and its space. The header is already trimmed, so "Bearer" with
  // no token has only 6 and is skipped. A wrong token is not refused at once; the other headers
  // are still tried.
  if (auth.size() >= 7 && base::ToLower(std::string_view(auth).substr(0, 7)) == "bearer ") {
    if (SameBytes(base::TrimSpace(std::string_view(auth).substr(7)), secret)) return {};
  }
  for (std::string_view name : kTokenHeaders) {
    const std::string token = Trimmed(headers(name));
    if (!token.empty() && SameBytes(token, secret)) return {};
  }
  for (std::string_view name : kSignatureHeaders) {
    const std::string sig = Trimmed(headers(name));
    // The digest covers the body byte for byte, so `body` must be the text as received; JSON
    // parsed and written again would no longer match.
    if (!sig.empty() && VerifyWebhookHMAC(sig, body, secret)) return {};
  }
  return std::unexpected(
      Invalid("missing or invalid " + std::string(provider) + " webhook signature"));
}

int64_t QuotaBytesFromPlan(std::string_view plan, std::string_view plan_map) {
  const std::string wanted = base::ToLower(base::TrimSpace(plan));
  if (wanted.empty() || base::TrimSpace(plan_map).empty()) return 0;
  auto map = base::ParseJSON(plan_map);
  if (!map || !map->is_object()) return 0;
  // The whole map is checked before any lookup, so a single value that is not a text makes every
  // plan give 0. The loop below relies on this when it reads values as strings.
  for (const auto& [name, value] : map->items()) {
    if (!value.is_string()) return 0;
  }
  for (const auto& [name, value] : map->items()) {
    if (base::ToLower(base::TrimSpace(name)) != wanted) continue;
    // A matching name whose size does not parse is passed over, so another spelling of the same
    // name, differing in case or blanks, may still supply it.
    if (auto size = ParseHumanSize(value.get<std::string>())) return *size;
  }
  return 0;
}

std::expected<BillingEvent, QuotaError> ExtractBillingEvent(std::string_view provider,
                                                            std::string_view body,
                                                            std::string_view plan_map) {
  std::string why;
  auto object = base::ParseJSON(body, &why);
  if (!object) return std::unexpected(Invalid("invalid webhook body: " + why));
  if (!object->is_object()) {
    return std::unexpected(Invalid("invalid webhook body: not a JSON object"));
  }
  BillingEvent e;
  e.provider = std::string(provider);
  // Lower case is needed by IsSuspension, which looks for lower-case words.
  e.event_type = base::ToLower(FirstString(*object, kEventTypePaths));
  if (e.event_type.empty()) e.event_type = "unknown";
  e.event_id = FirstString(*object, kEventIDPaths);
  if (e.event_id.empty()) e.event_id = BodyDigestID(body);
  e.username = FirstString(*object, kUsernamePaths);
  e.email = FirstString(*object, kEmailPaths);
  e.plan = FirstString(*object, kPlanPaths);
  e.external_id = FirstString(*object, kExternalIDPaths);
  e.quota_bytes = FirstSizeValue(*object);
  // A size stated in the body outranks the plan. If the plan gives none either, the value stays 0
  // and ProcessBillingWebhook leaves the quota size alone.
  if (e.quota_bytes == 0) e.quota_bytes = QuotaBytesFromPlan(e.plan, plan_map);
  return e;
}

BillingWebhooks::BillingWebhooks(db::Database* db, NotificationEngine* notifier,
                                 QuotaOptions quota_options)
    : db_(db), notifier_(notifier), quotas_(db, std::move(quota_options)) {}

// The name is passed apart from the event because, once a user is matched, the row carries the
// local name and not the payload's.
std::expected<void, QuotaError> BillingWebhooks::Audit(const BillingEvent& event,
                                                       const std::string& username,
                                                       const std::string& status,
                                                       const std::string& error,
                                                       std::string_view payload) const {
  if (db_ == nullptr) return std::unexpected(Failed(std::string(db::kClosedMessage)));
  db::BillingWebhookAudit row;
  row.Provider = event.provider;
  row.EventID = event.event_id;
  row.EventType = event.event_type;
  row.Username = username;
  row.QuotaBytes = event.quota_bytes;
  row.Status = status;
  row.Error = error;
  row.Payload = std::string(payload);
  if (auto ok = db::BillingWebhookStore(*db_).Record(row); !ok) {
    return std::unexpected(Failed(ok.error().message));
  }
  return {};
}

std::expected<models::UserQuotaRecord, QuotaError> BillingWebhooks::UpdateBillingQuotaStatus(
    int64_t user_id, const std::string& username, const BillingEvent& event,
    const std::string& status) const {
  // The stored record is read first so that fields not set below, the quota size among them, are
  // handed back as they were read.
  auto record = quotas_.GetUserQuotaRecord(user_id);
  if (!record) return std::unexpected(record.error());
  record->Username = username;
  record->Status = status;
  record->BillingProvider = event.provider;
  record->BillingExternalID = event.external_id;
  record->Source = "billing_webhook";
  if (auto ok = quotas_.StoreRecord(*record); !ok) return std::unexpected(ok.error());
  // Reads the record again, so the caller gets what the service now reports and not the copy
  // edited above.
  return quotas_.GetUserQuotaRecord(user_id);
}

std::expected<BillingWebhookResult, QuotaError> BillingWebhooks::ProcessBillingWebhook(
    std::string_view provider, const HeaderLookup& headers, std::string_view body) const {
  // This must stay ahead of the parsing, so that nothing is read from a body before it is
  // authenticated.
  if (auto ok = VerifyBillingWebhookRequest(provider, headers, body); !ok) {
    return std::unexpected(ok.error());
  }
  auto event = ExtractBillingEvent(provider, body, config::BillingQuotaPlanMap());
  if (!event) return std::unexpected(event.error());

  BillingWebhookResult result;
  result.Provider = event->provider;
  result.EventID = event->event_id;
  result.EventType = event->event_type;
  result.Username = event->username;
  result.QuotaBytes = event->quota_bytes;

  if (db_ == nullptr) return std::unexpected(Failed(std::string(db::kClosedMessage)));
  db::UserStore users(*db_);
  // Starts as a successful lookup that found nobody, so an event without a username goes straight
  // on to the e-mail.
  std::expected<std::optional<db::UserAccount>, db::Error> found = std::optional<db::UserAccount>();
  if (!event->username.empty()) found = users.FindByUsername(event->username);
  // `found` is tested first so that a failed name lookup keeps its error and is not covered up by
  // a search by e-mail.
  if (found && !found->has_value() && !event->email.empty()) {
    found = users.FindByEmail(event->email);
  }
  if (!found) {
    (void)Audit(*event, event->username, "error", found.error().message, body);
    // The caller gets the lookup error even if the audit row could not be written.
    return std::unexpected(Failed(found.error().message));
  }
  if (!found->has_value()) {
    result.Status = "ignored";
    result.Message = "No local user matched the billing payload";
    // A failure to record an ignored event is not the caller's concern.
    (void)Audit(*event, event->username, "ignored", result.Message, body);
    return result;
  }
  const int64_t user_id = (*found)->user.ID;
  // From here on the local name replaces the payload's, which may be empty or different when the
  // e-mail made the match.
  result.Username = (*found)->user.Username;

  std::expected<models::UserQuotaRecord, QuotaError> changed;
  // Tested before the size, so a cancellation that also states a quota suspends the record and
  // does not set that quota.
  if (IsSuspension(event->event_type)) {
    changed = UpdateBillingQuotaStatus(user_id, result.Username, *event, "suspended");
    result.Status = "suspended";
    result.Message = "Quota record marked as suspended";
  } else if (event->quota_bytes < 1) {
    changed = UpdateBillingQuotaStatus(user_id, result.Username, *event, "active");
    result.Status = "recorded";
    result.Message = "Webhook recorded without a quota change";
  } else {
    changed = quotas_.SetQuotaForUserID(user_id, event->quota_bytes, "billing_webhook",
                                        event->provider, event->external_id);
    result.Status = "applied";
    result.Applied = true;
    result.Message = "Quota updated from billing event";
  }
  // The result was already filled in as a success above, but it is dropped here and only the error
  // goes back.
  if (!changed) {
    (void)Audit(*event, result.Username, "error", changed.error().message, body);
    return std::unexpected(changed.error());
  }
  result.Quota = *changed;
  // The quota record has already been changed by now and is not rolled back. An error here means a
  // change without its audit row, and no notification is raised.
  if (auto ok = Audit(*event, result.Username, result.Status, "", body); !ok) {
    return std::unexpected(ok.error());
  }
  if (notifier_ != nullptr) {
    Notification n;
    n.Level = "info";
    n.Title = Upper(event->provider) + " billing webhook";
    n.Message = result.Message;
    // The size is named only for a configured record; otherwise the message stays as it is in the
    // result.
    if (changed->Configured) {
      n.Message = result.Message + " for " + result.Username + " (" +
                  HumanizeBytes(changed->QuotaBytes) + ")";
    }
    notifier_->Dispatch(std::move(n));
  }
  return result;
}

std::expected<std::vector<db::BillingWebhookAudit>, QuotaError>
BillingWebhooks::ListBillingWebhookAudits(int64_t limit) const {
  if (db_ == nullptr) return std::unexpected(Failed(std::string(db::kClosedMessage)));
  auto rows = db::BillingWebhookStore(*db_).List(limit);
  if (!rows) return std::unexpected(Failed(rows.error().message));
  // The rows are moved out of the expected, which spares copying each stored payload.
  return std::move(*rows);
}

}  // namespace qv::services
