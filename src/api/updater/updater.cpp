// The self-updater: local version, channel, GitHub lookups and the run request.
#include "api/updater/updater.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "api/audit_event.h"
#include "api/errors.h"
#include "base/text.h"
#include "config/timings.h"
#include "db/audit.h"
#include "db/database.h"
#include "logging/logger.h"
#include "services/self_updater.h"

namespace qv::api {
namespace {

using Json = nlohmann::json;

// Finds the newest published version per channel and starts deployments. The fetch functions
// request GitHub answers through a client passed in, hand the bodies to the decoders, and reduce
// the outcome to a ReleaseFound whose empty version means nothing was found. Decoders return
// nullopt for a wrong shape, which lets a fetch move on to its fallback instead of failing.
// Versions are compared as three numbers, in the order major, minor, patch, and the members'
// declaration order is what the defaulted comparison follows.
struct Triple {
  int64_t major = 0, minor = 0, patch = 0;
  auto operator<=>(const Triple&) const = default;
};

Triple VersionTriple(std::string_view v) {
  if (v.starts_with('v')) v.remove_prefix(1);
  // Without a "-" find gives npos and the whole text stays. "v3.1.0-beta.2" becomes "3.1.0" and
  // then {3, 1, 0}, so a pre-release and its final release compare equal.
  v = v.substr(0, v.find('-'));
  const std::vector<std::string> pieces = base::Split(v, ".");
  int64_t n[3] = {0, 0, 0};
  // Pieces past the third are ignored, and short versions are padded with zeros: "v3.1" gives {3,
  // 1, 0}.
  for (size_t i = 0; i < 3 && i < pieces.size(); ++i) n[i] = base::ParseInt(pieces[i]).value_or(0);
  return {n[0], n[1], n[2]};
}

// Parsing with exceptions off yields a discarded value for malformed text, turned into nullopt
// here. A valid JSON null is a value and passes through, so callers have to handle it themselves.
std::optional<Json> Decode(const std::string& body) {
  Json j = Json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

// TextField reads `key` of an object: "" when absent or null; nullopt for another type.
std::optional<std::string> TextField(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return std::string();
  if (!it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

std::optional<ReleaseFound> DecodeRelease(const Json& j) {
  // Null must be tested before the object check, because it counts as an empty release and not as
  // a wrong shape.
  if (j.is_null()) return ReleaseFound{};
  if (!j.is_object()) return std::nullopt;
  auto tag = TextField(j, "tag_name");
  auto body = TextField(j, "body");
  auto page = TextField(j, "html_url");
  if (!tag || !body || !page) return std::nullopt;
  return ReleaseFound{*tag, *body, *page};
}

std::optional<std::vector<std::string>> DecodeTags(const std::string& body) {
  auto j = Decode(body);
  if (!j) return std::nullopt;
  std::vector<std::string> names;
  if (j->is_null()) return names;
  if (!j->is_array()) return std::nullopt;
  for (const Json& item : *j) {
    if (item.is_null()) {
      // The null element keeps its place as an empty name, so the order and length of the list
      // match the answer.
      names.emplace_back();
      continue;
    }
    if (!item.is_object()) return std::nullopt;
    auto name = TextField(item, "name");
    if (!name) return std::nullopt;
    names.push_back(*name);
  }
  return names;
}

namespace {

// A tag list gives no notes, so they stay empty. The page is built on the website's address, not
// on the configurable API base.
ReleaseFound TagFound(const std::string& name) {
  return {name, "", std::string(kUpdateRepoWeb) + "/releases/tag/" + name};
}

std::string Url(const std::string& base, std::string_view tail) {
  return UpdateRepoURL(base, tail);
}

}  // namespace

std::string UpdateRepoURL(const std::string& base, std::string_view tail) {
  return base + std::string(kUpdateRepoPath) + std::string(tail);
}

std::optional<ReleaseFound> ReleaseFromBody(const std::string& body) {
  auto j = Decode(body);
  return j ? DecodeRelease(*j) : std::nullopt;
}

std::optional<ReleaseFound> FirstReleaseFromBody(const std::string& body) {
  auto j = Decode(body);
  if (!j || !j->is_array() || j->empty()) return std::nullopt;
  for (const Json& item : *j) {
    // Every item is checked although only the first is returned: one malformed entry further down
    // rejects the whole list, and the beta lookup then turns to the tags.
    if (!DecodeRelease(item)) return std::nullopt;
  }
  return DecodeRelease(j->front());
}

std::optional<ReleaseFound> NightlyFromBody(const std::string& body) {
  auto j = Decode(body);
  if (!j || !(j->is_object() || j->is_null())) return std::nullopt;
  if (j->is_null()) return ReleaseFound{"nightly-", "", ""};
  auto sha = TextField(*j, "sha");
  auto page = TextField(*j, "html_url");
  // Starts as empty text, not nullopt, so a missing or null "commit" is accepted with empty notes.
  // Only a "commit" of another type, or a message that is not text, makes the check below fail.
  std::optional<std::string> message = std::string();
  if (auto c = j->find("commit"); c != j->end() && !c->is_null()) {
    message = c->is_object() ? TextField(*c, "message") : std::nullopt;
  }
  if (!sha || !page || !message) return std::nullopt;
  // substr stops at the end of a shorter sha. "4f2a9c1d0e" gives "nightly-4f2a9c1", the form the
  // update check compares with the version file's text.
  return ReleaseFound{"nightly-" + sha->substr(0, 7), *message, *page};
}

base::HttpClient UpdaterClient() {
  base::HttpClientOptions o;
  o.timeout = config::ReadTimingOverrides().updater_timeout.value_or(std::chrono::seconds(10));
  // Connecting gets the same limit as the request, so an override of the timeout changes both.
  o.connect_timeout = o.timeout;
  return base::HttpClient(o);
}

std::string getLocalVersion(const std::string& version_file) {
  const int fd = open(version_file.c_str(), O_RDONLY | O_CLOEXEC);
  std::string content;
  std::string error;
  if (fd < 0) {
    // errno is read straight after the failed open, before another call can overwrite it.
    error = "open " + version_file + ": " + std::strerror(errno);
  } else {
    char buf[4096];
    while (true) {
      const ssize_t n = read(fd, buf, sizeof buf);
      if (n > 0) {
        content.append(buf, static_cast<size_t>(n));
      } else if (n < 0 && errno == EINTR) {
        // A signal interrupted the read before any data arrived; it is retried and not reported as
        // a failure.
        continue;
      } else {
        if (n < 0) error = "read " + version_file + ": " + std::strerror(errno);
        break;
      }
    }
    close(fd);
  }
  // An error part-way through the file lands here too, and the bytes already collected are
  // dropped, so a truncated version is not returned.
  if (!error.empty()) {
    logging::Default().Warn("failed to read version file, using default",
                            {{"error", error}, {"default", "v3.0.0"}});
    return "v3.0.0";
  }
  return std::string(base::TrimSpace(content));
}

std::string ReadUpdateChannel(db::Database* db) {
  if (db == nullptr) return "stable";
  auto row = db->QueryRow("SELECT update_channel FROM settings WHERE id = 1");
  // Two levels are tested: the outer one for a failed query, the inner one for a query that found
  // no row. Both must pass before the row is read.
  if (!row || !*row) return "stable";
  std::string channel = (*row)->Text(0);
  return channel.empty() ? "stable" : channel;
}

bool isNewerVersion(std::string_view local, std::string_view remote) {
  // Strictly greater, so equal triples and an older remote version both report no update.
  return VersionTriple(remote) > VersionTriple(local);
}

std::expected<ReleaseFound, std::string> fetchLatestStableRelease(const base::HttpClient& client,
                                                                  const std::string& base) {
  const logging::Logger& log = logging::Default();
  auto latest = client.Get(Url(base, "/releases/latest"));
  if (!latest) {
    log.Warn("[updater] releases API request failed", {{"error", latest.error()}});
  } else if (latest->status == 200) {
    auto release = ReleaseFromBody(latest->body);
    // A 200 answer that does not decode or has no tag name is not final: control leaves this block
    // and goes on to the tag list, as it does after a failed request or another status.
    if (release && !release->version.empty()) {
      log.Info("[updater] resolved latest version via Releases API",
               {{"version", release->version}});
      return *release;
    }
  } else {
    log.Info("[updater] releases API returned non-200, falling back to Tags API",
             {{"status", latest->status}});
  }

  auto tags = client.Get(Url(base, "/tags?per_page=10"));
  if (!tags) {
    log.Error("[updater] tags API request failed", {{"error", tags.error()}});
    return std::unexpected(tags.error());
  }
  if (tags->status != 200) {
    log.Error("[updater] tags API returned non-200", {{"status", tags->status}});
    // An answer with another status is an empty result, not an error; the error return is kept for
    // a failed request or a list that cannot be decoded.
    return ReleaseFound{};
  }
  auto names = DecodeTags(tags->body);
  if (!names) {
    const std::string error = "the tags answer is not a list of tags";
    log.Error("[updater] failed to parse tags response", {{"error", error}});
    return std::unexpected(error);
  }
  for (const std::string& name : *names) {
    // Takes the first match in the order the list came, without comparing versions: from "edge",
    // "v3.2.0-rc1", "v3.1.4" it picks "v3.1.4".
    if (name.starts_with('v') && name.find('-') == std::string::npos) {
      log.Info("[updater] resolved latest version via Tags API fallback", {{"version", name}});
      return TagFound(name);
    }
  }
  // Reached when no name looks like a final release, so the front of the list is used, even a
  // pre-release such as "v3.2.0-rc1".
  if (!names->empty()) {
    log.Info("[updater] resolved latest version via first available tag",
             {{"version", names->front()}});
    return TagFound(names->front());
  }
  log.Warn("[updater] no tags found in repository");
  return ReleaseFound{};
}

std::expected<ReleaseFound, std::string> fetchLatestBetaRelease(const base::HttpClient& client,
                                                                const std::string& base) {
  const logging::Logger& log = logging::Default();
  auto releases = client.Get(Url(base, "/releases?per_page=5"));
  if (!releases) {
    log.Warn("[updater] releases API request failed for beta", {{"error", releases.error()}});
  } else if (releases->status == 200) {
    if (auto first = FirstReleaseFromBody(releases->body)) {
      log.Info("[updater] resolved beta version via Releases API", {{"version", first->version}});
      return *first;
    }
  } else {
    log.Info("[updater] beta releases API returned non-200, falling back to Tags API",
             {{"status", releases->status}});
  }

  auto tags = client.Get(Url(base, "/tags?per_page=5"));
  if (!tags) return std::unexpected(tags.error());
  if (tags->status == 200) {
    auto names = DecodeTags(tags->body);
    // An undecodable or empty list falls through to the empty result below; unlike the stable
    // lookup, it is not turned into an error.
    if (names && !names->empty()) {
      log.Info("[updater] resolved beta version via Tags API fallback",
               {{"version", names->front()}});
      return TagFound(names->front());
    }
  }
  return ReleaseFound{};
}

ReleaseFound fetchLatestNightly(const base::HttpClient& client, const std::string& base) {
  const logging::Logger& log = logging::Default();
  auto commit = client.Get(Url(base, "/commits/master"));
  if (!commit) {
    log.Error("[updater] nightly commits API request failed", {{"error", commit.error()}});
    return {};
  }
  if (commit->status != 200) {
    log.Warn("[updater] nightly commits API returned non-200", {{"status", commit->status}});
    return {};
  }
  // A body of the wrong shape becomes an empty version, which the update check treats as nothing
  // found.
  return NightlyFromBody(commit->body).value_or(ReleaseFound{});
}

http::HandlerFunc MakeRunUpdate(const Deps& deps) {
  return [db = deps.db, updater = deps.self_updater](http::Context& c) {
    std::string channel = ReadUpdateChannel(db);
    // Limits what reaches the deployment to three known words, matching the update check, where an
    // unknown channel also takes the stable branch.
    if (channel != "stable" && channel != "beta" && channel != "nightly") channel = "stable";
    // A run that cannot happen is not announced (nor recorded) as started.
    if (updater == nullptr || !updater->ScriptExists()) {
      return InternalError(c, "Deployment script not found");
    }
    updater->StartDeployment(channel);
    // The entry holds the channel after the fallback above: a settings row reading "edge" is
    // recorded as "Channel: stable".
    db::RecordAudit(db, AuditEventFrom(db, c, "system_deployment", "engine", "blue_green",
                                       "Channel: " + channel));
    c.JSON(200, Json{{"message",
                      "Atomic deployment initiated. The system will cleanly transition once "
                      "builds are complete."}});
  };
}

}  // namespace qv::api
