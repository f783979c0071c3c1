// Threshold rules against one metrics snapshot: reading a rule's threshold text and deciding
// whether the rule fires, with the message it raises. Pure functions, no state.
//
//   double threshold = ParseRuleThreshold(rule.ConditionValue).value_or(0);
//   if (auto msg = RuleMessage(rule.ConditionType, threshold, snapshot)) Raise(*msg);
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "models/system_metrics.h"

namespace qv::services {

// ParseRuleThreshold reads a threshold the way the rules store it: a decimal floating-point
// number with an optional sign ("80", "+80.5", ".5", "1e2"), "inf"/"infinity"/"nan" in any
// letter case, or a hexadecimal float with a binary exponent ("0x1p4"). nullopt for anything
// else: blanks, trailing text, an empty text, or a value outside the double range.
std::optional<double> ParseRuleThreshold(std::string_view text);

// FormatReading writes a reading with exactly one digit after the decimal point, correctly
// rounded: 85.25 gives "85.2", 7 gives "7.0".
std::string FormatReading(double reading);

// RuleMessage decides one rule of `condition_type` with `threshold` against `metrics`; every
// comparison is "reading >= threshold". Returns the message of the notification to raise, or
// nullopt when the rule does not fire:
//   "cpu_usage"    CPUUsage                     "CPU usage is at 85.2%"
//   "memory_usage" used / total * 100, only when a total above 0 exists
//                                               "Memory usage is at 85.2%"
//   "disk_usage"   the first partition, in list order, whose UsedPct qualifies
//                                               "Disk /data is at 91.0% usage"
// Any other type ("service_down" included) never fires.
std::optional<std::string> RuleMessage(std::string_view condition_type, double threshold,
                                       const models::SystemMetrics& metrics);

}  // namespace qv::services
