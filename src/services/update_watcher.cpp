// The update watcher: settings, version extraction and comparison, the detectors, one check,
// a pass and the loop.
#include "services/update_watcher.h"

#include <re2/re2.h>

#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/duration.h"
#include "base/rfc3339.h"
#include "base/text.h"
#include "config/settings.h"
#include "http/response.h"
#include "logging/logger.h"
#include "services/lifecycle.h"
#include "services/notifications.h"
#include "services/service_commands.h"
#include "services/ticker.h"

namespace qv::services {
namespace {

// Finds out whether installed packages have newer releases and records the outcome. A background
// thread runs a pass at once and then one per interval; a pass starts a thread for each eligible
// package, which detects the installed and latest versions, compares them and stores a record. The
// store's answer decides whether the package counts as changed and whether a notification goes
// out. A refresh by id runs the same check for one package on the caller's thread. Detected
// versions go through extractVersion, and comparison looks only at the numbers in them.
constexpr std::string_view kDefaultVersionPattern =
    R"((?i)\bv?([0-9]+(?:[._:+~-][0-9A-Za-z]+)*)\b)";
constexpr std::string_view kGitHubWeb = "https://github.com/";

std::string Trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

// FirstMatch finds the leftmost match of `re` in `text`: group 1 when the pattern has groups
// (empty when it took no part), else the whole match; nullopt when nothing matches.
std::optional<std::string> FirstMatch(const RE2& re, std::string_view text) {
  // RE2 reports -1 groups for a pattern that did not compile, so the count is raised to 0. The
  // extra slot holds the whole match, which puts group 1 at index 1.
  const int groups = re.NumberOfCapturingGroups();
  std::vector<re2::StringPiece> found(static_cast<size_t>(std::max(groups, 0) + 1));
  if (!re.Match(re2::StringPiece(text.data(), text.size()), 0, text.size(), RE2::UNANCHORED,
                found.data(), static_cast<int>(found.size()))) {
    return std::nullopt;
  }
  const re2::StringPiece& piece = groups > 0 ? found[1] : found[0];
  return Trimmed(std::string_view(piece.data() == nullptr ? "" : piece.data(), piece.size()));
}

// Custom patterns come from package data and may be malformed; this keeps RE2 from logging that,
// and extractVersion falls back to the default pattern.
RE2::Options QuietOptions() {
  RE2::Options o;
  o.set_log_errors(false);
  return o;
}

}  // namespace

// Empty text, text that does not parse, zero and negative durations all give the default interval.
std::chrono::nanoseconds ParseUpdateInterval(std::string_view text) {
  const std::string_view trimmed = base::TrimSpace(text);
  if (!trimmed.empty()) {
    auto d = base::ParseDuration(trimmed);
    if (d && d->count() > 0) return *d;
  }
  return kDefaultUpdateInterval;
}

// Trailing slashes are removed because the request path is appended with its own leading slash.
// Text made only of slashes or spaces counts as unset and gives the public API address.
std::string ParseGitHubAPIBase(std::string_view text) {
  std::string base = Trimmed(text);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base.empty() ? "https://api.github.com" : base;
}

// Takes the first version-like text, so "nginx/1.24.0 (Ubuntu)" gives "1.24.0" and "v2.1" gives
// "2.1". A bare number also matches: "build 7, version 2.1" gives "7", a case where a package
// needs its own pattern. Returns empty when nothing fits.
std::string extractVersion(std::string_view raw, std::string_view custom_pattern) {
  const std::string text = Trimmed(raw);
  if (text.empty()) return "";
  if (!custom_pattern.empty()) {
    RE2 custom(re2::StringPiece(custom_pattern.data(), custom_pattern.size()), QuietOptions());
    if (custom.ok()) {
      // A custom pattern that matches has the last word, even if its first group is empty; the
      // default is tried only when the custom one is invalid or finds nothing.
      if (auto m = FirstMatch(custom, text)) return *m;
    }
  }
  const RE2 def(re2::StringPiece(kDefaultVersionPattern.data(), kDefaultVersionPattern.size()));
  return FirstMatch(def, text).value_or("");
}

// Collects each run of digits as one number and treats everything else as a separator:
// "1.10.0-rc2" gives 1, 10, 0, 2. Text without digits gives an empty list.
std::vector<uint64_t> normalizeVersionTokens(std::string_view text) {
  std::vector<uint64_t> out;
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] < '0' || text[i] > '9') {
      ++i;
      continue;
    }
    uint64_t n = 0;
    bool overflow = false;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
      // After an overflow the remaining digits are still consumed, so an overlong number stays one
      // token instead of splitting into two.
      if (overflow) continue;
      if (__builtin_mul_overflow(n, 10u, &n) ||
          __builtin_add_overflow(n, static_cast<uint64_t>(text[i] - '0'), &n)) {
        overflow = true;
        // Saturating keeps an oversized number larger than or equal to any other, where a wrapped
        // value could look small.
        n = std::numeric_limits<uint64_t>::max();
      }
    }
    out.push_back(n);
  }
  return out;
}

