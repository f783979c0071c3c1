// Tests of WSL detection and the runtime policy.
#include "platform/wsl.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "../test_support.h"

namespace qv::platform {
namespace {

using ::qv::testing::TempDir;

// Writes sample kernel version texts to temporary files and checks that IsWSL and GetRuntimePolicy
// agree on each. Either "microsoft" in any letter case or "wsl" marks the host as WSL. An empty or
// missing file counts as bare metal.
TEST(PlatformWSLTest, IsWSLAndRuntimePolicy) {
  TempDir dir;
  struct Row {
    const char* name;
    const char* content;  // nullptr: no file
    bool want;
  } rows[] = {
      {"WSL2 kernel",
       "Linux version 5.15.153.1-microsoft-standard-WSL2 (root@941d701f84f1) (gcc (GCC) 11.2.0) "
       "#1 SMP Fri Mar 29 23:14:13 UTC 2024\n",
       true},
      {"distribution kernel",
       "Linux version 6.1.0-18-amd64 (debian-kernel@lists.debian.org) (gcc-12 (Debian "
       "12.2.0-14) 12.2.0) #1 SMP PREEMPT_DYNAMIC Debian 6.1.76-1 (2024-02-01)\n",
       false},
      {"upper-case MICROSOFT", "Linux version 4.4.0-19041-MICROSOFT (Microsoft@Microsoft.com)\n",
       true},
      {"wsl alone", "Linux version 6.6.0 (builder) wsl build\n", true},
      {"empty file", "", false},
      {"missing file", nullptr, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The row's index in the array names its file, so no row sees another's text and the
    // missing-file row gets a path that was never written.
    const std::string path = dir.File(std::string("version-") + std::to_string(&row - rows));
    if (row.content != nullptr) {
      // The temporary stream closes at the end of this statement, so the text is on disk before
      // IsWSL reads it.
      std::ofstream(path) << row.content;
    }
    EXPECT_EQ(IsWSL(path), row.want);
    RuntimePolicy p = GetRuntimePolicy(path);
    EXPECT_EQ(p.type, row.want ? "WSL" : "bare-metal");
    EXPECT_EQ(p.sandbox, row.want ? "bypassed" : "active");
  }
}

}  // namespace
}  // namespace qv::platform
