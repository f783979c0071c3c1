// The size texts and user-name rule of the disk quotas: reading "10GB", writing the size
// argument of the quota script, writing short sizes for notification texts.
//
//   ParseHumanSize(" 1.5 tb ") == int64_t{3} << 39
//   QuotaScriptSize(1610612736) == "2GB"
//   HumanizeBytes(10LL << 30) == "10GB"
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace qv::services {

// ParseHumanSize reads a decimal number with an optional fraction, optional blanks and a unit
// B, KB, MB, GB, TB or PB in any letter case (1024-based), with blanks allowed around it, and
// returns the product truncated towards zero ("1.5kb" is 1536, "0.5B" is 0). A product past
// the int64 range gives 0, which every caller treats as no size. Errors: `invalid size "TEXT"`
// when the text does not have that form (the text quoted as given).
[[nodiscard]] std::expected<int64_t, std::string> ParseHumanSize(std::string_view text);

// HumanizeBytes writes `bytes` in the largest of PB, TB, GB, MB, KB (powers of 1024) that is
// not larger than it: the whole quotient when it divides exactly ("10GB"), else one digit after
// the point ("1.5GB"). Below 1024, and negative values: the number and "B" ("512B").
std::string HumanizeBytes(int64_t bytes);

// QuotaScriptSize writes the size argument of the quota script: the value in the largest of
// TB, GB, MB that is not larger than it, rounded up to a whole number ("2GB" for 1.5 GiB,
// "2TB" for 2^40 + 1); "1MB" below one MiB and "0MB" for 0 or less.
std::string QuotaScriptSize(int64_t bytes);

// ValidateUsername accepts 1 to 32 characters: a letter or digit, then letters, digits, ".",
// "_" or "-". Error: `invalid username format: "NAME"`.
[[nodiscard]] std::expected<void, std::string> ValidateUsername(std::string_view name);

}  // namespace qv::services
