// Shared fixtures of the database tests: a temporary directory, a migrated database in it that
// is also the process-wide handle, and a capture of the log records.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "db/database.h"
#include "db/init.h"
#include "logging/logger.h"

namespace qv::db::testing {

// TempDir makes a fresh directory and removes it with its contents.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qv-db-XXXXXX").string();
    char* made = mkdtemp(tmpl.data());
    if (made == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = made;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string File(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

// LogCapture collects the records written while it lives, in their JSON form.
class LogCapture {
 public:
  LogCapture() {
    logging::SetSinkForTest(
        [this](std::string_view line) {
          std::lock_guard<std::mutex> lock(mu_);
          lines_.emplace_back(line);
        },
        /*release=*/true);
  }
  ~LogCapture() { logging::SetSinkForTest(nullptr); }

  // Records returns every record written so far, parsed.
  std::vector<nlohmann::json> Records() const {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<nlohmann::json> out;
    for (const auto& line : lines_) {
      auto j = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
      if (!j.is_discarded()) out.push_back(std::move(j));
    }
    return out;
  }

  // WithMsg returns the records whose "msg" is `msg`.
  std::vector<nlohmann::json> WithMsg(std::string_view msg) const {
    std::vector<nlohmann::json> out;
    for (auto& r : Records()) {
      if (r.value("msg", "") == msg) out.push_back(r);
    }
    return out;
  }

  void Clear() {
    std::lock_guard<std::mutex> lock(mu_);
    lines_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// MigratedDB opens a fully migrated database in its own temporary directory and makes it the
// process-wide handle for the test's lifetime.
class MigratedDB {
 public:
  MigratedDB() {
    auto opened = OpenAndMigrate(dir_.File("test.sqlite"));
    if (!opened) throw std::runtime_error(opened.error().message);
    db_ = std::move(*opened);
    SetDBForTest(db_.get());
  }
  ~MigratedDB() { SetDBForTest(nullptr); }

  Database& db() { return *db_; }
  const TempDir& dir() const { return dir_; }

 private:
  TempDir dir_;
  std::unique_ptr<Database> db_;
};

}  // namespace qv::db::testing
