// Scanning media directories and enriching their files' names through the model.
#include "services/media_enricher.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "base/exception_text.h"
#include "base/json.h"
#include "base/rfc3339.h"
#include "base/text.h"
#include "logging/logger.h"
#include "services/ai_client.h"
#include "services/model_answer.h"

namespace qv::services {
namespace {

// Entries must be lower-case with their dot, because the lookup compares exactly. The array size
// must equal the number of entries: spare slots would be empty views, and files without an
// extension would then match.
constexpr std::array<std::string_view, 19> kMediaExtensions = {
    ".mkv", ".mp4", ".avi", ".mov", ".wmv",  ".flv", ".webm", ".m4v", ".ts",  ".srt",
    ".ass", ".ssa", ".sub", ".vtt", ".flac", ".mp3", ".aac",  ".ogg", ".opus"};

// Extension is the name's text from its last "." (with the dot), lower-cased; "" without one.
std::string Extension(std::string_view name) {
  // "Film.2020.MKV" gives ".mkv", and a name that is only ".mkv" counts as all extension.
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return "";
  return base::ToLower(name.substr(dot));
}

std::string BaseName(std::string_view path) {
  const size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Walk lists `path` (a directory per lstat) depth first, entries by name.
void Walk(const std::string& path, std::vector<MediaFile>& out) {
  DIR* dir = ::opendir(path.c_str());
  // A directory that cannot be opened adds nothing and does not fail the scan.
  if (dir == nullptr) return;
  std::vector<std::string> names;
  // All names are read and the handle is closed before any recursion, so a deep tree does not hold
  // one open directory per level.
  while (dirent* e = ::readdir(dir)) {
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    names.emplace_back(n);
  }
  ::closedir(dir);
  // readdir promises no order; sorting by bytes makes the batches repeatable, with upper-case
  // ASCII names before lower-case ones.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    // The root already ends in a slash, so adding another would give "//name".
    const std::string child = path == "/" ? "/" + name : path + "/" + name;
    struct stat st {};
    // lstat describes a link itself, so a link to a directory is not entered and cannot cause a
    // loop. An entry that vanished since it was read is skipped.
    if (::lstat(child.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      Walk(child, out);
      continue;
    }
    std::string ext = Extension(name);
    if (!IsMediaExtension(ext)) continue;
    out.push_back({child, name, static_cast<int64_t>(st.st_size), std::move(ext)});
  }
}

// First200 is the first 200 bytes of `text`.
std::string First200(std::string_view text) { return std::string(text.substr(0, 200)); }

}  // namespace

bool IsMediaExtension(std::string_view ext) {
  return std::find(kMediaExtensions.begin(), kMediaExtensions.end(), ext) != kMediaExtensions.end();
}

// Keeps a stack of the names so far, and ".." pops one. "/srv/./tv/../media//a" passes through
// srv, tv, back to srv, then media and a, giving "/srv/media/a".
std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string> parts;
  for (const std::string& part : base::Split(path, "/")) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A kept ".." must not be popped by the next one, or "../../x" would shrink to "x".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += "/";
    out += parts[i];
  }
  // Covers a relative path whose names cancel out, such as "a/..".
  return out.empty() ? "." : out;
}

std::expected<std::vector<MediaFile>, std::string> ScanDirectory(std::string_view path) {
  // Cleaning also drops a trailing slash, which would make the later lstat follow a link instead
  // of describing it.
  const std::string clean = CleanPath(path);
  struct stat st {};
  // stat follows links, so a link to a directory passes both checks here; the lstat below tells it
  // apart.
  if (::stat(clean.c_str(), &st) != 0) return std::unexpected("path does not exist: " + clean);
  if (!S_ISDIR(st.st_mode)) return std::unexpected("path is not a directory: " + clean);
  std::vector<MediaFile> out;
  struct stat lst {};
  if (::lstat(clean.c_str(), &lst) == 0 && S_ISDIR(lst.st_mode)) {
    Walk(clean, out);
  } else {
    // A link to a directory: not followed; it stands for itself.
    std::string name = BaseName(clean);
    std::string ext = Extension(name);
    if (IsMediaExtension(ext)) {
      out.push_back({clean, std::move(name), static_cast<int64_t>(lst.st_size), std::move(ext)});
    }
  }
  return out;
}

