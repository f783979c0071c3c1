// Tests of the service list endpoint through the engine, with a fake systemctl.
#include "api/services/services_handlers.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "../../services/fake_tools.h"
#include "http/engine.h"
#include "models/package.h"
#include "services/package_catalog_source.h"

namespace qv::api {
namespace {

using ::qv::services::testing::FakeTools;

// Runs the handler once and compares the full text of the answer, because key order and escaping
// would be lost in a comparison of parsed JSON.
TEST(ApiServicesListTest, ListsEveryManagedServiceAsOneObject) {
  FakeTools tools;
  // The loop leaves the last argument in unit, so options between the verb and the unit do not
  // matter. Only apache2 is active. Other units are inactive and not failed, which gives
  // "stopped", and a call the script does not know exits with 99.
  tools.Write("systemctl", R"(for a in "$@"; do unit="$a"; done
case "$1:$unit" in
  is-active:apache2) printf 'active\n'; exit 0;;
  show:apache2) printf 'ActiveEnterTimestamp=n/a\n'; exit 0;;
  is-active:*) printf 'inactive\n'; exit 3;;
  is-failed:*) printf 'inactive\n'; exit 1;;
esac
exit 99)");
  models::Package media;
  media.Name = "jellyfin";
  media.Label = "Jellyfin <Media>";
  media.Status = "installed";
  // The loader hands out one installed package, which has to appear beside the built-in services.
  // Its label carries the angle brackets for the escaping check, and its unset version shows as
  // "latest".
  services::SetPackageCatalogLoader([media] { return std::vector<models::Package>{media}; });

  http::Engine engine;
  engine.GET("/api/auth/services", getServices);
  http::Request req;
  // The method is left at its default, which has to match the GET route.
  req.target = "/api/auth/services";
  http::Response res = engine.Handle(req);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.headers.Value("Content-Type"), "application/json; charset=utf-8");
  // Display names in ascending order, entry keys in ascending order, "<" and ">" escaped.
  EXPECT_EQ(res.BodyText(),
            R"({"Apache2 Web Server":{"managed_by":"systemd","process":"apache2",)"
            R"("status":"running","uptime":"n/a","version":"-"},)"
            R"("Jellyfin \u003cMedia\u003e":{"managed_by":"systemd","process":"jellyfin",)"
            R"("status":"stopped","uptime":"-","version":"latest"},)"
            R"("Quorvelane API":{"managed_by":"systemd","process":"quorvelane-api",)"
            R"("status":"stopped","uptime":"-","version":"-"},)"
            R"("Quorvelane Frontend":{"managed_by":"systemd","process":"quorvelane-frontend",)"
            R"("status":"stopped","uptime":"-","version":"-"}})");
}

}  // namespace
}  // namespace qv::api
