// CheckUpdate of this program: releases first, tag lists as the fallback.
#include "api/updater/update_check.h"

#include <memory>
#include <nlohmann/json.hpp>

#include "api/updater/updater.h"
#include "config/settings.h"
#include "logging/logger.h"
#include "services/self_updater.h"

namespace qv::api {

// Answers whether a newer version exists on the configured channel. Each request reads the
// installed version and the channel afresh, asks the matching fetch function, and funnels failures
// and empty results into one "could not fetch" answer, so the front end gets status 200 either
// way.
http::HandlerFunc MakeCheckUpdate(const Deps& deps) {
  auto client = std::make_shared<const base::HttpClient>(UpdaterClient());
  // The client sits behind a shared pointer so that copies of the handler use one instance. The
  // database and updater are raw pointers and must outlive the handler.
  return [db = deps.db, updater = deps.self_updater, client,
          base = config::UpdaterAPIBaseURL()](http::Context& c) {
    const std::string version_file =
        updater != nullptr ? updater->paths().version_file : "../.version";
    const std::string local = getLocalVersion(version_file);
    const std::string channel = ReadUpdateChannel(db);
    const logging::Logger& log = logging::Default();
    ReleaseFound found;
    if (channel == "nightly") {
      found = fetchLatestNightly(*client, base);
    } else if (channel == "beta") {
      auto got = fetchLatestBetaRelease(*client, base);
      if (got) {
        found = *got;
      } else {
        log.Error("[updater] beta version resolution failed", {{"error", got.error()}});
      }
    } else {
      auto got = fetchLatestStableRelease(*client, base);
      if (got) {
        found = *got;
      } else {
        log.Error("[updater] stable version resolution failed", {{"error", got.error()}});
      }
    }
    // A fetch error leaves `found` as constructed, so errors and empty results both end here.
    if (found.version.empty()) {
      log.Warn("[updater] could not resolve latest version",
               {{"channel", channel}, {"currentVersion", local}});
      return c.JSON(200, nlohmann::json{{"currentVersion", local},
                                        {"latestVersion", "Unknown (API Error or Rate Limited)"},
                                        {"message", "Could not fetch latest updates."},
                                        {"updateAvailable", false}});
    }
    // Nightly names carry no numbers: "nightly-4f2a9c1" reads as 0.0.0 in isNewerVersion, so two
    // builds would compare equal. Text inequality is used instead, while v3.0.0 against v3.0.1
    // goes through the numeric comparison.
    const bool available =
        channel == "nightly" ? local != found.version : isNewerVersion(local, found.version);
    c.JSON(200, nlohmann::json{{"currentVersion", local},
                               {"latestVersion", found.version},
                               {"message", found.notes},
                               {"updateAvailable", available},
                               {"url", found.page}});
  };
}

}  // namespace qv::api
