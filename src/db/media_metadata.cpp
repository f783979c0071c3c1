// The media_metadata store.
#include "db/media_metadata.h"

#include <nlohmann/json.hpp>

namespace qv::db {

// Writes and lists the inferred details of media files, and turns a row into JSON with its keys in
// insertion order. Writing leaves the id to the table, and reading selects it first, so a listed
// row has one column more than a stored one.
nlohmann::ordered_json EnrichedMedia::ToJSON() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["id"] = id;
  j["file_path"] = file_path;
  j["filename"] = filename;
  j["title"] = title;
  j["year"] = year;
  j["language"] = language;
  j["quality"] = quality;
  j["subtitles_json"] = subtitles_json;
  j["enriched_at"] = enriched_at;
  return j;
}

// REPLACE deletes the row with the same file_path and inserts a new one, so a file stored again
// may come back under a different id.
std::expected<void, Error> MediaMetadataStore::Put(const EnrichedMedia& row) {
  auto res = db_.Exec(
      "INSERT OR REPLACE INTO media_metadata (file_path, filename, title, year, language, "
      "quality, subtitles_json, enriched_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
      {row.file_path, row.filename, row.title, row.year, row.language, row.quality,
       row.subtitles_json, row.enriched_at});
  if (!res) return std::unexpected(res.error());
  return {};
}

std::expected<std::vector<EnrichedMedia>, Error> MediaMetadataStore::All() {
  auto rows = db_.Query(
      "SELECT id, file_path, filename, title, year, language, quality, subtitles_json, "
      "enriched_at FROM media_metadata ORDER BY enriched_at DESC");
  if (!rows) return std::unexpected(rows.error());
  std::vector<EnrichedMedia> out;
  for (const Row& r : *rows) {
    bool complete = true;
    // The 9 is the number of selected columns and must change with the SELECT.
    for (int i = 0; i < 9; ++i) complete = complete && !r.IsNull(i);
    if (!complete) continue;
    // Positional initialisation: the SELECT order must equal the field order of EnrichedMedia.
    out.push_back({r.Int(0), r.Text(1), r.Text(2), r.Text(3), r.Text(4), r.Text(5), r.Text(6),
                   r.Text(7), r.Text(8)});
  }
  return out;
}

}  // namespace qv::db