// Compares number by number, so 1.10 is newer than 1.9 because 10 exceeds 9, which a text
// comparison would get wrong.
bool IsRemoteVersionNewer(std::string_view local, std::string_view remote) {
  const auto l = normalizeVersionTokens(local);
  const auto r = normalizeVersionTokens(remote);
  // Without numbers on both sides there is nothing to compare, and the answer is no update.
  if (l.empty() || r.empty()) return false;
  for (size_t i = 0; i < std::max(l.size(), r.size()); ++i) {
    // The shorter version is padded with zeros, so 1.2 and 1.2.0 are equal and neither is newer.
    const uint64_t a = i < l.size() ? l[i] : 0;
    const uint64_t b = i < r.size() ? r[i] : 0;
    if (a != b) return b > a;
  }
  return false;
}

std::expected<std::string, std::string> ParseAptCandidate(std::string_view output) {
  for (const std::string& line : base::Split(output, "\n")) {
    const std::string_view t = base::TrimSpace(line);
    if (t.size() < 10 || !t.starts_with("Candidate:")) continue;
    // Skips the ten characters of "Candidate:". A value such as "2.4.52-1ubuntu4.7" is kept whole,
    // while "(none)" holds no version, ends the search and leads to the error below.
    std::string v = extractVersion(t.substr(10));
    if (v.empty()) break;
    return v;
  }
  return std::unexpected(std::string("candidate version not found"));
}

std::expected<std::pair<std::string, std::string>, std::string> ParseGitHubLatestRelease(
    std::string_view body) {
  // With exceptions off, malformed input yields a discarded value, which the next test turns into
  // an error result.
  const auto j = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded() || !j.is_object()) {
    return std::unexpected(std::string("decode GitHub release: the answer is not a JSON object"));
  }
  std::string tag, page;
  // A missing or null tag leaves the text empty and fails later as an unparsable tag; only a tag
  // of another type is rejected here.
  if (auto it = j.find("tag_name"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) {
      return std::unexpected(std::string("decode GitHub release: tag_name is not a text"));
    }
    tag = it->get<std::string>();
  }
  // The page link is optional: if it is missing or not a text, the version is still returned with
  // an empty link.
  if (auto it = j.find("html_url"); it != j.end() && it->is_string()) page = it->get<std::string>();
  std::string v = extractVersion(tag);
  if (v.empty()) return std::unexpected("unable to parse GitHub release tag " + base::Quote(tag));
  return std::make_pair(std::move(v), std::move(page));
}

// Picks the highest version by comparison, not by position in the listing. Returns empty when no
// tag holds a version.
std::string NewestTagVersion(std::string_view output) {
  std::string best;
  for (const std::string& line : base::Split(output, "\n")) {
    if (line.find("refs/tags/") == std::string::npos) continue;
    // Keeps only what follows the last slash, so digits in the commit hash cannot pass for a
    // version and "refs/tags/release/1.4" gives "1.4". The "^{}" lines that git adds for annotated
    // tags give the same version as the tag itself.
    const std::string v = extractVersion(line.substr(line.rfind('/') + 1));
    if (v.empty()) continue;
    if (best.empty() || IsRemoteVersionNewer(best, v)) best = v;
  }
  return best;
}

