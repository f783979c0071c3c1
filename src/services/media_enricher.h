// The media metadata enricher: it walks a directory of media files (video, audio, subtitles),
// sends their names in batches of 20 to the model through the shared AI client, and stores the
// title, year, language, quality and subtitle languages inferred for each in media_metadata.
// One scan runs at a time, in the background; its progress and last error can be read while it
// runs.
//
//   MediaEnricher enricher({.db = db, .ai = &ai});
//   enricher.StartEnrichment("/srv/media");       // returns at once
//   nlohmann::json status = enricher.Status();     // scanning, progress, total, done, error
//
// Design note: the server has one enricher for its whole life, owned by the App. A scan runs on
// the enricher's own thread and does not watch the shared lifecycle: it ends when its work is
// done. Once the database is closed at shut-down its writes fail ("database is closed") and are
// logged like any other failed write. The destructor (at the App's end) cuts the pause between
// batches short, lets the batch in flight finish and joins the thread. Whatever escapes a scan
// is caught; the scanning flag is always cleared.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <mutex>
#include <nlohmann/json.hpp>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "db/database.h"
#include "db/media_metadata.h"

namespace qv::services {

class SharedAIClient;

inline constexpr size_t kEnrichBatchSize = 20;
inline constexpr std::chrono::seconds kEnrichBatchPause{2};

// MediaFile is one file a scan found.
struct MediaFile {
  std::string path;      // as the walk produced it
  std::string filename;  // base name
  int64_t size_bytes = 0;
  std::string extension;  // lower-cased, with its dot
  bool operator==(const MediaFile&) const = default;
};

// IsMediaExtension tells whether a lower-cased extension with its dot is one of the 19 media
// extensions (.mkv .mp4 .avi .mov .wmv .flv .webm .m4v .ts, .srt .ass .ssa .sub .vtt, .flac .mp3
// .aac .ogg .opus).
bool IsMediaExtension(std::string_view ext);

// CleanPath cleans a path lexically: repeated separators, "." elements and ".." elements that
// follow a name are removed ("/srv/media/../media" is "/srv/media"); ".." at the start of a
// relative path stays, at the root it is dropped; "" is ".".
std::string CleanPath(std::string_view path);

// ScanDirectory lists the media files under the cleaned `path`, depth first with each
// directory's entries in name order, without following symbolic links; unreadable entries are
// skipped, directories are entered but not listed. Errors: "path does not exist: <path>" (also
// when it cannot be inspected), "path is not a directory: <path>".
std::expected<std::vector<MediaFile>, std::string> ScanDirectory(std::string_view path);

// EnrichPrompt is the prompt for one batch.
std::string EnrichPrompt(const std::vector<MediaFile>& batch);

// DecodeEnrichAnswer reads the cleaned model text as a list of objects with the texts
// "filename", "title", "year", "language", "quality" and the list of texts "subtitles", strictly
// (a number where a text belongs fails the whole answer), and maps each element to the batch
// file of the same base name (the later of two namesakes): its path, or "" when none matches.
// Rows come in the answer's order, stamped `enriched_at`; subtitles_json is the element's list
// as compact JSON ("null" when it has none). The error is the decoder's message.
std::expected<std::vector<db::EnrichedMedia>, std::string> DecodeEnrichAnswer(
    std::string_view text, const std::vector<MediaFile>& batch, const std::string& enriched_at);

// MediaEnricherOptions are the enricher's collaborators and its pause.
struct MediaEnricherOptions {
  db::Database* db = nullptr;                          // null: every read and write fails as closed
  SharedAIClient* ai = nullptr;                        // null: every batch fails as without a key
  const base::Clock* clock = nullptr;                  // null: the system clock (enriched_at)
  std::chrono::nanoseconds pause = kEnrichBatchPause;  // after each stored batch
};

class MediaEnricher {
 public:
  explicit MediaEnricher(MediaEnricherOptions options);
  ~MediaEnricher();
  MediaEnricher(const MediaEnricher&) = delete;
  MediaEnricher& operator=(const MediaEnricher&) = delete;

  // IsScanning tells whether a scan is running.
  bool IsScanning() const;

  // Status is {"done", "error", "progress", "scanning", "total"} of the current or last scan.
  nlohmann::json Status() const;

  // StartEnrichment starts a scan of `path` unless one is running (then it does nothing) and
  // returns at once. The scan: ScanDirectory (its error ends the scan), "No media files found in
  // directory" for none, then batches of 20: a failed batch sets the error "Batch <k> error:
  // <e>" and the next batch follows at once; a successful one stores its rows (a failed write is
  // logged and skipped), moves done and progress to the batch's end and pauses. Logs
  // "Metadata enrichment complete: files processed" with `count` at the end.
  void StartEnrichment(std::string path);

  // GetStoredMetadata returns every stored row, newest first.
  std::expected<std::vector<db::EnrichedMedia>, db::Error> GetStoredMetadata();

 private:
  void Scan(const std::string& path, std::stop_token stop);
  std::expected<std::vector<db::EnrichedMedia>, std::string> EnrichBatch(
      const std::vector<MediaFile>& batch);

  MediaEnricherOptions options_;
  const base::Clock& clock_;

  mutable std::shared_mutex mu_;  // guards the five fields below
  bool scanning_ = false;
  double progress_ = 0;
  int64_t total_ = 0;
  int64_t done_ = 0;
  std::string last_err_;

  std::mutex thread_mu_;  // guards thread_ (the last scan's thread)
  std::jthread thread_;
  std::mutex wake_mu_;
  std::condition_variable_any wake_;
};

}  // namespace qv::services
