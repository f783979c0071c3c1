// The media metadata enricher over trees of empty files and a local Gemini fake: the walk, the
// path cleaning, the strict reading of answers, batches and their progress, failed batches, a
// second start while scanning, re-enrichment, and the stored rows.
#include "services/media_enricher.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "../db/db_test_util.h"
#include "../fake_gemini.h"
#include "../scoped_env.h"
#include "../test_support.h"
#include "../wait_for.h"
#include "crypto/secrets.h"
#include "services/ai_client.h"

namespace qv::services {
namespace {

using qv::testing::FakeGemini;

// Cleaning works on the text alone and needs no existing path. In "a/../../b" the first ".."
// cancels "a" and the second has nothing left to cancel, so it stays; directly under the root it
// is dropped instead. Dots inside a name, as in "a..b", are ordinary characters.
TEST(MediaEnricherTest, CleanPathTable) {
  for (const auto& [in, want] : std::vector<std::pair<std::string, std::string>>{
           {"/srv/media/../media", "/srv/media"},
           {"/srv//media/./", "/srv/media"},
           {"../media", "../media"},
           {"a/../../b", "../b"},
           {"/../x", "/x"},
           {"/srv/a..b", "/srv/a..b"},
           {"", "."},
           {"./", "."},
           {"/", "/"},
       }) {
    EXPECT_EQ(CleanPath(in), want) << in;
  }
}

TEST(MediaEnricherTest, ScanWalksDepthFirstInNameOrderAndKeepsMediaOnly) {
  // Each entry tests one rule. Only the last extension counts, so "d.mkv.part" is left out, and it
  // is matched in lower case while the file name keeps its own. Following "link" would list the
  // files of "a" twice.
  qv::testing::TempDir tree("media");
  tree.Write("b/Movie.MKV", "");
  tree.Write("b/notes.txt", "");
  tree.Write("a/z.srt", "1234");
  tree.Write("a/sub/x.flac", "");
  tree.Write("c.Opus", "");
  tree.Write("noext", "");
  tree.Write("d.mkv.part", "");
  std::filesystem::create_directory_symlink(tree.File("a"), tree.File("link"));
  // The extra slashes must vanish from the results, or the paths below would not match those of
  // tree.File. Within "a", "sub" sorts before "z.srt", so the nested file comes first.
  auto files = ScanDirectory(tree.path() + "//");
  ASSERT_TRUE(files.has_value()) << files.error();
  EXPECT_EQ(*files, (std::vector<MediaFile>{
                        {tree.File("a/sub/x.flac"), "x.flac", 0, ".flac"},
                        {tree.File("a/z.srt"), "z.srt", 4, ".srt"},
                        {tree.File("b/Movie.MKV"), "Movie.MKV", 0, ".mkv"},
                        {tree.File("c.Opus"), "c.Opus", 0, ".opus"},
                    }));
  EXPECT_EQ(ScanDirectory(tree.File("missing")).error(),
            "path does not exist: " + tree.File("missing"));
  EXPECT_EQ(ScanDirectory(tree.File("noext")).error(),
            "path is not a directory: " + tree.File("noext"));
}

TEST(MediaEnricherTest, ScanSkipsUnreadableDirectories) {
  // Root passes permission checks, so the closed directory would be read and the count below would
  // be 2.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every directory";
  qv::testing::TempDir tree("media");
  tree.Write("closed/a.mkv", "");
  tree.Write("open/b.mkv", "");
  std::filesystem::permissions(tree.File("closed"), std::filesystem::perms::none);
  auto files = ScanDirectory(tree.path());
  // Access is restored before the assertions, since a failed ASSERT returns from the test and
  // would leave the directory closed for its removal.
  std::filesystem::permissions(tree.File("closed"), std::filesystem::perms::owner_all);
  ASSERT_TRUE(files.has_value());
  ASSERT_EQ(files->size(), 1u);
  EXPECT_EQ((*files)[0].filename, "b.mkv");
}

TEST(MediaEnricherTest, DecodeEnrichAnswerTable) {
  // Two files share the name "a.mkv" under different paths. Answers carry only file names, so the
  // lookup from name to path has to settle on one of them.
  const std::vector<MediaFile> batch = {{"/m/a.mkv", "a.mkv", 1, ".mkv"},
                                        {"/m/x/a.mkv", "a.mkv", 2, ".mkv"},
                                        {"/m/b.srt", "b.srt", 3, ".srt"}};
  // Rows follow the order of the answer, not of the batch: "b.srt" is last in the batch but
  // becomes row 0. The last argument is stamped on the rows as their enrichment time.
  auto rows = DecodeEnrichAnswer(
      R"([{"filename": "b.srt", "title": "B", "year": "2001", "language": "en",
           "quality": "unknown", "subtitles": ["English", "French"]},
          {"filename": "a.mkv", "title": "A"},
          {"filename": "ghost.mkv", "subtitles": []}])",
      batch, "2026-12-19T10:00:00Z");
  ASSERT_TRUE(rows.has_value()) << rows.error();
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ((*rows)[0], (db::EnrichedMedia{0, "/m/b.srt", "b.srt", "B", "2001", "en", "unknown",
                                           R"(["English","French"])", "2026-12-19T10:00:00Z"}));
  EXPECT_EQ((*rows)[1].file_path, "/m/x/a.mkv");  // the later namesake
  EXPECT_EQ((*rows)[1].subtitles_json, "null");   // no "subtitles"
  EXPECT_EQ((*rows)[2].file_path, "");            // names no file of the batch
  EXPECT_EQ((*rows)[2].subtitles_json, "[]");

  // One member of the wrong type, such as the number 1999 for a year, refuses the answer instead
  // of being converted.
  for (const char* bad : {R"([{"filename": "a.mkv", "year": 1999}])", R"({"filename": "a"})",
                          R"([1])", R"([{"subtitles": "en"}])", "not json"}) {
    EXPECT_FALSE(DecodeEnrichAnswer(bad, batch, "t").has_value()) << bad;
  }
}