// Tells whether a package carries enough settings to be checked. An apt package needs only its
// package name, since dpkg reports the installed version. An unknown source with a version command
// passes, and its check then records an unsupported source error.
bool EligibleForCheck(const models::Package& p) {
  if (p.UpdateSource.empty()) return false;
  if (p.UpdateSource == "apt") return !p.UpdatePackage.empty();
  if (p.UpdateSource == "github" || p.UpdateSource == "git_tags") {
    return !p.VersionCommand.empty() && (!p.UpdateRepo.empty() || !p.UpdateRepoURL.empty());
  }
  return !p.VersionCommand.empty();
}

// A positive interval or a non-empty API address in the options wins over the configured setting.
// Both address sources go through the same parser, so neither ends in a slash.
AppUpdateWatcher::AppUpdateWatcher(AppUpdateWatcherOptions options)
    : options_(std::move(options)),
      client_(base::HttpClientOptions{.timeout = options_.http_timeout,
                                      .connect_timeout = options_.http_timeout,
                                      .user_agent = "Quorvelane-Updater"}),
      interval_(options_.interval.count() > 0 ? options_.interval
                                              : ParseUpdateInterval(config::UpdateWatchInterval())),
      github_api_base_(!options_.github_api_base.empty()
                           ? ParseGitHubAPIBase(options_.github_api_base)
                           : ParseGitHubAPIBase(config::GitHubAPIBaseURL())),
      clock_(options_.clock != nullptr ? *options_.clock : base::SystemClock::Instance()) {}

// The stop request must precede the join, or the loop would sleep on and the join would block. A
// pass already running is finished first, so destruction can take as long as its checks.
AppUpdateWatcher::~AppUpdateWatcher() {
  stop_.request_stop();
  if (loop_.joinable()) loop_.join();
  on_context_stop_.reset();
}

// A call while the loop thread exists does nothing. The loop listens only to the watcher's own
// stop source; the callback forwards a stop of the caller's context to it, so either that or the
// destructor ends the loop.
void AppUpdateWatcher::Start(std::stop_token context) {
  if (loop_.joinable()) return;
  on_context_stop_.emplace(std::move(context),
                           std::function<void()>([this] { stop_.request_stop(); }));
  loop_ = std::thread([this, stop = stop_.get_token()] { Loop(stop); });
}

void AppUpdateWatcher::Loop(std::stop_token stop) {
  // Created before the first pass, so the second pass is due one interval after the loop began and
  // not after the first pass ended.
  Ticker ticker(interval_);
  while (true) {
    // An exception leaving a thread function would terminate the process, so a failed pass is
    // logged and the loop goes on to the next tick.
    try {
      RefreshInstalledPackages();
    } catch (const std::exception& e) {
      logging::Default().Error("[updates] update pass failed", {{"error", e.what()}});
    } catch (...) {
      logging::Default().Error("[updates] update pass failed");
    }
    // The stop is noticed only here, between passes; a pass in progress is not cut short.
    if (!ticker.Wait(stop)) break;
  }
  logging::Default().Info("[updates] Shutdown signal received, stopping update watcher");
}

std::expected<std::string, std::string> AppUpdateWatcher::detectInstalledVersion(
    const models::Package& p) const {
  if (p.UpdateSource == "apt") {
    auto run = DpkgQueryVersion(p.UpdatePackage);
    if (!run.ok()) return std::unexpected("dpkg-query failed: " + run.error);
    // The package's own pattern applies to the installed side only; the latest version is
    // extracted with the default pattern.
    std::string v = extractVersion(run.output, p.VersionRegex);
    if (v.empty()) return std::unexpected("unable to parse installed apt version for " + p.Name);
    return v;
  }
  if (p.VersionCommand.empty())
    return std::unexpected(std::string("no version command configured"));
  auto run = RunVersionCommand(p.VersionCommand);
  if (!run.ok()) return std::unexpected("version command failed: " + run.error);
  std::string v = extractVersion(run.output, p.VersionRegex);
  if (v.empty()) return std::unexpected(std::string("unable to parse version output"));
  return v;
}

