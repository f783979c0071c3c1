// Fake system tools for the service tests: a temporary directory that is the whole PATH while
// the fixture lives, holding shell scripts that record their argv before doing what the test
// scripted. Nothing of the host's service manager can run: a tool the test did not write is
// simply not found. Also resets the service layer's host paths and catalogue loader.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "../test_support.h"
#include "base/text.h"
#include "services/package_catalog_source.h"
#include "services/service_host_paths.h"

namespace qv::services::testing {

// Call is one recorded run: the tool's name, then its arguments.
using Call = std::vector<std::string>;

class FakeTools {
 public:
  FakeTools() {
    const char* old = getenv("PATH");
    if (old != nullptr) old_path_ = old;
    setenv("PATH", dir_.path().c_str(), 1);
    // No pm2 or sandbox helper outside the test's own tree, and a non-WSL kernel.
    ServiceHostPaths paths;
    paths.pm2_candidates = {};
    paths.sandbox_helpers = {};
    paths.proc_version = File("proc_version");
    WriteFile("proc_version", "Linux version 6.1.0-18-amd64 (gcc-12 (Debian 12.2.0-14))\n");
    SetServiceHostPaths(paths);
    SetPackageCatalogLoader(nullptr);
  }

  ~FakeTools() {
    SetPackageCatalogLoader(nullptr);
    SetServiceHostPaths(ServiceHostPaths{});
    if (old_path_) {
      setenv("PATH", old_path_->c_str(), 1);
    } else {
      unsetenv("PATH");
    }
  }

  FakeTools(const FakeTools&) = delete;
  FakeTools& operator=(const FakeTools&) = delete;

  const std::string& dir() const { return dir_.path(); }
  std::string File(std::string_view name) const { return dir_.File(name); }

  void WriteFile(std::string_view name, std::string_view content) const {
    dir_.Write(name, content);
  }

  // Write installs the executable script `name` (on PATH unless `name` holds a directory
  // part): it appends its argv to the call log, then runs `body` (POSIX sh; only builtins and
  // absolute paths, PATH holds nothing else).
  void Write(std::string_view name, std::string_view body) const {
    const std::string path = File(name);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    const std::string tool(std::filesystem::path(path).filename().string());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << "#!/bin/sh\n"
        << "{ printf '%s' '" << tool << "'; for a in \"$@\"; do printf '\\037%s' \"$a\"; done;"
        << " printf '\\n'; } >> '" << File("calls.log") << "'\n"
        << body << "\n";
    out.close();
    chmod(path.c_str(), 0755);
  }

  // WriteSudo installs a sudo that runs its arguments as the command (found on PATH).
  void WriteSudo() const { Write("sudo", "exec \"$@\""); }

  // Calls returns every recorded run in order; with a tool name, only that tool's.
  std::vector<Call> Calls(std::string_view tool = "") const {
    std::vector<Call> out;
    std::ifstream in(File("calls.log"), std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
      Call call = base::Split(line, "\037");
      if (tool.empty() || call.front() == tool) out.push_back(std::move(call));
    }
    return out;
  }

 private:
  qv::testing::TempDir dir_{"svc"};
  std::optional<std::string> old_path_;
};

}  // namespace qv::services::testing