TEST(MediaEnricherTest, PromptListsEachFileWithItsExtensionAndSize) {
  // The prompt shows the bare file name and not its directory, which is why answers are matched by
  // name.
  const std::string prompt =
      EnrichPrompt({{"/m/Movie.MKV", "Movie.MKV", 0, ".mkv"}, {"/m/b.srt", "b.srt", 12, ".srt"}});
  EXPECT_NE(prompt.find("Files:\n- Movie.MKV (.mkv, 0 bytes)\n- b.srt (.srt, 12 bytes)\n"),
            std::string::npos);
  EXPECT_NE(prompt.find("media metadata expert"), std::string::npos);
  EXPECT_NE(prompt.find("\"unknown\""), std::string::npos);
}

class MediaEnricherScanTest : public ::testing::Test {
 protected:
  // Members are built before this body runs, so the database, cipher and fake server are ready
  // here. The key must be encrypted with the same cipher the client receives, or the client could
  // not decrypt it.
  MediaEnricherScanTest() {
    EXPECT_TRUE(db().Exec("UPDATE settings SET gemini_api_key = ? WHERE id = 1",
                          {db::Value(*cipher_.Encrypt("k"))})
                    .has_value());
    GeminiOptions o;
    o.base_url = gemini_.URL();
    ai_ = std::make_unique<SharedAIClient>(db(), cipher_, o);
  }
  db::Database& db() { return fixture_.db(); }
  std::unique_ptr<MediaEnricher> Make() {
    // The enricher gets raw pointers to the database and the client, so it must not outlive the
    // fixture. The zero pause keeps scans with several batches quick.
    return std::make_unique<MediaEnricher>(
        MediaEnricherOptions{.db = &db(), .ai = ai_.get(), .pause = std::chrono::nanoseconds(0)});
  }
  // RunToEnd starts a scan of `path` and waits until it is over.
  nlohmann::json RunToEnd(MediaEnricher& e, const std::string& path) {
    // The start returns while the scan is still running, so the status is read only after the
    // wait. A timeout is recorded as a failure but does not end the test here.
    e.StartEnrichment(path);
    EXPECT_TRUE(qv::testing::WaitFor([&] { return !e.IsScanning(); }));
    return e.Status();
  }
  // Answer is a model answer naming `names` with `title`.
  static std::string Answer(const std::vector<std::string>& names, const std::string& title) {
    // Starting from an explicit array makes an empty list of names dump as "[]" rather than
    // "null".
    nlohmann::json list = nlohmann::json::array();
    for (const auto& n : names) {
      list.push_back({{"filename", n},
                      {"title", title},
                      {"year", "2020"},
                      {"language", "en"},
                      {"quality", "1080p"},
                      {"subtitles", nlohmann::json::array()}});
    }
    return list.dump();
  }
  // Column 0 is the path and column 1 the title. A failed query is reported and then yields no
  // rows, so callers need no check of their own.
  std::vector<db::Row> StoredRows() {
    auto rows = db().Query("SELECT file_path, title FROM media_metadata ORDER BY file_path");
    EXPECT_TRUE(rows.has_value());
    return rows ? *rows : std::vector<db::Row>{};
  }

