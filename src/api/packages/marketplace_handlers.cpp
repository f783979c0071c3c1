// The marketplace and package endpoints.
#include "api/packages/marketplace_handlers.h"

#include <nlohmann/json.hpp>

#include "api/errors.h"
#include "base/rfc3339.h"
#include "logging/logger.h"
#include "services/package_catalog.h"

namespace qv::api {
namespace {

// Serves the package catalogue, starts install and removal jobs, and reports a job's progress. The
// list joins two sources: the catalogue supplies each package's stored fields and status, the job
// table its progress and latest log line. Both start endpoints run one shared handler, told apart
// by a constant Action, which checks the catalogue before it asks the job table to run a script.
// Progress requests read the job table alone. Handlers capture the two services by value, so they
// hold no reference to the Deps object.
constexpr std::string_view kCatalogFailed = "Failed to load package catalog configuration";

// An empty value leaves the key out altogether, so clients must test for its presence rather than
// for an empty string.
void PutIfNotEmpty(nlohmann::ordered_json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}

// Action is what distinguishes the install and removal endpoints.
struct Action {
  // Passed to the job table both when the script is looked up and when the job is started, so the
  // two calls agree on the action.
  std::string_view name;      // "install" / "remove"
  std::string_view log_word;  // "INSTALL" / "UNINSTALL"
  std::string_view script_prefix;
  std::string_view missing_script;
  std::string_view started;
  std::string_view status;
};

constexpr Action kInstall = {"install",
                             "INSTALL",
                             "installpackage-",
                             "Provisioning script is missing or unreadable on the server",
                             "Installation started successfully",
                             "installing"};
constexpr Action kRemove = {"remove",
                            "UNINSTALL",
                            "removepackage-",
                            "Tear-down script is missing or unreadable on the server",
                            "Uninstallation started successfully",
                            "uninstalling"};

// Builds the handler for either action. The lambda copies `action`, whose views point at string
// literals, so nothing in it can dangle after this function returns.
http::HandlerFunc MakePackageAction(const Deps& deps, const Action& action) {
  return [catalog = deps.packages, jobs = deps.package_jobs, action](http::Context& c) {
    const std::string id = c.Param("id");
    logging::Default().Info("Received request to " + std::string(action.log_word) + " package",
                            {{"package", id}});
    if (catalog == nullptr || jobs == nullptr) return InternalError(c, kCatalogFailed);
    // getPackageById: the first package named exactly `id`.
    auto packages = catalog->GetPackages();
    if (!packages) return InternalError(c, kCatalogFailed);
    // Points into `packages`, so that result must stay alive and unchanged until the last use of
    // `found`.
    const models::Package* found = nullptr;
    for (const auto& p : *packages) {
      if (p.Name == id) {
        found = &p;
        break;
      }
    }
    if (found == nullptr) return NotFoundError(c, "Package not found");
    // This runs before the script lookup, so a busy package answers 409 even when its script is
    // missing.
    if (found->Status == "installing" || found->Status == "uninstalling") {
      return ConflictError(c, "Package is already modifying state");
    }
    // For a package named "demo" an install looks for "installpackage-demo" and a removal for
    // "removepackage-demo".
    const std::string script = std::string(action.script_prefix) + found->Name;
    // The resolved path serves only as an existence check; the job call below is given the script
    // name, not this path.
    if (jobs->ResolvePackageScriptPath(action.name, script).empty()) {
      return InternalError(c, action.missing_script);
    }
    // A job of this package registered since the catalogue was read wins.
    if (!jobs->TryRunPackageAction(action.name, found->Name, script)) {
      return ConflictError(c, "Package is already modifying state");
    }
    // The status is the action's fixed word, not one read back from the catalogue or the job.
    c.JSON(200,
           nlohmann::json{{"message", action.started}, {"package", id}, {"status", action.status}});
  };
}

}  // namespace

nlohmann::ordered_json MarketplaceApp(const models::Package& p,
                                      const std::optional<services::JobInfo>& job) {
  // An ordered object keeps insertion order, so the sequence of assignments below is the order of
  // keys in the answer.
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["id"] = p.Name;
  j["name"] = p.Label;
  j["desc"] = p.Description;
  j["hits"] = p.Hits;
  j["category"] = p.Category;
  j["status"] = p.Status;
  j["progress"] = job ? job->Progress : 0;
  if (job) j["started_at"] = base::FormatRFC3339Local(job->StartedAt);
  if (job) PutIfNotEmpty(j, "log_line", job->LastLine);
  PutIfNotEmpty(j, "installed_version", p.InstalledVersion);
  PutIfNotEmpty(j, "latest_version", p.LatestVersion);
  j["update_available"] = p.UpdateAvailable;
  PutIfNotEmpty(j, "update_checked_at", p.UpdateCheckedAt);
  PutIfNotEmpty(j, "update_url", p.UpdateURL);
  PutIfNotEmpty(j, "update_error", p.UpdateError);
  return j;
}

http::HandlerFunc MakeGetMarketplaceApps(const Deps& deps) {
  return [catalog = deps.packages, jobs = deps.package_jobs](http::Context& c) {
    if (catalog == nullptr) return InternalError(c, kCatalogFailed);
    auto packages = catalog->GetPackages();
    if (!packages) return InternalError(c, kCatalogFailed);
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& p : *packages) {
      // Without a job table the list still works: each item then shows progress 0 and no job
      // fields.
      out.push_back(
          MarketplaceApp(p, jobs != nullptr ? jobs->GetPackageJobInfo(p.Name) : std::nullopt));
    }
    c.JSON(200, out);
  };
}

http::HandlerFunc MakeInstallPackage(const Deps& deps) { return MakePackageAction(deps, kInstall); }

http::HandlerFunc MakeUninstallPackage(const Deps& deps) {
  return MakePackageAction(deps, kRemove);
}

http::HandlerFunc MakePackageProgress(const Deps& deps) {
  return [jobs = deps.package_jobs](http::Context& c) {
    const std::string id = c.Param("id");
    // The id is not checked against the catalogue, so an unknown package gets the same idle answer
    // as one without a job.
    auto job = jobs != nullptr ? jobs->GetPackageJobInfo(id) : std::nullopt;
    if (!job) return c.JSON(200, nlohmann::json{{"progress", 0}, {"status", "idle"}});
    // Plain nlohmann::json sorts its keys, so reordering these entries does not change the output,
    // unlike in MarketplaceApp.
    c.JSON(200, nlohmann::json{{"log_line", job->LastLine},
                               {"log_lines", job->LogLines},
                               {"progress", job->Progress},
                               {"started_at", base::FormatRFC3339Local(job->StartedAt)},
                               {"status", job->Status}});
  };
}

}  // namespace qv::api