// The keys asked for here are the ones DecodeEnrichAnswer reads, so change both together. Only
// base names are sent, and the echoed "filename" is what ties an answer back to its path.
std::string EnrichPrompt(const std::vector<MediaFile>& batch) {
  std::string files;
  for (const auto& f : batch) {
    files +=
        "- " + f.filename + " (" + f.extension + ", " + std::to_string(f.size_bytes) + " bytes)\n";
  }
  return "You are a media metadata expert. From the following file names, infer for each file "
         "its title, year, language, quality (for example 1080p, 720p, 4K or FLAC) and any "
         "subtitle language matches.\n\n"
         "Files:\n" +
         files +
         "\nRespond ONLY with a JSON array (no markdown, no explanation). Each element must "
         "have the keys \"filename\", \"title\", \"year\", \"language\", \"quality\" (texts) and "
         "\"subtitles\" (a list of texts).\n"
         "Use \"unknown\" for any field that cannot be determined.\n"
         "For subtitle files (.srt, .ass, .vtt and the like), identify the subtitle language "
         "from the file name.";
}

std::expected<std::vector<db::EnrichedMedia>, std::string> DecodeEnrichAnswer(
    std::string_view text, const std::vector<MediaFile>& batch, const std::string& enriched_at) {
  std::string why;
  auto value = base::ParseJSON(text, &why);
  if (!value) return std::unexpected(why);
  // A null answer counts as a success with no rows, not as an error.
  if (value->is_null()) return std::vector<db::EnrichedMedia>{};
  if (!value->is_array()) {
    return std::unexpected("cannot unmarshal " + model_answer::Describe(*value) +
                           " into a list of objects");
  }
  std::vector<db::EnrichedMedia> out;
  for (const auto& item : *value) {
    if (auto ok = model_answer::Object(item); !ok) return std::unexpected(ok.error());
    db::EnrichedMedia row;
    std::optional<std::vector<std::string>> subtitles;
    // All six reads run while the list is built; the loop then reports the first failure in this
    // order.
    for (auto step :
         {model_answer::Text(item, "filename", row.filename),
          model_answer::Text(item, "title", row.title), model_answer::Text(item, "year", row.year),
          model_answer::Text(item, "language", row.language),
          model_answer::Text(item, "quality", row.quality),
          model_answer::TextList(item, "subtitles", subtitles)}) {
      if (!step) return std::unexpected(step.error());
    }
    for (const auto& f : batch) {
      if (f.filename == row.filename) row.file_path = f.path;  // the later namesake wins
    }
    // Keeps a missing list ("null") distinct from an empty one ("[]").
    row.subtitles_json =
        subtitles ? base::DumpJSON(nlohmann::ordered_json(*subtitles)) : std::string("null");
    row.enriched_at = enriched_at;
    out.push_back(std::move(row));
  }
  return out;
}

// The database, AI client and clock are borrowed through pointers, so they must outlive the
// enricher and its scan thread.
MediaEnricher::MediaEnricher(MediaEnricherOptions options)
    : options_(options),
      clock_(options.clock != nullptr ? *options.clock : base::SystemClock::Instance()) {}

MediaEnricher::~MediaEnricher() {
  std::lock_guard lock(thread_mu_);
  if (thread_.joinable()) {
    thread_.request_stop();
    wake_.notify_all();
    // The join has to happen here: `wake_` and `wake_mu_` are declared after `thread_`, so they
    // would be destroyed before its own destructor joined. Holding `thread_mu_` meanwhile cannot
    // deadlock, as the scan does not take it.
    thread_.join();
  }
}

bool MediaEnricher::IsScanning() const {
  std::shared_lock lock(mu_);
  return scanning_;
}

nlohmann::json MediaEnricher::Status() const {
  // One lock covers all five values, so they belong to the same moment.
  std::shared_lock lock(mu_);
  return nlohmann::json{{"scanning", scanning_},
                        {"progress", progress_},
                        {"total", total_},
                        {"done", done_},
                        {"error", last_err_}};
}

void MediaEnricher::StartEnrichment(std::string path) {
  {
    std::unique_lock lock(mu_);
    // Testing and setting the flag under one exclusive lock lets only one of two simultaneous
    // callers start a scan.
    if (scanning_) return;
    scanning_ = true;
    progress_ = 0;
    total_ = 0;
    done_ = 0;
    last_err_.clear();
  }
  std::lock_guard lock(thread_mu_);
  // Assigning joins the previous scan's thread, which has already cleared the flag and has only to
  // finish. That thread may still need `mu_` until then, so `mu_` is not held here.
  thread_ = std::jthread([this, path = std::move(path)](std::stop_token stop) {
    try {
      Scan(path, stop);
    } catch (...) {
      logging::Default().Error("Metadata enrichment scan failed",
                               {{"error", base::DescribeException(std::current_exception())}});
    }
    std::unique_lock lock(mu_);
    scanning_ = false;
  });
}

