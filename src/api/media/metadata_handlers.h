// The media metadata endpoints (admin group): start a scan of a directory, the status of the
// current or last scan, and every stored row.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "api/deps.h"
#include "http/context.h"
#include "http/json_bind.h"

namespace qv::api {

// MetadataScanRequest is {"path" (required)}.
struct MetadataScanRequest {
  static constexpr http::FieldSpec kFields[] = {{"path", http::JSONType::kString, true}};
  static MetadataScanRequest FromJSON(const nlohmann::ordered_json& body);
  std::string path;
};

// MakeHandleMetadataScan (POST /ai/metadata/scan): 400 for a body that does not bind, 400
// "Path traversal not allowed" when the cleaned path still holds "..", 400 "Directory does not
// exist" when nothing is there (other inspection failures and regular files pass: the scan
// reports them), 409 "A scan is already in progress", 500 without a Gemini key; else the scan
// starts and the answer is 200 {"message": "Metadata enrichment scan started", "path": the
// cleaned path}.
http::HandlerFunc MakeHandleMetadataScan(const Deps& deps);

// MakeHandleMetadataStatus (GET /ai/metadata/status): 200 with the enricher's status.
http::HandlerFunc MakeHandleMetadataStatus(const Deps& deps);

// MakeHandleMetadataResults (GET /ai/metadata/results): 200 with the stored rows, newest first
// ([] for none), or 500 "Failed to query metadata: " and the database's error.
http::HandlerFunc MakeHandleMetadataResults(const Deps& deps);

}  // namespace qv::api