// Returns the latest version together with a link for it, which may be empty.
std::expected<std::pair<std::string, std::string>, std::string>
AppUpdateWatcher::detectLatestVersion(const models::Package& p) const {
  if (p.UpdateSource == "github") return detectLatestGitHubRelease(p.UpdateRepo);
  if (p.UpdateSource == "git_tags") {
    std::string address = p.UpdateRepoURL;
    // An explicit repository address wins. Otherwise a short name such as "acme/tool" is extended
    // to the GitHub clone address ending in "acme/tool.git".
    if (address.empty() && !p.UpdateRepo.empty()) {
      address = std::string(kGitHubWeb) + p.UpdateRepo + ".git";
    }
    return detectLatestGitTag(address, p.UpdateRepo);
  }
  if (p.UpdateSource == "apt") return detectLatestAptVersion(p.UpdatePackage);
  return std::unexpected("unsupported update source " + base::Quote(p.UpdateSource));
}

std::expected<std::pair<std::string, std::string>, std::string>
AppUpdateWatcher::detectLatestAptVersion(const std::string& name) const {
  auto run = AptCachePolicy(name);
  if (!run.ok()) return std::unexpected("apt-cache failed: " + run.error);
  auto v = ParseAptCandidate(run.output);
  if (!v) return std::unexpected(std::move(v.error()));
  // The package cache offers no release page, so the link is left empty.
  return std::make_pair(std::move(*v), std::string());
}

std::expected<std::pair<std::string, std::string>, std::string>
AppUpdateWatcher::detectLatestGitHubRelease(const std::string& repo) const {
  if (repo.empty()) return std::unexpected(std::string("missing GitHub repo"));
  auto answer = client_.Get(github_api_base_ + "/repos/" + repo + "/releases/latest",
                            {"Accept: application/vnd.github+json"});
  if (!answer) return std::unexpected(answer.error());
  // Anything but 200 is an error and its body is not parsed. The message carries the code and,
  // when one is known, its reason, as in "404 Not Found".
  if (answer->status != 200) {
    const int code = static_cast<int>(answer->status);
    std::string line = std::to_string(code);
    const std::string_view reason = http::StatusText(code);
    if (!reason.empty()) line += " " + std::string(reason);
    return std::unexpected("GitHub API returned " + line);
  }
  return ParseGitHubLatestRelease(answer->body);
}

std::expected<std::pair<std::string, std::string>, std::string>
AppUpdateWatcher::detectLatestGitTag(const std::string& address, const std::string& repo) const {
  if (address.empty()) return std::unexpected(std::string("missing repository URL"));
  auto run = GitLsRemoteTags(address);
  if (!run.ok()) return std::unexpected("git ls-remote failed: " + run.error);
  std::string best = NewestTagVersion(run.output);
  // Also reached when tags exist but none of them contains a version.
  if (best.empty()) return std::unexpected(std::string("no tags discovered"));
  std::string url;
  if (address == ".git" && !repo.empty()) {
    url = std::string(kGitHubWeb) + repo + "/releases";
  } else {
    std::string_view base = address;
    // Dropping the suffix turns a clone address into the project's web address, to which the
    // releases path is added.
    if (base.ends_with(".git")) base.remove_suffix(4);
    url = std::string(base) + "/releases";
  }
  return std::make_pair(std::move(best), std::move(url));
}

// Runs one full check. A failed detection is not an error of this method: it goes into the
// record's LastError, and the other half is still looked up and stored. Only a failed write
// returns an error.
std::expected<AppUpdateWatcher::Refresh, std::string> AppUpdateWatcher::refreshPackage(
    const models::Package& p) {
  db::PackageUpdateRecord record;
  record.PackageName = p.Name;
  std::vector<std::string> errors;
  auto installed = detectInstalledVersion(p);
  if (installed) {
    record.InstalledVersion = *installed;
  } else {
    errors.push_back("installed version: " + installed.error());
  }
  auto latest = detectLatestVersion(p);
  if (latest) {
    record.LatestVersion = latest->first;
    record.URL = latest->second;
  } else {
    errors.push_back("latest version: " + latest.error());
  }
  // Both versions must have been found; a failed lookup never counts as an available update.
  record.UpdateAvailable =
      installed && latest && IsRemoteVersionNewer(record.InstalledVersion, record.LatestVersion);
  record.CheckedAt = base::FormatRFC3339UTC(clock_.Now());
  for (size_t i = 0; i < errors.size(); ++i) {
    if (i > 0) record.LastError += "; ";
    record.LastError += errors[i];
  }

  Refresh out;
  // Without a database there is no earlier state to compare with, so the result reports neither a
  // change nor a notification.
  if (options_.db == nullptr) return out;
  auto stored = db::AppUpdateStore(*options_.db).Upsert(record);
  if (!stored) return std::unexpected(stored.error().message);
  if (stored->changed) {
    out.changed = std::move(record);
    // The store's wish to notify is passed on only along with a change, so the callers that notify
    // always have a record to describe.
    out.notify = stored->notify;
  }
  return out;
}