  // Members are destroyed in reverse order: the client goes first, before the server, cipher and
  // database it was built with, and the log capture goes last.
  qv::testing::LogCapture logs_;
  db::testing::MigratedDB fixture_;
  crypto::SecretCipher cipher_{std::string(32, 'm')};
  // Keeps a key set on the developer's machine out of the tests, because the client can fall back
  // to this variable.
  qv::testing::ScopedEnv env_key_{"GEMINI_API_KEY", std::nullopt};
  FakeGemini gemini_;
  std::unique_ptr<SharedAIClient> ai_;
};

TEST_F(MediaEnricherScanTest, FortyFiveFilesGoInBatchesOfTwentyAndAFailedLastBatchStopsShort) {
  qv::testing::TempDir tree("media");
  std::vector<std::string> names;
  for (int i = 0; i < 45; ++i) {
    char name[16];
    // The zero padding makes name order equal number order, so the first batch is f00 to f19 and
    // the second f20 to f39.
    std::snprintf(name, sizeof name, "f%02d.mkv", i);
    names.push_back(name);
    tree.Write(name, "");
  }
  // The first answer is wrapped in a code fence and the second is plain, and both must decode. The
  // third has a number for its year, so the strict decoder refuses it.
  gemini_.SetReplies({FakeGemini::FencedJSON(Answer({names.begin(), names.begin() + 20}, "one")),
                      FakeGemini::Text(Answer({names.begin() + 20, names.begin() + 40}, "two")),
                      FakeGemini::Text(R"([{"filename": "f40.mkv", "year": 2020}])")});
  auto enricher = Make();
  auto status = RunToEnd(*enricher, tree.path());
  ASSERT_EQ(gemini_.Received().size(), 3u);
  std::vector<size_t> sizes;
  for (const auto& call : gemini_.Received()) {
    const std::string prompt = call.Json()["contents"][0]["parts"][0]["text"];
    size_t n = 0;
    // Counts the files of a prompt by the "- " that opens each line of its list, resuming one
    // character after the last match.
    for (size_t at = prompt.find("\n- "); at != std::string::npos; at = prompt.find("\n- ", at + 1))
      ++n;
    sizes.push_back(n);
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{20, 20, 5}));
  EXPECT_EQ(status["scanning"], false);
  EXPECT_EQ(status["total"], 45);
  // The failed last batch leaves the count where the second batch put it, so progress stops at 40
  // of 45, about 88.9 percent.
  EXPECT_EQ(status["done"], 40);
  EXPECT_DOUBLE_EQ(status["progress"].get<double>(), 40.0 / 45.0 * 100);
  const std::string error = status["error"];
  // Batches are numbered from 0, so the third one is "Batch 2". A result of 0 from rfind with
  // start 0 means the text begins with the prefix.
  EXPECT_EQ(error.rfind("Batch 2 error: failed to parse AI response: ", 0), 0u) << error;
  EXPECT_NE(error.find("(response: [{\"filename\": \"f40.mkv\""), std::string::npos) << error;
  EXPECT_EQ(StoredRows().size(), 40u);  // nothing of the failed batch
  EXPECT_NE(logs_.Text().find("Metadata enrichment complete: files processed"), std::string::npos);
}

