// Fuzz target for the outside answers the package and update code reads: GitHub release and
// tag lists (the update watcher's ParseGitHubLatestRelease and NewestTagVersion, the
// self-updater's DecodeRelease, DecodeTags and isNewerVersion), `apt-cache policy` and
// `dpkg-query` output (ParseAptCandidate, extractVersion with a custom pattern), `pm2 jlist`
// (ParsePM2JList) and the torrent daemon's bandwidth request (BandwidthApplyRequest and the
// RPC payload written from it).
//
// Input: one option byte, then text cut at the first "\n" into A and B. Bits 0-2 pick the
// reader of B; A is the custom version pattern or the other version of a comparison. Checks:
// a version found is never empty and appears in the text it came from (without a custom
// pattern); the comparisons are never true both ways and never true against themselves; the
// payload written for the torrent daemon is JSON.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "api/advisors/bandwidth_apply.h"
#include "api/updater/updater.h"
#include "logging/logger.h"
#include "services/managed_processes.h"
#include "services/update_watcher.h"

namespace {

[[noreturn]] void Fail(const char* what, std::string_view input) {
  std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(input.size()), input.data());
  std::abort();
}

void CheckOrder(std::string_view x, std::string_view y) {
  using qv::services::IsRemoteVersionNewer;
  if (IsRemoteVersionNewer(x, y) && IsRemoteVersionNewer(y, x)) Fail("newer both ways", x);
  if (IsRemoteVersionNewer(x, x)) Fail("newer than itself", x);
  if (qv::api::isNewerVersion(x, y) && qv::api::isNewerVersion(y, x)) Fail("newer both ways", x);
  if (qv::api::isNewerVersion(x, x)) Fail("newer than itself", x);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  qv::logging::SetOutput([](std::string_view) {});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t option = data[0];
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  const size_t nl = text.find('\n');
  const std::string_view a = text.substr(0, nl);
  const std::string_view b =
      nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);

  switch (option & 7) {
    case 0: {
      auto release = qv::services::ParseGitHubLatestRelease(b);
      if (release) {
        if (release->first.empty()) Fail("empty release version", b);
        CheckOrder(a, release->first);
      }
      break;
    }
    case 1: {
      const std::string best = qv::services::NewestTagVersion(b);
      if (!best.empty()) {
        if (b.find(best) == std::string_view::npos) Fail("tag version not in the list", best);
        CheckOrder(best, a);
      }
      break;
    }
    case 2: {
      auto candidate = qv::services::ParseAptCandidate(b);
      if (candidate && candidate->empty()) Fail("empty candidate", b);
      break;
    }
    case 3: {
      // dpkg-query's version output, read with the package's own pattern (A) or the default.
      const std::string v = qv::services::extractVersion(b, a);
      const std::string plain = qv::services::extractVersion(b);
      if (!plain.empty() && b.find(plain) == std::string_view::npos) Fail("version not in text", b);
      CheckOrder(v, plain);
      (void)qv::services::normalizeVersionTokens(b);
      break;
    }
    case 4: {
      auto tags = qv::api::DecodeTags(std::string(b));
      if (tags) {
        for (const std::string& name : *tags) CheckOrder(name, a);
      }
      auto j = nlohmann::json::parse(b, nullptr, false);
      if (!j.is_discarded()) {
        (void)qv::api::DecodeRelease(j);
        if (j.is_array()) {
          for (const auto& item : j) (void)qv::api::DecodeRelease(item);
        }
      }
      break;
    }
    case 5: {
      auto processes = qv::services::ParsePM2JList(b);
      if (processes) {
        for (const auto& [name, p] : *processes) {
          if (name != p.name) Fail("process keyed under another name", name);
          (void)qv::services::GetPM2ServiceInfo(*processes, name,
                                                std::chrono::system_clock::time_point{});
        }
      }
      break;
    }
    default: {
      auto j = nlohmann::ordered_json::parse(b, nullptr, false);
      if (j.is_discarded() || !j.is_object()) break;
      const auto req = qv::api::BandwidthApplyRequest::FromJSON(j);
      const std::string payload = qv::api::SessionSetPayload(req);
      if (!nlohmann::json::accept(payload)) Fail("RPC payload is not JSON", payload);
      break;
    }
  }
  return 0;
}
