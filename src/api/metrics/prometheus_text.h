// Writing the Prometheus text exposition format 0.0.4: sample values in the shortest form
// that reads back to the same double, label values with backslash escapes, and the
// four-line block of one metric.
//
//   std::string out;
//   WriteMetric(out, "quorvelane_system_cpu_percent", "gauge", "System CPU usage percentage.",
//               12.5);
//   // # HELP quorvelane_system_cpu_percent System CPU usage percentage.
//   // # TYPE quorvelane_system_cpu_percent gauge
//   // quorvelane_system_cpu_percent 12.5
//   // (empty line)
#pragma once

#include <string>
#include <string_view>

namespace qv::api {

// FormatSampleValue writes `v` in the shortest decimal form that reads back to the same
// double, as "%g" with shortest precision does: plain decimal when the decimal exponent is
// from −4 to 5 ("12.5", "100000", "0.0001"), else exponent form with a sign and at least two
// exponent digits ("1.7179869184e+10", "1e+06", "1e-05"). NaN, +Inf and −Inf are written
// "NaN", "+Inf" and "-Inf"; negative zero as "-0".
std::string FormatSampleValue(double v);

// EscapeLabelValue writes a label value's inner text: backslash, double quote and newline
// as \\, \" and \n.
std::string EscapeLabelValue(std::string_view v);

// WriteMetric appends "# HELP name help", "# TYPE name type", "name value" and an empty
// line.
void WriteMetric(std::string& out, std::string_view name, std::string_view type,
                 std::string_view help, double value);

}  // namespace qv::api