TEST_F(MediaEnricherScanTest, AFailedFirstBatchStillLetsTheLastOneFinishTheScan) {
  qv::testing::TempDir tree("media");
  std::vector<std::string> names;
  for (int i = 0; i < 21; ++i) {
    names.push_back("m" + std::to_string(100 + i) + ".mp4");
    tree.Write(names.back(), "");
  }
  // Replies are used in order: the error goes to batch 0 and the answer to batch 1. A retry of
  // batch 0 would take the answer and leave no such error.
  gemini_.SetReplies(
      {FakeGemini::Status(500, "overloaded"), FakeGemini::Text(Answer({names[20]}, "t"))});
  auto enricher = Make();
  auto status = RunToEnd(*enricher, tree.path());
  // The count is the position reached by the last good batch, not a sum of stored files: batch 1
  // ends at 21 although the 20 files before it failed. The earlier error stays in the status after
  // that success.
  EXPECT_EQ(status["done"], 21);
  EXPECT_EQ(status["progress"], 100.0);
  EXPECT_EQ(status["error"].get<std::string>().rfind("Batch 0 error: Gemini generation error: ", 0),
            0u);
}

TEST_F(MediaEnricherScanTest, ScanEndsAtOnceWithItsOwnErrors) {
  qv::testing::TempDir tree("media");
  tree.Write("notes.txt", "");
  auto enricher = Make();
  // One enricher serves all three paths, so each run must also replace the error left by the run
  // before it.
  for (const auto& [path, want] : std::vector<std::pair<std::string, std::string>>{
           {tree.path(), "No media files found in directory"},
           {tree.File("notes.txt"), "path is not a directory: " + tree.File("notes.txt")},
           {tree.File("gone"), "path does not exist: " + tree.File("gone")},
       }) {
    auto status = RunToEnd(*enricher, path);
    EXPECT_EQ(status["error"], want);
    EXPECT_EQ(status["scanning"], false);
  }
  EXPECT_TRUE(gemini_.Received().empty());
}

TEST_F(MediaEnricherScanTest, ASecondStartWhileScanningChangesNothing) {
  qv::testing::TempDir one("media"), two("media");
  one.Write("a.mkv", "");
  two.Write("b.mkv", "");
  // The hanging reply holds the first scan in its request until Release. The second reply is there
  // for a request that must not come.
  gemini_.SetReplies({FakeGemini::Hang(), FakeGemini::Text(Answer({"a.mkv"}, "t"))});
  auto enricher = Make();
  enricher->StartEnrichment(one.path());
  // Waiting for the request makes sure that the scan is inside its batch before the second start
  // is tried.
  ASSERT_TRUE(qv::testing::WaitFor([&] { return gemini_.Received().size() == 1; }));
  enricher->StartEnrichment(two.path());
  EXPECT_TRUE(enricher->IsScanning());
  EXPECT_EQ(enricher->Status()["total"], 1);
  gemini_.Release();
  ASSERT_TRUE(qv::testing::WaitFor([&] { return !enricher->IsScanning(); }));
  // Both directories hold one file, so the total alone cannot tell the scans apart; the request
  // count can.
  EXPECT_EQ(gemini_.Received().size(), 1u);  // b.mkv was never sent
}