std::expected<std::vector<db::EnrichedMedia>, db::Error> MediaEnricher::GetStoredMetadata() {
  if (options_.db == nullptr) return std::unexpected(db::Error{"database is closed", 0});
  return db::MediaMetadataStore(*options_.db).All();
}

std::expected<std::vector<db::EnrichedMedia>, std::string> MediaEnricher::EnrichBatch(
    const std::vector<MediaFile>& batch) {
  if (options_.ai == nullptr) {
    return std::unexpected("failed to create Gemini client: Gemini API key not configured");
  }
  auto client = options_.ai->GetAIClient();
  if (!client) {
    const std::string& m = client.error().message;
    // The message may already carry this prefix; it is then passed on as it is, not prefixed
    // twice.
    if (m.rfind("failed to create Gemini client: ", 0) == 0) return std::unexpected(m);
    return std::unexpected("failed to create Gemini client: " + m);
  }
  const GenerativeModel model = options_.ai->GetAIModel(*client, "");
  auto answer = model.GenerateContent(EnrichPrompt(batch));
  if (!answer) return std::unexpected("Gemini generation error: " + answer.error().message);
  const std::string text = CleanJSONResponse(ExtractTextFromResponse(&*answer));
  // The time is taken once, after the model has answered, so all rows of a batch share one stamp.
  auto rows = DecodeEnrichAnswer(text, batch, base::FormatRFC3339Local(clock_.Now()));
  if (!rows) {
    return std::unexpected("failed to parse AI response: " + rows.error() +
                           " (response: " + First200(text) + ")");
  }
  return rows;
}

void MediaEnricher::Scan(const std::string& path, std::stop_token stop) {
  auto set_error = [this](std::string e) {
    std::unique_lock lock(mu_);
    last_err_ = std::move(e);
  };
  auto files = ScanDirectory(path);
  if (!files) return set_error(files.error());
  {
    std::unique_lock lock(mu_);
    total_ = static_cast<int64_t>(files->size());
  }
  if (files->empty()) return set_error("No media files found in directory");
  const size_t total = files->size();
  // A stop request is checked only between batches. `k` counts from zero and also advances after a
  // failure, so the first batch is reported as "Batch 0".
  for (size_t start = 0, k = 0; start < total && !stop.stop_requested();
       start += kEnrichBatchSize, ++k) {
    // With 45 files the batches cover 0 to 20, 20 to 40 and 40 to 45.
    const size_t end = std::min(total, start + kEnrichBatchSize);
    const std::vector<MediaFile> batch(files->begin() + static_cast<std::ptrdiff_t>(start),
                                       files->begin() + static_cast<std::ptrdiff_t>(end));
    // No lock is held during the model call, so Status stays readable while it runs.
    auto rows = EnrichBatch(batch);
    if (!rows) {
      logging::Default().Info("Metadata enrichment batch error", {{"error", rows.error()}});
      set_error("Batch " + std::to_string(k) + " error: " + rows.error());
      // Skips the progress update and the pause. The error stays visible through later successes,
      // until another error replaces it or a new scan starts.
      continue;
    }
    for (const auto& row : *rows) {
      std::expected<void, db::Error> stored =
          options_.db != nullptr ? db::MediaMetadataStore(*options_.db).Put(row)
                                 : std::unexpected(db::Error{"database is closed", 0});
      if (!stored) {
        logging::Default().Error("failed to store enriched metadata",
                                 {{"error", stored.error().message}});
      }
    }
    {
      std::unique_lock lock(mu_);
      // `done_` is a position, not a count of successes: if the first of three batches over 45
      // files fails and the second succeeds, it goes from 0 to 40 and progress to about 88.9.
      done_ = static_cast<int64_t>(end);
      progress_ = static_cast<double>(end) / static_cast<double>(total) * 100;
    }
    std::unique_lock lock(wake_mu_);
    // The predicate is constantly false, so a notification alone does not end the pause; only the
    // timeout or a stop request does. The pause also follows the last batch, and the scan counts
    // as running until it is over.
    wake_.wait_for(lock, stop, options_.pause, [] { return false; });
  }
  // The count is the number of files found, including those in failed batches.
  logging::Default().Info("Metadata enrichment complete: files processed",
                          {{"count", static_cast<int64_t>(total)}});
}

}  // namespace qv::services
