// Listing DRM cards and reading their PCI identity.
#include "platform/drm_cards.h"

#include <algorithm>
#include <charconv>

#include "base/text.h"
#include "platform/host_file.h"
#include "platform/parse_fields.h"

namespace qv::platform {

// Builds the list of graphics cards from sysfs. Cards keeps the entries whose names CardNumber
// accepts, reads each one's two id files through ParsePciId and sorts the result. A card with
// missing or malformed ids is still listed, only without them.
std::optional<int> CardNumber(std::string_view entry) {
  if (!entry.starts_with("card")) return std::nullopt;
  std::string_view digits = entry.substr(4);
  // At most six digits keep the value at 999999 or below, so the cast to int cannot overflow.
  if (digits.empty() || digits.size() > 6) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  auto v = parse::U64(digits);
  if (!v) return std::nullopt;
  return static_cast<int>(*v);
}

std::optional<uint16_t> ParsePciId(std::string_view text) {
  text = base::TrimSpace(text);
  if (!text.starts_with("0x") && !text.starts_with("0X")) return std::nullopt;
  text.remove_prefix(2);
  unsigned v = 0;
  // In base 16 from_chars accepts no "0x", hence the removal above. It stops at the first
  // character that is no digit, so the end pointer must be checked too: "0x10de" gives 4318,
  // "0x10dg" is refused.
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v, 16);
  if (ec != std::errc() || p != text.data() + text.size() || text.empty() || v > 0xffff) {
    return std::nullopt;
  }
  return static_cast<uint16_t>(v);
}

std::optional<std::vector<DrmCard>> DrmCardsReader::Cards() const {
  auto names = ListHostDir(roots_.Sys("class/drm"));
  if (!names) return std::nullopt;
  std::vector<DrmCard> cards;
  for (const auto& n : *names) {
    auto num = CardNumber(n);
    if (!num) continue;
    DrmCard card;
    card.number = *num;
    card.name = n;
    auto vendor = ReadHostFile(roots_.Sys("class/drm/" + n + "/device/vendor"), 64);
    auto device = ReadHostFile(roots_.Sys("class/drm/" + n + "/device/device"), 64);
    if (vendor && device) {
      card.vendor = ParsePciId(*vendor);
      card.device = ParsePciId(*device);
      // The ids are kept as a pair: if one fails to parse, the other is dropped.
      if (!card.vendor || !card.device) card.vendor = card.device = std::nullopt;
    }
    cards.push_back(std::move(card));
  }
  // Sorted by number, not name, so card2 comes before card10.
  std::sort(cards.begin(), cards.end(),
            [](const DrmCard& a, const DrmCard& b) { return a.number < b.number; });
  return cards;
}

}  // namespace qv::platform
