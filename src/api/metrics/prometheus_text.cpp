// Number and label formatting of the Prometheus text exposition.
#include "api/metrics/prometheus_text.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace qv::api {

// Lays out numbers, label values and whole metric blocks as exposition text, keeping no state
// between calls. WriteMetric sends its value through FormatSampleValue, which takes the shortest
// digits and the decimal exponent from to_chars and then places the point itself. EscapeLabelValue
// serves callers that write a labelled sample line on their own.
std::string FormatSampleValue(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // The shortest round-trip digits come from to_chars in scientific form: "-d.ddde+XX".
  char buf[64];
  // The longest shortest-form double takes 24 characters, so the buffer can't run out.
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  std::string out;
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  // 12.5 arrives as "1.25e+01" and is taken apart into digits "125" and exponent 1.
  size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  int exp = std::atoi(std::string(sci.substr(e + 1)).c_str());

  if (exp < -4 || exp >= 6) {
    out.push_back(digits[0]);
    if (digits.size() > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    out.push_back(exp < 0 ? '-' : '+');
    int a = std::abs(exp);
    if (a < 10) out.push_back('0');
    out.append(std::to_string(a));
    return out;
  }
  if (exp < 0) {
    // 0.0025 has digits "25" and exponent -3, so 3 - 1 = 2 zeros follow the point.
    out.append("0.");
    out.append(static_cast<size_t>(-exp - 1), '0');
    out.append(digits);
    return out;
  }
  // For 12.5, int_len is 2 and "125" splits into "12" and "5". For 1200, digits "12" are padded
  // with zeros to int_len 4.
  size_t int_len = static_cast<size_t>(exp) + 1;
  if (digits.size() <= int_len) {
    out.append(digits);
    out.append(int_len - digits.size(), '0');
  } else {
    out.append(digits, 0, int_len);
    out.push_back('.');
    out.append(digits, int_len);
  }
  return out;
}

// One pass over the input means that the backslashes added here aren't escaped again.
std::string EscapeLabelValue(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (char c : v) {
    switch (c) {
      case '\\':
        out.append("\\\\");
        break;
      case '"':
        out.append("\\\"");
        break;
      case '\n':
        out.append("\\n");
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

// Name, type and help are copied as they are, so they must not contain a newline, which would
// break the line format.
void WriteMetric(std::string& out, std::string_view name, std::string_view type,
                 std::string_view help, double value) {
  out.append("# HELP ").append(name).append(" ").append(help).append("\n");
  out.append("# TYPE ").append(name).append(" ").append(type).append("\n");
  out.append(name).append(" ").append(FormatSampleValue(value)).append("\n\n");
}

}  // namespace qv::api