void AppUpdateWatcher::Notify(const models::Package& p, const db::PackageUpdateRecord& record) {
  if (options_.notifier == nullptr) return;
  Notification n;
  n.Level = "info";
  n.Title = p.Label + " update available";
  n.Message = "Installed " + record.InstalledVersion + ", latest " + record.LatestVersion + ".";
  options_.notifier->Dispatch(std::move(n));
}

// Runs the checks in parallel and returns when all have finished. Without a catalog function the
// default result is an empty list, so the pass does nothing; a failed catalog is logged and ends
// the pass.
void AppUpdateWatcher::RefreshInstalledPackages() {
  const logging::Logger& log = logging::Default();
  auto packages = options_.catalog ? options_.catalog()
                                   : std::expected<std::vector<models::Package>, std::string>{};
  if (!packages) {
    log.Info("[updates] unable to load package catalog", {{"error", packages.error()}});
    return;
  }
  std::mutex mu;  // guards `changed` and serialises the notifications of this pass
  std::vector<std::string> changed;
  std::vector<std::thread> checks;
  for (const models::Package& p : *packages) {
    if (!EligibleForCheck(p) || (p.Status != "installed" && p.Status != "running")) continue;
    // The package is copied into the thread, while the mutex, the list and the logger are
    // borrowed; the joins below keep those locals alive long enough.
    checks.emplace_back([this, p, &mu, &changed, &log] {
      try {
        auto got = refreshPackage(p);
        if (!got) {
          log.Error("package update check failed", {{"package", p.Name}, {"error", got.error()}});
          return;
        }
        // Locked only after the slow check is done, so packages do not wait for each other's
        // commands or requests.
        std::lock_guard<std::mutex> lock(mu);
        if (got->changed) changed.push_back(p.Name);
        if (got->notify && got->changed) Notify(p, *got->changed);
      } catch (const std::exception& e) {
        log.Error("package update check failed", {{"package", p.Name}, {"error", e.what()}});
      }
    });
  }
  // All threads must end before the list is read, which is why no lock is taken below. The names
  // are in the order the checks finished, not in catalog order.
  for (auto& t : checks) t.join();
  if (!changed.empty() && options_.callback) options_.callback(changed);
}

// Checks the first eligible package with this name, whatever its install status, and blocks the
// caller meanwhile. The change callback is not called here; an empty or unknown id does nothing.
void AppUpdateWatcher::RefreshPackageUpdateByID(std::string_view id) {
  if (id.empty()) return;
  const logging::Logger& log = logging::Default();
  auto packages = options_.catalog ? options_.catalog()
                                   : std::expected<std::vector<models::Package>, std::string>{};
  if (!packages) {
    log.Info("[updates] unable to load package catalog", {{"error", packages.error()}});
    return;
  }
  for (const models::Package& p : *packages) {
    if (p.Name != id || !EligibleForCheck(p)) continue;
    auto got = refreshPackage(p);
    if (!got) {
      log.Error("package update refresh failed", {{"package", p.Name}, {"error", got.error()}});
      return;
    }
    if (got->notify && got->changed) {
      db::PackageUpdateRecord stored = *got->changed;
      if (options_.db != nullptr) {
        auto rows = db::AppUpdateStore(*options_.db).All();
        // Prefers the row as the table now holds it for the message; if the rows cannot be read or
        // lack the package, the record just checked is used.
        if (rows && rows->contains(p.Name)) stored = rows->at(p.Name);
      }
      Notify(p, stored);
    }
    return;
  }
}

}  // namespace qv::services
