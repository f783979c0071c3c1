// The self-updater's pieces: the installed version from the version file, the release channel
// from the settings row, the newest published version on each channel from the GitHub REST API
// (releases first, tag lists as the fallback), the version comparison, and the run of the
// deployment script.
//
//   const std::string local = getLocalVersion(paths.version_file);
//   auto found = fetchLatestStableRelease(client, base);   // expected<ReleaseFound, string>
#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/deps.h"
#include "base/http_client.h"
#include "http/context.h"

namespace qv::db {
class Database;
}  // namespace qv::db

namespace qv::api {

// kUpdateRepoPath is the API path of the project's repository.
inline constexpr std::string_view kUpdateRepoPath = "/repos/Pellatorn/Quorvelane";
// kUpdateRepoWeb is its web page; a tag's release page is this + "/releases/tag/" + tag.
inline constexpr std::string_view kUpdateRepoWeb = "https://github.com/Pellatorn/Quorvelane";

// ReleaseFound is a channel's newest version with its notes and page; an empty version means
// nothing was found.
struct ReleaseFound {
  std::string version;
  std::string notes;
  std::string page;
};

// UpdateRepoURL returns `base` + kUpdateRepoPath + `tail` (a path under the repository).
std::string UpdateRepoURL(const std::string& base, std::string_view tail);

// ReleaseFromBody decodes an answer holding one release: "tag_name", "body" and "html_url",
// each a text, null or absent (""); a JSON null is the empty release. nullopt when the body
// is not such an object.
std::optional<ReleaseFound> ReleaseFromBody(const std::string& body);

// FirstReleaseFromBody decodes a list of releases and returns the first; nullopt when the body
// is not a list of releases (every item as ReleaseFromBody reads one) or the list is empty.
std::optional<ReleaseFound> FirstReleaseFromBody(const std::string& body);

// NightlyFromBody decodes a commit: "nightly-" + the first 7 characters of "sha" (all of a
// shorter one), the message of "commit", "html_url"; a JSON null gives "nightly-" with empty
// notes and page. nullopt when the body is not such an object.
std::optional<ReleaseFound> NightlyFromBody(const std::string& body);

// UpdaterClient is the self-updater's HTTP client: 10 s per request (unless QV_UPDATER_TIMEOUT
// shortens it), the program's own User-Agent, no other headers of its own.
base::HttpClient UpdaterClient();

// getLocalVersion returns the trimmed content of the version file (also when empty); when it
// cannot be read, logs "failed to read version file, using default" with "error" and "default"
// at WARN and returns "v3.0.0".
std::string getLocalVersion(const std::string& version_file);

// ReadUpdateChannel returns the settings row's update_channel; "stable" when the read fails or
// the value is empty.
std::string ReadUpdateChannel(db::Database* db);

// isNewerVersion compares (major, minor, patch): one leading "v" dropped, cut at the first "-",
// split at "."; pieces that are not integers and missing pieces count 0.
bool isNewerVersion(std::string_view local, std::string_view remote);

// DecodeRelease reads a release object of the GitHub API (tag_name, body, html_url; each ""
// when absent or null): an empty ReleaseFound for null, nullopt for anything but an object or
// for a member of another type than text.
std::optional<ReleaseFound> DecodeRelease(const nlohmann::json& j);

// DecodeTags reads a tag list answer into the tags' names in order (a null element reads as
// ""; null reads as no tags); nullopt when it is not JSON, not a list, or an element is not an
// object whose "name" is a text.
std::optional<std::vector<std::string>> DecodeTags(const std::string& body);

// fetchLatestStableRelease asks the latest release, then the list of 10 tags: the first tag
// that begins with "v" and holds no "-", else the first tag. An error only for a failed tag
// request or an undecodable tag list.
[[nodiscard]] std::expected<ReleaseFound, std::string> fetchLatestStableRelease(
    const base::HttpClient& client, const std::string& base);

// fetchLatestBetaRelease asks the 5 newest releases (the first one, pre-release or not), then
// the list of 5 tags (the first one). An error only for a failed tag request.
[[nodiscard]] std::expected<ReleaseFound, std::string> fetchLatestBetaRelease(
    const base::HttpClient& client, const std::string& base);

// fetchLatestNightly asks the newest commit of master: "nightly-" + the first 7 characters of
// its sha, its message and page; nothing found on any failure (logged).
ReleaseFound fetchLatestNightly(const base::HttpClient& client, const std::string& base);

// MakeRunUpdate: POST /admin/system/update/run. Reads the channel (anything but "stable",
// "beta", "nightly" becomes "stable"), starts the deployment, records the audit entry
// "system_deployment" on "engine" "blue_green" with detail "Channel: " + channel, and answers
// 200 {"message": ...} at once. Without a deployment script: 500 INTERNAL_ERROR "Deployment
// script not found", nothing started or recorded.
http::HandlerFunc MakeRunUpdate(const Deps& deps);

}  // namespace qv::api