TEST_F(MediaEnricherScanTest, TwoRunsKeepOneRowPerFileWithTheSecondValues) {
  qv::testing::TempDir tree("media");
  tree.Write("a.mkv", "");
  tree.Write("b.srt", "");
  auto enricher = Make();
  gemini_.SetReplies({FakeGemini::Text(Answer({"a.mkv", "b.srt"}, "first"))});
  RunToEnd(*enricher, tree.path());
  // The same paths are enriched again with another title. Two rows with that title show that
  // storing replaces the row of a path instead of adding one.
  gemini_.SetReplies({FakeGemini::Text(Answer({"a.mkv", "b.srt"}, "second"))});
  RunToEnd(*enricher, tree.path());
  auto rows = StoredRows();
  ASSERT_EQ(rows.size(), 2u);
  for (const auto& r : rows) EXPECT_EQ(r.Text(1), "second");
  auto stored = enricher->GetStoredMetadata();
  ASSERT_TRUE(stored.has_value());
  ASSERT_EQ(stored->size(), 2u);
  EXPECT_EQ((*stored)[0].subtitles_json, "[]");
}

TEST_F(MediaEnricherScanTest, WithoutAKeyEveryBatchFailsAtTheClient) {
  ASSERT_TRUE(db().Exec("UPDATE settings SET gemini_api_key = ''").has_value());
  qv::testing::TempDir tree("media");
  tree.Write("a.mkv", "");
  auto enricher = Make();
  // The scan itself starts and finds its file. The missing key shows up only when the batch needs
  // a client, hence the batch prefix on the error, and the count stays at 0.
  auto status = RunToEnd(*enricher, tree.path());
  EXPECT_EQ(status["error"],
            "Batch 0 error: failed to create Gemini client: Gemini API key not configured. Set it "
            "in Settings → Veskari Engine");
  EXPECT_EQ(status["done"], 0);
}

TEST_F(MediaEnricherScanTest, StoredRowsSkipUnreadableOnesAndAClosedDatabaseIsAnError) {
  // The NULL title makes the first row unreadable, and it is skipped without failing the query.
  // The stored time "2026-01-02 00:00:00" comes back in the form with "T" and "Z".
  ASSERT_TRUE(db().Exec("INSERT INTO media_metadata (file_path, filename, title, enriched_at) "
                        "VALUES ('/a', 'a', NULL, '2026-01-01 00:00:00'), "
                        "('/b', 'b', 't', '2026-01-02 00:00:00')")
                  .has_value());
  auto enricher = Make();
  auto rows = enricher->GetStoredMetadata();
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].enriched_at, "2026-01-02T00:00:00Z");
  db().Close();
  // A closed database has to give an error, not an empty list that would look like nothing stored.
  auto closed = enricher->GetStoredMetadata();
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().message, "database is closed");
}

}  // namespace
}  // namespace qv::services

namespace qv::services {
namespace {

// A scan outlives the database's close at shut-down: its writes fail as closed and are logged,
// and the scan still runs to its end.
TEST_F(MediaEnricherScanTest, WritesAfterTheDatabaseClosesAreLoggedAndTheScanEnds) {
  env_key_.Set("k");  // once the row cannot be read, the key comes from the environment
  qv::testing::TempDir tree("media");
  // With batches of 20, 21 files make two: m100 to m119, then m120 alone.
  for (int i = 0; i < 21; ++i) tree.Write("m" + std::to_string(100 + i) + ".mkv", "");
  gemini_.SetReplies({FakeGemini::Hang(), FakeGemini::Text(Answer({"m120.mkv"}, "t"))});
  auto enricher = Make();
  enricher->StartEnrichment(tree.path());
  ASSERT_TRUE(qv::testing::WaitFor([&] { return gemini_.Received().size() == 1; }));
  // The close must come after the first request has arrived and before the release, so that the
  // scan starts on an open database and the second batch writes to a closed one.
  db().Close();
  gemini_.Release();  // the first batch fails; the second is answered
  ASSERT_TRUE(qv::testing::WaitFor([&] { return !enricher->IsScanning(); }));
  EXPECT_EQ(gemini_.Received().size(), 2u);
  // An answered batch counts as done even when its rows could not be stored, so the loss shows in
  // the log and not in this figure.
  EXPECT_EQ(enricher->Status()["done"], 21);
  const std::string log = logs_.Text();
  EXPECT_NE(log.find("failed to store enriched metadata"), std::string::npos) << log;
  EXPECT_NE(log.find("database is closed"), std::string::npos) << log;
}

}  // namespace
}  // namespace qv::services
