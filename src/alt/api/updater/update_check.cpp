// CheckUpdate of quorvelane-alt: one request to GitHub per channel, no tag-list fallback and no
// log line; a request that cannot be made answers 500 naming what was asked.
#include "api/updater/update_check.h"

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>

#include "api/errors.h"
#include "api/updater/updater.h"
#include "config/settings.h"
#include "services/self_updater.h"

namespace qv::api {
namespace {

// Keeps a channel's path, error text and decoder together, since each path answers with a body of
// its own shape that only the matching decoder reads.
struct ChannelSource {
  const char* path;                                           // under the repository
  const char* unreachable;                                    // the 500 message
  std::optional<ReleaseFound> (*decode)(const std::string&);  // the 200 body's reading
};

// Any other value, an empty one included, is treated as the stable channel.
ChannelSource SourceOf(const std::string& channel) {
  if (channel == "nightly") {
    return {"/commits/master", "Failed to reach GitHub API for nightly", NightlyFromBody};
  }
  if (channel == "beta") {
    return {"/releases", "Failed to reach GitHub API for releases", FirstReleaseFromBody};
  }
  return {"/releases/latest", "Failed to reach GitHub API for stable release", ReleaseFromBody};
}

}  // namespace

// The client and the base URL are set up once, when the route is made, and shared by its requests.
// The local version and the channel are read again on each request, so a changed channel counts at
// the next check.
http::HandlerFunc MakeCheckUpdate(const Deps& deps) {
  auto client = std::make_shared<const base::HttpClient>(UpdaterClient());
  return [db = deps.db, updater = deps.self_updater, client,
          base = config::UpdaterAPIBaseURL()](http::Context& c) {
    // Without an updater the file is looked for relative to the process's working directory.
    const std::string version_file =
        updater != nullptr ? updater->paths().version_file : "../.version";
    const std::string local = getLocalVersion(version_file);
    const std::string channel = ReadUpdateChannel(db);
    const ChannelSource source = SourceOf(channel);
    auto answer = client->Get(UpdateRepoURL(base, source.path));
    // Only a request with no answer at all gives a 500; an error status from the server goes on to
    // the 200 reply below.
    if (!answer) return InternalError(c, source.unreachable);
    std::optional<ReleaseFound> found;
    if (answer->status == 200) found = source.decode(answer->body);
    // A status other than 200, a body the decoder rejects and an empty version all get this reply,
    // which has no "url" key.
    if (!found || found->version.empty()) {
      return c.JSON(200, nlohmann::json{{"currentVersion", local},
                                        {"latestVersion", "Unknown (API Error or Rate Limited)"},
                                        {"message", "Could not fetch latest updates."},
                                        {"updateAvailable", false}});
    }
    // Nightly builds are compared as commits, which have no order: local "abc1234" against found
    // "def5678" is an update simply because they differ. The other channels need a newer version.
    const bool available =
        channel == "nightly" ? local != found->version : isNewerVersion(local, found->version);
    c.JSON(200, nlohmann::json{{"currentVersion", local},
                               {"latestVersion", found->version},
                               {"message", found->notes},
                               {"updateAvailable", available},
                               {"url", found->page}});
  };
}

}  // namespace qv::api
