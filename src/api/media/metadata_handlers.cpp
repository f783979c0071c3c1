// The media metadata endpoints.
#include "api/media/metadata_handlers.h"

#include <sys/stat.h>

#include <cerrno>

#include "api/bind.h"
#include "api/errors.h"
#include "services/gemini_key.h"
#include "services/media_enricher.h"

namespace qv::api {

// Starts metadata scans, reports their status and lists the stored rows, all through the enricher
// in deps. The scan handler checks the path, then the enricher, then the key, and starts the scan
// only when every check passes. Its answer carries no scan result; clients follow progress through
// the status handler.
MetadataScanRequest MetadataScanRequest::FromJSON(const nlohmann::ordered_json& body) {
  return {body.value("path", std::string())};
}

http::HandlerFunc MakeHandleMetadataScan(const Deps& deps) {
  return [deps](http::Context& c) {
    auto req = BindOrReply<MetadataScanRequest>(c);
    if (!req) return;
    const std::string path = services::CleanPath(req->path);
    // Matches two dots anywhere in the cleaned path, not just as a whole component, so a directory
    // named "a..b" is refused too.
    if (path.find("..") != std::string::npos) return BadRequest(c, "Path traversal not allowed");
    struct stat st {};
    // errno is read only after stat has failed, because a successful call does not reset it.
    if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) {
      return BadRequest(c, "Directory does not exist");
    }
    if (deps.media == nullptr) return InternalError(c, "Metadata enricher not initialized");
    if (deps.media->IsScanning()) return ConflictError(c, "A scan is already in progress");
    if (deps.db == nullptr || deps.cipher == nullptr) {
      return InternalError(c, services::kGeminiKeyMissingSentence);
    }
    // The key is fetched only to prove that it can be read and decrypted; it is dropped after this
    // test, and StartEnrichment receives just the path.
    if (auto key = services::GetDecryptedGeminiKey(*deps.db, *deps.cipher); !key) {
      return InternalError(c, key.error());
    }
    deps.media->StartEnrichment(path);
    c.JSON(200, nlohmann::json{{"message", "Metadata enrichment scan started"}, {"path", path}});
  };
}

http::HandlerFunc MakeHandleMetadataStatus(const Deps& deps) {
  return [media = deps.media](http::Context& c) {
    // A missing enricher reads as an idle scan with status 200, whereas the results handler
    // answers 500 for it.
    if (media == nullptr) {
      c.JSON(200,
             nlohmann::json{
                 {"done", 0}, {"error", ""}, {"progress", 0.0}, {"scanning", false}, {"total", 0}});
      return;
    }
    c.JSON(200, media->Status());
  };
}

http::HandlerFunc MakeHandleMetadataResults(const Deps& deps) {
  return [media = deps.media](http::Context& c) {
    if (media == nullptr) return InternalError(c, "Failed to query metadata: database is closed");
    auto rows = media->GetStoredMetadata();
    if (!rows) return InternalError(c, "Failed to query metadata: " + rows.error().message);
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& row : *rows) list.push_back(row.ToJSON());
    c.JSON(200, list);
  };
}

}  // namespace qv::api
