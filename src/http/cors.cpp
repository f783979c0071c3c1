// CORS origin checks and preflight answers.
#include "http/cors.h"

#include <algorithm>
#include <memory>

#include "http/headers.h"

namespace qv::http {
namespace {

// Validate both tests against this list and prints it in its error, so the order here fixes the
// wording of that message.
constexpr std::string_view kAllowedSchemes[] = {"http://", "https://"};

bool StartsWithFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && EqualFold(s.substr(0, prefix.size()), prefix);
}

// The size test must come first: with a longer suffix the subtraction would wrap around and substr
// would throw.
bool EndsWithFold(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && EqualFold(s.substr(s.size() - suffix.size()), suffix);
}

// Without a '*' the whole origin must match. With one, the text before and after it must match the
// two ends, and the length test stops those ends from sharing characters: "ab*ba" needs at least 4
// characters, so "aba" is refused although it begins with "ab" and ends with "ba".
bool MatchOrigin(std::string_view pattern, std::string_view origin) {
  size_t star = pattern.find('*');
  if (star == std::string_view::npos) return EqualFold(pattern, origin);
  std::string_view prefix = pattern.substr(0, star);
  std::string_view suffix = pattern.substr(star + 1);
  return origin.size() >= prefix.size() + suffix.size() && StartsWithFold(origin, prefix) &&
         EndsWithFold(origin, suffix);
}

// Join writes the items once each (repeats compared without regard to case),
// separated by commas.
std::string Join(const std::vector<std::string>& items) {
  // These views point into the strings of `items`, which outlive the call, so nothing is copied
  // for the comparison.
  std::vector<std::string_view> seen;
  std::string out;
  for (const auto& raw : items) {
    std::string_view item = raw;
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    if (item.empty()) continue;
    // The first spelling wins: {"Content-Type", " content-type"} gives "Content-Type". The scan is
    // linear per item, which is enough for short settings lists run once at setup.
    if (std::any_of(seen.begin(), seen.end(),
                    [&](std::string_view s) { return EqualFold(s, item); }))
      continue;
    seen.push_back(item);
    if (!out.empty()) out += ',';
    out += item;
  }
  return out;
}

std::string UpperASCII(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

// Built once by Cors and shared by all copies of the returned handler. It is only read after that,
// so requests on several threads need no lock.
struct CorsState {
  CorsSettings settings;
  bool allow_all = false;
  Headers preflight;  // fixed headers of a preflight answer
  Headers normal;     // fixed headers of other cross-origin answers
};

}  // namespace

std::expected<void, std::string> Validate(const CorsSettings& settings) {
  if (settings.allow_origins.empty()) return std::unexpected("cors: no allowed origins");
  for (const auto& origin : settings.allow_origins) {
    size_t star = origin.find('*');
    if (star == std::string::npos) {
      bool scheme_ok = std::any_of(std::begin(kAllowedSchemes), std::end(kAllowedSchemes),
                                   [&](std::string_view s) { return origin.starts_with(s); });
      if (!scheme_ok) {
        std::string schemes;
        for (auto s : kAllowedSchemes) schemes += (schemes.empty() ? "" : ",") + std::string(s);
        return std::unexpected("bad origin: origins must contain '*' or include " + schemes);
      }
    } else if (origin.find('*', star + 1) != std::string::npos) {
      return std::unexpected("bad origin: only one '*' is allowed in " + origin);
    }
  }
  return {};
}

bool OriginAllowed(const CorsSettings& settings, std::string_view origin) {
  return std::any_of(settings.allow_origins.begin(), settings.allow_origins.end(),
                     [&](const std::string& p) { return p == "*" || MatchOrigin(p, origin); });
}

std::expected<HandlerFunc, std::string> Cors(CorsSettings settings) {
  if (auto ok = Validate(settings); !ok) return std::unexpected(ok.error());
  auto st = std::make_shared<CorsState>();
  st->allow_all = std::find(settings.allow_origins.begin(), settings.allow_origins.end(), "*") !=
                  settings.allow_origins.end();

  if (settings.allow_credentials) st->preflight.Set("Access-Control-Allow-Credentials", "true");
  std::vector<std::string> methods;
  // Methods are put in upper case before joining, so {"get", "GET"} is sent as a single "GET".
  for (const auto& m : settings.allow_methods) methods.push_back(UpperASCII(m));
  if (std::string v = Join(methods); !v.empty()) {
    st->preflight.Set("Access-Control-Allow-Methods", v);
  }
  if (std::string v = Join(settings.allow_headers); !v.empty()) {
    st->preflight.Set("Access-Control-Allow-Headers", v);
  }
  // Zero and negative ages are treated like an unset one: no header is sent.
  if (settings.max_age && settings.max_age->count() > 0) {
    st->preflight.Set("Access-Control-Max-Age", std::to_string(settings.max_age->count()));
  }
  if (st->allow_all) {
    st->preflight.Set("Access-Control-Allow-Origin", "*");
  } else {
    // The answer differs by origin when it is echoed, so caches must be told to key on it. The
    // fixed "*" answer needs no such hint.
    st->preflight.Add("Vary", "Origin");
    st->preflight.Add("Vary", "Access-Control-Request-Method");
    st->preflight.Add("Vary", "Access-Control-Request-Headers");
  }

  if (settings.allow_credentials) st->normal.Set("Access-Control-Allow-Credentials", "true");
  if (std::string v = Join(settings.expose_headers); !v.empty()) {
    st->normal.Set("Access-Control-Expose-Headers", v);
  }
  if (st->allow_all) {
    st->normal.Set("Access-Control-Allow-Origin", "*");
  } else {
    st->normal.Set("Vary", "Origin");
  }
  // The move comes last because everything above still reads `settings`. OriginAllowed uses the
  // moved copy at request time.
  st->settings = std::move(settings);

  return HandlerFunc([st](Context& c) {
    auto origin_header = c.RequestHeader("Origin");
    if (!origin_header || origin_header->empty()) return;
    std::string origin(*origin_header);
    std::string host = c.Host();
    // Returning without an abort lets the chain go on, so a same-origin request gets no CORS
    // headers. The comparison is exact, including letter case and any port in the host.
    if (origin == "http://" + host || origin == "https://" + host) return;
    if (!st->allow_all && !OriginAllowed(st->settings, origin)) {
      c.AbortWithStatus(403);
      return;
    }
    bool preflight = c.Method() == "OPTIONS";
    const Headers& fixed = preflight ? st->preflight : st->normal;
    for (const auto& [k, v] : fixed.Entries()) c.AddHeader(k, v);
    // The echoed origin changes with each request, so it cannot be part of the prepared header
    // sets.
    if (!st->allow_all) c.Header("Access-Control-Allow-Origin", origin);
    // The abort follows the headers so that they are in place when the 204 is issued, and the
    // route's own handlers do not run.
    if (preflight) c.AbortWithStatus(204);
  });
}

}  // namespace qv::http
