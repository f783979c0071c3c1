// A private, writable copy of the fake host under tests/fixtures/proc-basic, a fake statvfs
// with a fixed table, and a collector over both, for the live metrics tests.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "../test_support.h"
#include "base/clock.h"
#include "platform/fs_usage.h"
#include "platform/pci_names.h"
#include "services/system_metrics.h"

namespace qv::services::testing {

inline std::string FixtureSource() {
  return std::string(QV_SOURCE_DIR) + "/tests/fixtures/proc-basic";
}

constexpr uint64_t kGiB = 1ull << 30;

// FixtureHost copies the fixture tree into a fresh temporary directory.
class FixtureHost {
 public:
  FixtureHost() {
    std::filesystem::copy(FixtureSource(), dir_.path(), std::filesystem::copy_options::recursive);
  }
  FixtureHost(const FixtureHost&) = delete;
  FixtureHost& operator=(const FixtureHost&) = delete;

  platform::HostRoots Roots() const { return {dir_.File("proc"), dir_.File("sys")}; }
  std::string Path(const std::string& rel) const { return dir_.File(rel); }

  // Write replaces a file atomically (a reader never sees half of it).
  void Write(const std::string& rel, const std::string& content) const {
    std::string tmp = Path(rel) + ".tmp";
    std::filesystem::create_directories(std::filesystem::path(Path(rel)).parent_path());
    std::ofstream(tmp, std::ios::binary | std::ios::trunc) << content;
    std::filesystem::rename(tmp, Path(rel));
  }
  void Remove(const std::string& rel) const { std::filesystem::remove_all(Path(rel)); }

  // WriteNetDev writes /proc/net/dev with one interface carrying the given counters.
  void WriteNetDev(uint64_t rx, uint64_t tx) const {
    Write("proc/net/dev",
          "Inter-|   Receive |  Transmit\n face |bytes packets|bytes packets\n  eth0: " +
              std::to_string(rx) + " 1 0 0 0 0 0 0 " + std::to_string(tx) + " 1 0 0 0 0 0 0\n");
  }
  // WriteDiskstats writes /proc/diskstats with sda carrying the given sector counters.
  void WriteDiskstats(uint64_t read_sectors, uint64_t write_sectors) const {
    Write("proc/diskstats", "   8       0 sda 1 0 " + std::to_string(read_sectors) + " 1 1 0 " +
                                std::to_string(write_sectors) + " 1 0 1 1\n");
  }

 private:
  qv::testing::TempDir dir_{"metrics"};
};

// FakeStatFS answers from a table and records which mount points were asked.
class FakeStatFS {
 public:
  FakeStatFS() {
    table_["/"] = platform::FsUsage{100 * kGiB, 60 * kGiB, 40 * kGiB, 40.0};
    table_["/data"] = platform::FsUsage{1024 * kGiB, 768 * kGiB, 256 * kGiB, 25.0};
    table_["/mnt/my disk"] = platform::FsUsage{10 * kGiB, 5 * kGiB, 5 * kGiB, 50.0};
    table_["/empty"] = platform::FsUsage{0, 0, 0, 0};
  }
  StatFSFunc Func() {
    return [this](const std::string& path) -> std::optional<platform::FsUsage> {
      std::lock_guard lock(mu_);
      asked_.push_back(path);
      auto it = table_.find(path);
      if (it == table_.end()) return std::nullopt;
      return it->second;
    };
  }
  std::vector<std::string> Asked() {
    std::lock_guard lock(mu_);
    return asked_;
  }
  void ClearAsked() {
    std::lock_guard lock(mu_);
    asked_.clear();
  }

 private:
  std::mutex mu_;
  std::map<std::string, platform::FsUsage> table_;
  std::vector<std::string> asked_;
};

// CollectorRig is a fixture host, a fake clock, a fake statvfs and the fixture's PCI names.
struct CollectorRig {
  FixtureHost host;
  base::FakeClock clock;
  FakeStatFS statfs;
  platform::PciNames pci{FixtureSource() + "/pci.ids"};

  MetricsOptions Options() {
    MetricsOptions o;
    o.roots = host.Roots();
    o.clock = &clock;
    o.statfs = statfs.Func();
    o.pci_product = [this](uint16_t v, uint16_t d) { return pci.ProductName(v, d); };
    o.clock_ticks = 100;
    o.page_size = 4096;
    o.tcp_netlink = false;
    return o;
  }
  std::unique_ptr<MetricsCollector> Make() { return std::make_unique<MetricsCollector>(Options()); }
};

}  // namespace qv::services::testing
