// The store of media_metadata: one row per media file with the title, year, language, quality
// and subtitle languages a model inferred from its name. file_path is unique, so storing a file
// again replaces its row. Like the other stores it holds only a reference to the handle; every
// call runs one statement.
//
//   db::MediaMetadataStore store(*db);
//   store.Put({.file_path = "/srv/media/a.mkv", .filename = "a.mkv", ...});
//   auto rows = store.All();  // newest first
#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "db/database.h"

namespace qv::db {

// EnrichedMedia is one row.
struct EnrichedMedia {
  int64_t id = 0;
  std::string file_path;
  std::string filename;
  std::string title;
  std::string year;
  std::string language;
  std::string quality;
  std::string subtitles_json;  // the subtitle languages as a JSON list (or null), as text
  std::string enriched_at;     // RFC 3339

  bool operator==(const EnrichedMedia&) const = default;
  // ToJSON writes "id", "file_path", "filename", "title", "year", "language", "quality",
  // "subtitles_json", "enriched_at" in that order.
  nlohmann::ordered_json ToJSON() const;
};

class MediaMetadataStore {
 public:
  explicit MediaMetadataStore(Database& db) : db_(db) {}

  // Put runs INSERT OR REPLACE with the eight columns after id (`id` is not used).
  std::expected<void, Error> Put(const EnrichedMedia& row);

  // All returns every row ordered by enriched_at, newest first; a row with a NULL column is
  // skipped.
  std::expected<std::vector<EnrichedMedia>, Error> All();

 private:
  Database& db_;
};

}  // namespace qv::db
