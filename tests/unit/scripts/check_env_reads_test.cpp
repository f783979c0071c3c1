// Tests of scripts/check-env-reads, the guard that keeps environment reads inside src/config: it
// runs on small source trees written for each case.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "base/process.h"
#include "config/settings.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

// QV_SOURCE_DIR has to expand to a string literal, because adjacent literals are joined here. The
// path therefore points into the source tree whatever directory the test runs in.
constexpr const char* kScript = QV_SOURCE_DIR "/scripts/check-env-reads";

// SourceTree is a temporary directory removed with the object.
class SourceTree {
 public:
  // mkdtemp overwrites the X's in place, so the template is a local array and not a literal. On
  // failure root_ stays empty, which the table test checks before it writes anything.
  SourceTree() {
    char tmpl[] = "/tmp/qv-env-reads-XXXXXX";
    if (::mkdtemp(tmpl) != nullptr) root_ = tmpl;
  }
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  ~SourceTree() {
    std::error_code ec;
    if (!root_.empty()) std::filesystem::remove_all(root_, ec);
  }
  // A copy would remove the same directory a second time, while the other object still uses it.
  SourceTree(const SourceTree&) = delete;
  SourceTree& operator=(const SourceTree&) = delete;

  // The temporary stream closes at the end of its statement, so the text is on disk before the
  // script starts.
  void Write(const std::string& rel, const std::string& text) const {
    auto path = root_ / rel;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << text;
  }
  const std::filesystem::path& root() const { return root_; }

 private:
  std::filesystem::path root_;
};

// Naming bash as the program means the script needs no execute permission.
base::RunResult Check(const std::filesystem::path& dir) {
  return base::Run({"bash", kScript, dir.string()}, 20s, config::ToolSearchPath());
}

TEST(ScriptsCheckEnvReadsTest, FindsReadsOutsideConfigOnly) {
  const std::string kAllowed = "const char* v = std::getenv(\"X\");\n";
  struct Row {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;  // path under src/, text
    int exit_code;
    std::vector<std::string> listed;  // "path:line:" prefixes the listing must hold
  };
  const std::vector<Row> rows = {
      {"reads in config only", {{"config/env.cpp", kAllowed}, {"api/a.cpp", "int a;\n"}}, 0, {}},
      {"no files at all", {}, 0, {}},
      {"std::getenv in api",
       {{"config/env.cpp", kAllowed}, {"api/a.cpp", "// a\nauto v = std::getenv(\"A\");\n"}},
       1,
       {"api/a.cpp:2:"}},
      {"secure_getenv in a base header",
       {{"base/b.h", "secure_getenv(\"B\");\n"}},
       1,
       {"base/b.h:1:"}},
      {"a folder named config deeper down is not exempt",
       {{"api/config/c.cpp", "getenv(\"C\");\n"}},
       1,
       {"api/config/c.cpp:1:"}},
      {"a folder whose name begins with config is not exempt",
       {{"configx/d.cpp", "getenv(\"D\");\n"}},
       1,
       {"configx/d.cpp:1:"}},
      {"every file is listed",
       {{"alt/services/e.cpp", "getenv(\"E\");\n"}, {"main/main.cpp", "\n\n::getenv(\"M\");\n"}},
       1,
       {"alt/services/e.cpp:1:", "main/main.cpp:3:"}},
      {"a file name with a space",
       {{"db/with space.cpp", "getenv(\"S\");\n"}},
       1,
       {"db/with space.cpp:1:"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    SourceTree tree;
    ASSERT_FALSE(tree.root().empty());
    // Created even for a row without files, so that "no files at all" tests an empty directory and
    // not a missing one, which exits with 2.
    std::filesystem::create_directories(tree.root() / "src");
    for (const auto& [path, text] : row.files) tree.Write("src/" + path, text);
    auto r = Check(tree.root() / "src");
    EXPECT_EQ(r.exit_code, row.exit_code) << r.output;
    for (const auto& want : row.listed) {
      // The added newlines tie the match to the start of a line, the first one included. A listing
      // of "src/api/a.cpp:2:" would not satisfy "api/a.cpp:2:", so paths must be relative to the
      // directory passed in.
      EXPECT_NE(("\n" + r.output).find("\n" + want), std::string::npos) << r.output;
    }
    if (row.exit_code == 0) {
      EXPECT_EQ(r.output, "");
    }
  }
}

// Exit code 2 keeps a bad call apart from 1, which means that reads were found. A wrong path must
// not pass as a tree without reads.
TEST(ScriptsCheckEnvReadsTest, MissingDirectoryIsAUsageError) {
  SourceTree tree;
  auto missing = Check(tree.root() / "nothing-here");
  EXPECT_EQ(missing.exit_code, 2) << missing.output;
  auto none = base::Run({"bash", kScript}, 20s, config::ToolSearchPath());
  EXPECT_EQ(none.exit_code, 2) << none.output;
}

}  // namespace
}  // namespace qv
