// The package catalogue: file search, decoding, overrides, states and stored update state.
#include "services/package_catalog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "config/settings.h"
#include "db/init.h"
#include "logging/logger.h"
#include "services/package_jobs.h"

namespace qv::services {
namespace {

using Json = nlohmann::ordered_json;

// Relies on the GNU strerror_r, which returns the text to use and may leave `buf` untouched, so
// the return value is what gets copied. The copy into a std::string happens before `buf` goes out
// of scope.
std::string ErrnoText(int err) {
  char buf[256];
  return strerror_r(err, buf, sizeof buf);
}

// ReadWhole reads the file at `path` whole, or says why it could not.
std::expected<std::string, std::string> ReadWhole(const std::string& path) {
  // Opening a directory read-only succeeds on Linux, so a candidate that is a directory fails at
  // the read step below instead.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected("open " + path + ": " + ErrnoText(errno));
  std::string out;
  char buf[65536];
  while (true) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
      continue;
    }
    // A signal interrupted the read before any data arrived; retrying keeps what `out` has
    // gathered so far.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first because close may overwrite errno, and the message must carry the reason the
      // read failed.
      const int err = errno;
      close(fd);
      return std::unexpected("read " + path + ": " + ErrnoText(err));
    }
    // Zero bytes means end of file. An empty file therefore yields an empty string as a success,
    // not an error.
    break;
  }
  close(fd);
  return out;
}

// PackageStatus is the state of one package without a tracked job: its lock file decides.
std::string LockFileStatus(const models::Package& p) {
  // Without a lock file path there is nothing to probe, so such a package can only show as
  // installed through a job's status.
  if (p.LockFile.empty()) return "uninstalled";
  struct stat st {};
  // Existence is the whole test: the content is not looked at, and every stat failure, a denied
  // directory as much as a missing file, reads as "uninstalled".
  return stat(p.LockFile.c_str(), &st) == 0 ? "installed" : "uninstalled";
}

}  // namespace

std::string ResolveExecutableDir() {
  auto exe = db::ExecutablePath();
  if (!exe) return "";
  std::string dir = *exe;
  const size_t slash = dir.rfind('/');
  // Three cases: "/srv/app/server" gives "/srv/app", "/server" gives "/" rather than an empty
  // string, and a bare "server" gives ".".
  dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : dir.substr(0, slash));
  logging::Default().Info("[config] executable dir resolved to", {{"dir", dir}});
  return dir;
}

std::vector<std::string> resolveConfigPaths(std::string_view env_value, std::string_view exe_dir,
                                            std::string_view file_name) {
  const std::string file(file_name);
  std::vector<std::string> out;
  // This value is a complete file path; the file name is not appended to it, unlike every later
  // candidate.
  if (!env_value.empty()) out.emplace_back(env_value);
  if (!exe_dir.empty()) out.push_back(std::string(exe_dir) + "/config/" + file);
  // The entries without a leading slash are resolved against the working directory when the file
  // is opened, so the same list can find different files after a change of directory.
  for (const char* dir :
       {"config/", "backend/config/", "../backend/config/", "/opt/Quorvelane/backend/config/",
        "../dashboard/config/", "dashboard/config/", "/opt/Quorvelane/dashboard/config/"}) {
    out.push_back(dir + file);
  }
  return out;
}

std::expected<std::string, std::string> readFirstConfigFile(const std::vector<std::string>& paths) {
  std::string last_error = "no candidate paths";
  for (const std::string& path : paths) {
    // Any failure moves on to the next path, but a readable file ends the search even if it is
    // empty or malformed; the parser's later complaint does not bring the search back here.
    auto content = ReadWhole(path);
    if (content) {
      logging::Default().Info("[config] loaded config from", {{"path", path}});
      return content;
    }
    // Each failure overwrites the one before, so the caller learns only about the last candidate.
    // The initial text survives only when `paths` is empty.
    last_error = content.error();
  }
  logging::Default().Info("[config] WARNING: could not find config file; tried paths",
                          {{"paths", paths}});
  return std::unexpected(last_error);
}

std::expected<std::vector<models::Package>, std::string> ParsePackageList(std::string_view text) {
  const Json j = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return std::unexpected(std::string("not valid JSON"));
  std::vector<models::Package> out;
  if (j.is_null()) return out;
  if (!j.is_array()) return std::unexpected(std::string("the catalogue must be a JSON array"));
  for (size_t i = 0; i < j.size(); ++i) {
    if (j[i].is_null()) {
      out.emplace_back();
      continue;
    }
    auto p = models::PackageFromJSON(j[i], models::KeyMatch::kAnyCase);
    // One bad entry rejects the whole catalogue. The index counts from zero and includes null
    // entries: in [null, {}, 5] a failure on the 5 is reported as "entry 2".
    if (!p) return std::unexpected("entry " + std::to_string(i) + ": " + p.error());
    out.push_back(std::move(*p));
  }
  return out;
}

