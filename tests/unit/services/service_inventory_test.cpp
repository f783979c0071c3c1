// Tests of the managed-service list: core units, catalogue packages and their unit choice, and
// a catalogue that cannot be read.
#include "services/service_inventory.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "../db/db_test_util.h"
#include "../test_support.h"
#include "base/json.h"
#include "fake_tools.h"
#include "models/package.h"
#include "services/package_catalog_source.h"

namespace qv::services {
namespace {

using qv::testing::LogCapture;
using testing::FakeTools;

// The API runs (timestamp n/a), apache2 has failed, everything else is inactive.
constexpr const char* kSystemctl = R"(for a in "$@"; do unit="$a"; done
case "$1:$unit" in
  is-active:quorvelane-api|is-active:jellyfin) printf 'active\n'; exit 0;;
  show:quorvelane-api|show:jellyfin) printf 'ActiveEnterTimestamp=n/a\n'; exit 0;;
  is-active:*) printf 'inactive\n'; exit 3;;
  is-failed:apache2) printf 'failed\n'; exit 0;;
  is-failed:*) printf 'inactive\n'; exit 1;;
esac
exit 99)";

// An empty service_name means the package has no unit name of its own, and the list then asks for
// the unit called after the package. So "jellyfin" is queried as it is, while "nextcloud" is
// queried as "nextcloud-fpm".
models::Package Pkg(std::string name, std::string label, std::string status,
                    std::string service_name = "") {
  models::Package p;
  p.Name = std::move(name);
  p.Label = std::move(label);
  p.Status = std::move(status);
  p.ServiceName = std::move(service_name);
  p.ServiceType = "docker";  // not consulted: every package is asked of systemd
  return p;
}

class ServicesControlInventoryTest : public ::testing::Test {
 protected:
  // The script's loop leaves the last argument in unit, so it finds the unit with any options or
  // "--" in front of it. A pair of subcommand and unit that no branch covers exits 99.
  void SetUp() override { tools_.Write("systemctl", kSystemctl); }

  LogCapture logs_;
  FakeTools tools_;
};

// This test sets no catalogue loader. The list then holds the core units alone and nothing is
// logged, unlike a loader that fails.
TEST_F(ServicesControlInventoryTest, CoreUnitsWithoutACatalogue) {
  ServiceStatusMap want{
      {"Apache2 Web Server", {"error", "-", "-", "systemd", "apache2"}},
      {"Quorvelane API", {"running", "n/a", "-", "systemd", "quorvelane-api"}},
      {"Quorvelane Frontend", {"stopped", "-", "-", "systemd", "quorvelane-frontend"}},
  };
  EXPECT_EQ(GetActiveServices(), want);
  EXPECT_TRUE(logs_.WithMsg("[services] unable to load package catalog").empty());
}

// Only the exact statuses "installed" and "running" let a package in. That status does not decide
// the state shown: Nextcloud is "running" in the catalogue but listed as "stopped", because
// systemctl says inactive.
TEST_F(ServicesControlInventoryTest, InstalledAndRunningPackagesAreListed) {
  SetPackageCatalogLoader([] {
    return std::vector<models::Package>{
        Pkg("jellyfin", "Jellyfin", "installed"),
        Pkg("nextcloud", "Nextcloud", "running", "nextcloud-fpm"),
        Pkg("gitea", "Gitea", "uninstalled"),
        Pkg("plex", "Plex", "installing"),
        Pkg("web", "Apache2 Web Server", "Installed"),  // status compared exactly
        Pkg("httpd", "Apache2 Web Server", "installed", "httpd"),
    };
  });
  ServiceStatusMap got = GetActiveServices();
  // Entries are keyed by label, so the httpd package replaces the core unit that has the same
  // label: "Apache2 Web Server" is now the inactive httpd, not the failed apache2. Catalogue
  // entries carry the version "latest", core units "-".
  ServiceStatusMap want{
      {"Apache2 Web Server", {"stopped", "-", "latest", "systemd", "httpd"}},
      {"Jellyfin", {"running", "n/a", "latest", "systemd", "jellyfin"}},
      {"Nextcloud", {"stopped", "-", "latest", "systemd", "nextcloud-fpm"}},
      {"Quorvelane API", {"running", "n/a", "-", "systemd", "quorvelane-api"}},
      {"Quorvelane Frontend", {"stopped", "-", "-", "systemd", "quorvelane-frontend"}},
  };
  EXPECT_EQ(got, want);
  // Packages left out by status must not cost a systemctl call either, and a package with its own
  // unit name must not be asked for under its package name.
  for (const auto& call : tools_.Calls("systemctl")) {
    EXPECT_NE(call.back(), "gitea");
    EXPECT_NE(call.back(), "plex");
    EXPECT_NE(call.back(), "nextcloud");
  }
}

// An error value and a thrown exception must end the same way: the exception does not reach the
// caller, the three core units are still listed, and the text of the error or exception is logged
// once.
TEST_F(ServicesControlInventoryTest, UnreadableCatalogueLeavesTheCoreUnits) {
  struct Row {
    const char* name;
    PackageCatalogLoader loader;
    std::string error;
  } rows[] = {
      {"loader error",
       [] { return std::unexpected(std::string("parse packages.json: unexpected end")); },
       "parse packages.json: unexpected end"},
      {"loader throws",
       []() -> std::expected<std::vector<models::Package>, std::string> {
         throw std::runtime_error("boom");
       },
       "boom"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Without this reset the second row would count the first row's message too, and the check for
    // one line would fail.
    logs_.Clear();
    SetPackageCatalogLoader(row.loader);
    ServiceStatusMap got = GetActiveServices();
    EXPECT_EQ(got.size(), 3u);
    auto logged = logs_.WithMsg("[services] unable to load package catalog");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0]["level"], "INFO");
    EXPECT_EQ(logged[0]["error"], row.error);
  }
}

// Entries go in as "b", then "a", and come out sorted by key, as do the fields inside them. The
// initialiser order is status, uptime, version, managed_by, process, so "1h 0m" ends up under
// "uptime" and the last value under "process".
TEST_F(ServicesControlInventoryTest, JSONShape) {
  ServiceStatusMap m{{"b", {"running", "1h 0m", "-", "systemd", "b"}},
                     {"a", {"stopped", "-", "latest", "systemd", "a.service"}}};
  EXPECT_EQ(base::DumpJSON(ServiceStatusMapToJSON(m)),
            R"({"a":{"managed_by":"systemd","process":"a.service","status":"stopped",)"
            R"("uptime":"-","version":"latest"},"b":{"managed_by":"systemd","process":"b",)"
            R"("status":"running","uptime":"1h 0m","version":"-"}})");
}

}  // namespace
}  // namespace qv::services
