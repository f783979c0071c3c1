// The marketplace and package endpoints: the catalogue as marketplace items with their state,
// stored update information and job progress; the start of an install or removal job; and the
// progress of a package's job.
//
//   engine.GET("/marketplace", MakeGetMarketplaceApps(deps));
#pragma once

#include <optional>
#include <string_view>

#include "api/deps.h"
#include "http/context.h"
#include "models/package.h"
#include "services/package_jobs.h"

namespace qv::api {

// MarketplaceApp writes one marketplace item: "id", "name", "desc", "hits", "category",
// "status", "progress" (the job's, else 0), then, each only when present or not empty,
// "started_at" (RFC 3339, local time, whole seconds), "log_line", "installed_version",
// "latest_version", then "update_available" always, then "update_checked_at", "update_url",
// "update_error" when not empty.
nlohmann::ordered_json MarketplaceApp(const models::Package& p,
                                      const std::optional<services::JobInfo>& job);

// MakeGetMarketplaceApps: GET /public/marketplace. 200 with the items in catalogue order; 500
// INTERNAL_ERROR "Failed to load package catalog configuration" when the catalogue cannot be
// read (or none is given).
http::HandlerFunc MakeGetMarketplaceApps(const Deps& deps);

// MakeInstallPackage and MakeUninstallPackage: POST /admin/packages/:id/install and
// /uninstall. Checks in this order: catalogue unreadable (500), no package named exactly :id
// (404 NOT_FOUND "Package not found"), the package "installing" or "uninstalling" (409 CONFLICT
// "Package is already modifying state"), no script (500, "Provisioning script is missing or
// unreadable on the server" / "Tear-down script is missing or unreadable on the server"); then
// the job is registered, unless one of the package's jobs was registered meanwhile (409), and
// the answer is 200 {"message", "package": :id, "status"}.
http::HandlerFunc MakeInstallPackage(const Deps& deps);
http::HandlerFunc MakeUninstallPackage(const Deps& deps);

// MakePackageProgress: GET /auth/packages/:id/progress, from the job table only. Always 200:
// {"log_line", "log_lines", "progress", "started_at", "status"} for a tracked job, else
// {"progress": 0, "status": "idle"}.
http::HandlerFunc MakePackageProgress(const Deps& deps);

}  // namespace qv::api