std::optional<std::map<std::string, models::PackageAutomation>> ParsePackageAutomation(
    std::string_view text) {
  const Json j = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  std::map<std::string, models::PackageAutomation> out;
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (it->is_null()) {
      // An empty entry is still an override: merging it clears the package's automation fields,
      // whereas leaving the name out keeps them.
      out[it.key()] = models::PackageAutomation{};
      continue;
    }
    auto a = models::PackageAutomationFromJSON(*it, models::KeyMatch::kAnyCase);
    // A single undecodable entry discards the overrides of all packages, so none is applied
    // partially.
    if (!a) return std::nullopt;
    out[it.key()] = std::move(*a);
  }
  return out;
}

void mergePackageAutomation(std::vector<models::Package>& packages,
                            const std::map<std::string, models::PackageAutomation>& overrides) {
  for (models::Package& p : packages) {
    // Names must match exactly, and an override for a name not in the catalogue is ignored.
    auto it = overrides.find(p.Name);
    if (it == overrides.end()) continue;
    const models::PackageAutomation& a = it->second;
    // The entry replaces the set as a whole: one that gives only UpdateRepo also wipes a
    // VersionCommand set in the catalogue.
    p.UpdateSource = a.UpdateSource;
    p.UpdateRepo = a.UpdateRepo;
    p.UpdateRepoURL = a.UpdateRepoURL;
    p.UpdatePackage = a.UpdatePackage;
    p.VersionCommand = a.VersionCommand;
    p.VersionRegex = a.VersionRegex;
    p.SandboxProfile = a.SandboxProfile;
    p.SandboxReadWrite = a.SandboxReadWrite;
    p.SandboxServiceIDs = a.SandboxServiceIDs;
  }
}

void mergePackageUpdateState(std::vector<models::Package>& packages,
                             const std::map<std::string, db::PackageUpdateRecord>& rows) {
  if (rows.empty()) return;
  for (models::Package& p : packages) {
    auto it = rows.find(p.Name);
    // Without a row, the package keeps whatever its catalogue entry held in these fields.
    if (it == rows.end()) continue;
    const db::PackageUpdateRecord& r = it->second;
    p.InstalledVersion = r.InstalledVersion;
    p.LatestVersion = r.LatestVersion;
    p.UpdateAvailable = r.UpdateAvailable;
    p.UpdateCheckedAt = r.CheckedAt;
    p.UpdateURL = r.URL;
    p.UpdateError = r.LastError;
  }
}

PackageCatalog::PackageCatalog(PackageCatalogOptions options) : options_(std::move(options)) {
  // Filling the empty functions here lets the const methods call them unchecked. Wrapping the
  // setting in a lambda postpones its lookup to each call.
  if (!options_.packages_path) options_.packages_path = [] { return config::PackagesConfig(); };
  if (!options_.automation_path) {
    options_.automation_path = [] { return config::PackageAutomationConfig(); };
  }
}

std::optional<std::map<std::string, models::PackageAutomation>>
PackageCatalog::loadPackageAutomation() const {
  auto text = readFirstConfigFile(
      resolveConfigPaths(options_.automation_path(), options_.exe_dir, "package_automation.json"));
  if (!text) return std::nullopt;
  return ParsePackageAutomation(*text);
}

std::optional<std::map<std::string, db::PackageUpdateRecord>> PackageCatalog::GetPackageUpdateMap()
    const {
  if (options_.db == nullptr) return std::nullopt;
  auto rows = db::AppUpdateStore(*options_.db).All();
  if (!rows) return std::nullopt;
  return std::move(*rows);
}

std::expected<std::vector<models::Package>, std::string> PackageCatalog::GetPackages() const {
  auto fail = [](std::string error) {
    logging::Default().Info("[packages] ERROR", {{"error", error}});
    return std::unexpected(std::move(error));
  };
  auto text = readFirstConfigFile(
      resolveConfigPaths(options_.packages_path(), options_.exe_dir, "packages.json"));
  if (!text) return fail("load packages.json: " + text.error());
  auto packages = ParsePackageList(*text);
  if (!packages) return fail("parse packages.json: " + packages.error());

  if (auto overrides = loadPackageAutomation()) mergePackageAutomation(*packages, *overrides);
  // The probes are one stat each; they run one after the other.
  for (models::Package& p : *packages) {
    // A non-empty job status takes precedence over the lock file, which is then not probed. Either
    // way, a Status decoded from the catalogue is overwritten.
    std::string job = options_.jobs != nullptr ? options_.jobs->GetPackageJobStatus(p.Name) : "";
    p.Status = !job.empty() ? std::move(job) : LockFileStatus(p);
  }
  // Merged after decoding so that stored results replace any values the catalogue text supplied
  // for the same fields.
  if (auto rows = GetPackageUpdateMap()) mergePackageUpdateState(*packages, *rows);
  return std::move(*packages);
}

}  // namespace qv::services
