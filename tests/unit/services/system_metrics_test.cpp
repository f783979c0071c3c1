// The live snapshot on a fake host: the first-call figures (golden), rates between calls
// (elapsed time, the 10 ms floor, counters that go backwards, unreadable sources), mount
// filtering, the process cache, graphics cards, neutral values for every missing source, and
// many callers at once.
#include "services/system_metrics.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/json.h"
#include "metrics_fixture.h"

namespace qv::services {
namespace {

using namespace std::chrono_literals;
using testing::CollectorRig;
using testing::kGiB;

// Drives MetricsCollector over a fake host whose files, clock and file-system sizes belong to a
// CollectorRig, and compares the snapshots with figures worked out by hand. Rate tests follow one
// order: write the counters, make the collector, take a snapshot as the baseline, advance the
// clock, rewrite the counters and take another snapshot. The CPU baseline is already read when the
// collector is made, so files that are to count as the start must be in place before Make. Further
// tests remove or spoil sources to fix what stands in for a missing figure. The last two run the
// collector under several threads and on the real host.
std::string Down(const models::SystemMetrics& m) { return m.Network->at("down"); }
std::string Up(const models::SystemMetrics& m) { return m.Network->at("up"); }

// Keeps the order of the snapshot's list. It dereferences Disks unchecked, so callers need a
// snapshot whose mount table was readable.
std::vector<std::string> MountPoints(const models::SystemMetrics& m) {
  std::vector<std::string> out;
  for (const auto& d : *m.Disks) out.push_back(d.MountPoint);
  return out;
}

TEST(ServicesMetricsSnapshotTest, FirstSnapshotMatchesGolden) {
  CollectorRig rig;
  auto c = rig.Make();
  // The newline is added because the file is compared as a whole, its final line end included.
  std::string got = base::DumpJSON(c->Snapshot().ToJSON()) + "\n";
  std::string golden_path = testing::FixtureSource() + "/golden_snapshot.json";
  // Only the exact value "1" rewrites the file; an unset variable or another value goes on to the
  // comparison.
  if (const char* update = std::getenv("QV_UPDATE_GOLDEN"); update && std::string(update) == "1") {
    // The stream is a temporary, so the file is flushed and closed at the end of this statement.
    // The test then counts as skipped, so that a rewrite is not mistaken for a pass.
    std::ofstream(golden_path) << got;
    GTEST_SKIP() << "golden file rewritten: review the diff";
  }
  std::ifstream in(golden_path);
  std::stringstream want;
  // If the golden file can't be opened, this leaves an empty text and the comparison fails.
  want << in.rdbuf();
  EXPECT_EQ(got, want.str()) << "regenerate with QV_UPDATE_GOLDEN=1 and review the diff";
}

TEST(ServicesMetricsSnapshotTest, FirstSnapshotFigures) {
  CollectorRig rig;
  auto c = rig.Make();
  models::SystemMetrics m = c->Snapshot();
  // The CPU baseline was taken at construction from the same counters: nothing grew.
  EXPECT_EQ(m.CPUUsage, 0);
  EXPECT_EQ(m.PerCoreCPU, (std::vector<double>{0, 0}));
  EXPECT_EQ(m.CPUFreqMhz, 3200);
  EXPECT_EQ(Down(m), "0 B/s");
  EXPECT_EQ(Up(m), "0 B/s");
  EXPECT_EQ(m.DiskIO,
            (std::map<std::string, double>{{"read_bytes_sec", 0}, {"write_bytes_sec", 0}}));
  // Memory and swap are given in GiB, not bytes, so half a GiB of used swap is 0.5.
  EXPECT_EQ(m.Memory, (std::map<std::string, double>{{"total", 16}, {"used", 8}}));
  EXPECT_EQ(m.Swap, (std::map<std::string, double>{{"total", 2}, {"used", 0.5}}));
  EXPECT_EQ(m.DiskSpace,
            (std::map<std::string, double>{{"free", 60}, {"total", 100}, {"used", 40}}));
  EXPECT_EQ(m.TotalNetBytes,
            (std::map<std::string, uint64_t>{{"rx", 5'001'000}, {"tx", 2'001'000}}));
  EXPECT_EQ(m.Network->at("active_connections"), 3);
  EXPECT_EQ(m.Uptime, "3d 4h 5m");
  EXPECT_EQ(m.LoadAverage, (std::vector<double>{0.5, 0.25, 0.1}));
  EXPECT_EQ(m.Services, (std::map<std::string, bool>{}));
  // The map must appear in the JSON as an empty object; neither null nor a missing key would pass.
  EXPECT_EQ(base::DumpJSON(m.ToJSON()).find("\"services\":{}") != std::string::npos, true);
}

TEST(ServicesMetricsSnapshotTest, CpuShareSinceConstruction) {
  CollectorRig rig;
  auto c = rig.Make();
  // +300 busy, +700 idle in total; core 0 got all the busy time, core 1 none.
  rig.host.Write("proc/stat",
                 "cpu  1200 0 600 8700 500 0 0 0 0 0\n"
                 "cpu0 700 0 350 4000 250 0 0 0 0 0\n"
                 "cpu1 500 0 250 4700 250 0 0 0 0 0\n");
  models::SystemMetrics m = c->Snapshot();
  // 300 of the 1000 added ticks are busy. The total comes from the summed line and is no mean of
  // the cores, which would be 50.
  EXPECT_DOUBLE_EQ(m.CPUUsage, 30.0);
  EXPECT_EQ(m.PerCoreCPU, (std::vector<double>{100, 0}));
  // The next call measures against the counters just read.
  EXPECT_EQ(c->Snapshot().CPUUsage, 0);
}

TEST(ServicesMetricsSnapshotTest, NetworkAndDiskRatesOverElapsedTime) {
  CollectorRig rig;
  rig.host.WriteNetDev(1'000'000, 500'000);
  rig.host.WriteDiskstats(1000, 2000);
  auto c = rig.Make();
  // The result is dropped; the call is made so that the starting counters and their time are on
  // record for the next one.
  c->Snapshot();
  rig.clock.Advance(2s);
  rig.host.WriteNetDev(1'000'000 + 20 * 1024 * 1024, 500'000 + 3072);
  rig.host.WriteDiskstats(1000 + 4096, 2000 + 8);  // +2 MiB read, +4 KiB written
  models::SystemMetrics m = c->Snapshot();
  // 20 MiB over 2 s is 10 MiB/s and 3072 bytes over 2 s is 1536 B/s. The texts step their units by
  // 1024 although they say MB and KB.
  EXPECT_EQ(Down(m), "10.0 MB/s");
  EXPECT_EQ(Up(m), "1.5 KB/s");
  // The disk counters are in sectors of 512 bytes: 4096 sectors are 2 MiB, so 1 MiB/s over 2 s,
  // and 8 sectors are 4096 bytes, so 2048 B/s.
  EXPECT_DOUBLE_EQ(m.DiskIO->at("read_bytes_sec"), 1024.0 * 1024.0);
  EXPECT_DOUBLE_EQ(m.DiskIO->at("write_bytes_sec"), 2048.0);
  EXPECT_EQ(m.TotalNetBytes->at("rx"), 1'000'000u + 20 * 1024 * 1024);
}

TEST(ServicesMetricsSnapshotTest, TinyGapsDivideByTenMilliseconds) {
  struct Row {
    const char* name;
    std::chrono::nanoseconds gap;
    const char* want_down;
  };
  // Each row moves 1024 bytes. Over the floor of 0.01 s that is 102400 B/s, or 100.0 KB/s; without
  // the floor 5 ms would give twice as much and 0 ns would divide by zero.
  const Row rows[] = {
      {"no time at all", 0ns, "100.0 KB/s"},
      {"5 ms", 5ms, "100.0 KB/s"},
      {"exactly 10 ms", 10ms, "100.0 KB/s"},
      {"20 ms", 20ms, "50.0 KB/s"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // A new rig for each row, so that no counter or clock reading carries over from the row
    // before.
    CollectorRig rig;
    rig.host.WriteNetDev(0, 0);
    rig.host.WriteDiskstats(0, 0);
    auto c = rig.Make();
    c->Snapshot();
    rig.clock.Advance(r.gap);
    rig.host.WriteNetDev(1024, 0);
    rig.host.WriteDiskstats(2, 0);  // 1024 bytes
    models::SystemMetrics m = c->Snapshot();
    EXPECT_EQ(Down(m), r.want_down);
    // The doubles are compared exactly, so the expected value goes through the same floor and
    // division as the rate.
    EXPECT_EQ(m.DiskIO->at("read_bytes_sec"),
              1024 / std::max(0.01, std::chrono::duration<double>(r.gap).count()));
  }
}

TEST(ServicesMetricsSnapshotTest, CountersGoingBackwardsGiveZeroRates) {
  CollectorRig rig;
  rig.host.WriteNetDev(50'000'000, 40'000'000);
  rig.host.WriteDiskstats(90'000, 80'000);
  auto c = rig.Make();
  c->Snapshot();
  rig.clock.Advance(3s);
  // An interface was re-created and a disk removed: both sums fell.
  rig.host.WriteNetDev(1000, 40'000'000 + 3 * 1024);
  rig.host.WriteDiskstats(10, 80'000);
  models::SystemMetrics m = c->Snapshot();
  // 1000 less 50,000,000 would wrap to a huge number in unsigned arithmetic, so a fall has to be
  // caught before the subtraction.
  EXPECT_EQ(Down(m), "0 B/s");
  // Each direction is judged by itself: sent bytes grew by 3 KiB in 3 s although received bytes
  // fell.
  EXPECT_EQ(Up(m), "1.0 KB/s");
  EXPECT_EQ(m.DiskIO->at("read_bytes_sec"), 0);
  EXPECT_EQ(m.DiskIO->at("write_bytes_sec"), 0);
  // The lower counters are the new baseline: growth from them counts again.
  rig.clock.Advance(1s);
  rig.host.WriteNetDev(1000 + 2048, 40'000'000 + 3 * 1024);
  // 2048 bytes in 1 s, counted from 1000. Had the old 50,000,000 stayed as the baseline, this
  // would still read as a fall.
  EXPECT_EQ(Down(c->Snapshot()), "2.0 KB/s");
}

TEST(ServicesMetricsSnapshotTest, UnreadableCountersKeepTheBaseline) {
  CollectorRig rig;
  rig.host.WriteNetDev(0, 0);
  rig.host.WriteDiskstats(0, 0);
  auto c = rig.Make();
  c->Snapshot();
  rig.clock.Advance(1s);
  rig.host.Remove("proc/net/dev");
  rig.host.Remove("proc/diskstats");
  models::SystemMetrics gap = c->Snapshot();
  // An empty text means the counters could not be read, whereas "0 B/s" means they were read and
  // had not grown.
  EXPECT_EQ(Down(gap), "");
  EXPECT_EQ(Up(gap), "");
  EXPECT_EQ(gap.TotalNetBytes, (std::map<std::string, uint64_t>{{"rx", 0}, {"tx", 0}}));
  // The disk rates are plain numbers and have no such mark: an unreadable source looks the same as
  // an idle disk.
  EXPECT_EQ(gap.DiskIO->at("read_bytes_sec"), 0);
  // Back after 3 more seconds: measured against the reading of 4 s ago.
  rig.clock.Advance(3s);
  rig.host.WriteNetDev(4 * 1024 * 1024, 0);
  rig.host.WriteDiskstats(8, 0);
  models::SystemMetrics m = c->Snapshot();
  // 4 MiB over 4 s. If the failed call had moved the baseline time, the same bytes over 3 s would
  // give 1.3 MB/s.
  EXPECT_EQ(Down(m), "1.0 MB/s");
  // 8 sectors are 4096 bytes, spread over the same 4 s.
  EXPECT_EQ(m.DiskIO->at("read_bytes_sec"), 1024);
  // An interface table without interfaces counts as unreadable too.
  rig.host.Write("proc/net/dev", "Inter-|   Receive\n face |bytes\n");
  EXPECT_EQ(Down(c->Snapshot()), "");
}

TEST(ServicesMetricsSnapshotTest, MountsFilteredAndDeduplicated) {
  CollectorRig rig;
  auto c = rig.Make();
  models::SystemMetrics m = c->Snapshot();
  ASSERT_TRUE(m.Disks);
  // Fields of the mount table are separated by spaces and a space inside a path is written as an
  // escape, so the last name also shows that escapes are decoded.
  EXPECT_EQ(MountPoints(m), (std::vector<std::string>{"/", "/data", "/mnt/my disk"}));
  // squashfs is never asked; "/" and "/broken" are asked once although listed twice, and a
  // failing first entry also hides the second; a zero-sized file system is dropped.
  EXPECT_EQ(rig.statfs.Asked(),
            (std::vector<std::string>{"/", "/data", "/mnt/my disk", "/empty", "/broken"}));
  const models::DiskPartition& data = (*m.Disks)[1];
  // The sizes are total, used and free, and the last figure is the used share in per cent: 256 of
  // 1024 is 25.
  EXPECT_EQ(data, (models::DiskPartition{"/data", "/dev/nvme0n1p1", "xfs", 1024, 256, 768, 25}));
}

TEST(ServicesMetricsSnapshotTest, ExcludedTypesStayOutWithoutFilesystemsList) {
  CollectorRig rig;
  // Without this file the collector can't learn from the host which types have no device behind
  // them, so its own exclusions have to do the work.
  rig.host.Remove("proc/filesystems");
  auto c = rig.Make();
  models::SystemMetrics m = c->Snapshot();
  EXPECT_EQ(MountPoints(m), (std::vector<std::string>{"/", "/data", "/mnt/my disk"}));
  // The result alone would not tell a mount that was passed over from one that was asked and then
  // dropped; these must not be asked at all.
  for (const auto& p : rig.statfs.Asked()) {
    SCOPED_TRACE(p);
    EXPECT_NE(p, "/run");
    EXPECT_NE(p, "/snap/core");
    EXPECT_NE(p, "/var/lib/docker/overlay2/abc/merged");
  }
}

TEST(ServicesMetricsSnapshotTest, RootTotalsNeedAnIncludedRootMount) {
  struct Row {
    const char* name;
    const char* mounts;
    std::vector<std::string> want_points;
  };
  const Row rows[] = {
      {"no root mount", "/dev/nvme0n1p1 /data xfs rw 0 0\n", {"/data"}},
      {"root on overlay", "overlay / overlay rw 0 0\n/dev/nvme0n1p1 /data xfs rw 0 0\n", {"/data"}},
      {"root on tmpfs", "tmpfs / tmpfs rw 0 0\n/dev/nvme0n1p1 /data xfs rw 0 0\n", {"/data"}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    CollectorRig rig;
    rig.host.Remove("proc/filesystems");  // so the snapshot's own exclusions decide
    rig.host.Write("proc/self/mounts", r.mounts);
    // The collector lives for this statement only; the snapshot is held by value and outlasts it.
    models::SystemMetrics m = rig.Make()->Snapshot();
    // DiskSpace describes the root mount alone. /data is listed among the disks but does not stand
    // in for "/", and the three keys stay present with zeros.
    EXPECT_EQ(m.DiskSpace, (std::map<std::string, double>{{"free", 0}, {"total", 0}, {"used", 0}}));
    EXPECT_EQ(MountPoints(m), r.want_points);
  }
}

TEST(ServicesMetricsSnapshotTest, UnreadableMountTableGivesNullDisks) {
  CollectorRig rig;
  rig.host.Remove("proc/self/mounts");
  models::SystemMetrics m = rig.Make()->Snapshot();
  // Null says that the mounts are unknown, which an empty list would not. The totals below fall
  // back to zero instead.
  EXPECT_FALSE(m.Disks);
  EXPECT_EQ(m.DiskSpace->at("total"), 0);
  EXPECT_NE(base::DumpJSON(m.ToJSON()).find("\"disks\":null"), std::string::npos);
}

TEST(ServicesMetricsSnapshotTest, TopProcessesByLifetimeCpuShare) {
  CollectorRig rig;
  models::SystemMetrics m = rig.Make()->Snapshot();
  ASSERT_TRUE(m.Processes);
  std::vector<std::string> names;
  for (const auto& p : *m.Processes) names.push_back(p.Name);
  // The list is sorted by falling CPU share and cut to ten. The process table puts names in
  // parentheses, so one with parentheses of its own also checks where the parser ends the name.
  EXPECT_EQ(names, (std::vector<std::string>{"nginx", "worker-12", "worker-11", "worker-10",
                                             "my (weird) proc", "worker-9", "worker-8", "worker-7",
                                             "worker-6", "worker-5"}));
  const models::ProcessInfo& nginx = m.Processes->front();
  EXPECT_EQ(nginx.PID, 42);
  // 700 CPU seconds over a life of 3959.99 s; 8 MiB resident of 16 GiB.
  EXPECT_NEAR(nginx.CPU, 100 * 700 / 3959.99, 1e-9);
  // 8 MiB of 16384 MiB is 1/2048, which times 100 is this figure.
  EXPECT_DOUBLE_EQ(nginx.Mem, 0.048828125);
  // Block-I/O delay counts as process time: worker-12 has 7.2 + 0.72 s over 59.99 s.
  EXPECT_NEAR((*m.Processes)[1].CPU, 100 * 7.92 / 59.99, 1e-9);
}

TEST(ServicesMetricsSnapshotTest, ProcessListCachedForFiveSeconds) {
  CollectorRig rig;
  auto c = rig.Make();
  // auto keeps the list itself; a reference into the snapshot would dangle once this statement
  // ends.
  auto first = *c->Snapshot().Processes;
  // Changes what a scan would find, so a list that still begins with nginx must come from the
  // cache.
  rig.host.Remove("proc/42");  // nginx ends
  rig.clock.Advance(4s);
  EXPECT_EQ(*c->Snapshot().Processes, first) << "within 5 s the cached list is returned";
  rig.clock.Advance(1s);
  EXPECT_EQ(*c->Snapshot().Processes, first) << "exactly 5 s is not more than 5 s";
  rig.clock.Advance(1ms);
  // The age counts from the scan: 4 s, 1 s and 1 ms make 5.001 s. If handing out the cached list
  // renewed it, the age here would be 1 ms and nginx would still lead.
  auto rescanned = *c->Snapshot().Processes;
  EXPECT_NE(rescanned.front().Name, "nginx");
  // The list is full again because the host has more than ten processes and the next in rank moves
  // up.
  EXPECT_EQ(rescanned.size(), 10u);
}

TEST(ServicesMetricsSnapshotTest, EmptyCacheRescansAtOnce) {
  CollectorRig rig;
  // Moved out of proc rather than deleted, so that the same process can come back whole further
  // down.
  std::filesystem::rename(rig.host.Path("proc/42"), rig.host.Path("hidden-42"));
  // Only unreadable processes: the scan finds nothing and the list is null.
  for (const char* pid : {"1", "100", "200", "400"}) rig.host.Remove(std::string("proc/") + pid);
  for (int n = 1001; n <= 1012; ++n) rig.host.Remove("proc/" + std::to_string(n));
  auto c = rig.Make();
  EXPECT_FALSE(c->Snapshot().Processes);
  // A process appears; no time has passed, but an empty cache is always rescanned.
  std::filesystem::rename(rig.host.Path("hidden-42"), rig.host.Path("proc/42"));
  auto m = c->Snapshot();
  // Must hold before front() is used: a null list has no first element.
  ASSERT_TRUE(m.Processes);
  EXPECT_EQ(m.Processes->front().Name, "nginx");
}

TEST(ServicesMetricsSnapshotTest, GraphicsCards) {
  CollectorRig rig;
  auto c = rig.Make();
  models::SystemMetrics m = c->Snapshot();
  ASSERT_EQ(m.GPUs.size(), 4u);
  // The name is the only figure filled in for these cards; the measured values stay 0.
  EXPECT_EQ(m.GPUs[0], (models::GpuMetric{0, "GA102 [GeForce RTX 3090]", 0, 0, 0, 0}));
  EXPECT_EQ(m.GPUs[1], (models::GpuMetric{1, "GPU", 0, 0, 0, 0})) << "no PCI information";
  EXPECT_EQ(m.GPUs[2], (models::GpuMetric{2, "GPU", 0, 0, 0, 0})) << "no product name";
  EXPECT_EQ(m.GPUs[3], (models::GpuMetric{3, "GP106 [GeForce GTX 1060 6GB]", 0, 0, 0, 0}));

  // With gpus off the list is empty although the cards are still present on the host.
  EXPECT_TRUE(c->Snapshot({.scaling_freq_file = true, .gpus = false}).GPUs.empty());
  rig.host.Remove("sys/class/drm");
  std::string json = base::DumpJSON(c->Snapshot().ToJSON());
  // Without cards the key is left out of the JSON altogether, unlike disks and processes, which
  // are written as null.
  EXPECT_EQ(json.find("\"gpus\""), std::string::npos);
}

TEST(ServicesMetricsSnapshotTest, CpuFrequencySources) {
  CollectorRig rig;
  auto c = rig.Make();
  // The two sources hold different values, 3200 in the scaling file and 2400 in cpuinfo, so each
  // result shows which one was read.
  EXPECT_EQ(c->LiveCpuFreq(), 3200);
  EXPECT_EQ(c->LiveCpuFreq(false), 2400) << "the scaling file is not read";
  EXPECT_EQ(c->Snapshot({.scaling_freq_file = false, .gpus = true}).CPUFreqMhz, 2400);
  rig.host.Write("sys/devices/system/cpu/cpu0/cpufreq/scaling_cur_freq", "busy\n");
  // A scaling file that holds no number counts as unreadable, and cpuinfo is asked next.
  EXPECT_EQ(c->LiveCpuFreq(), 2400);
  rig.host.Remove("proc/cpuinfo");
  // The scaling file still says "busy", so now neither source gives a number.
  EXPECT_EQ(c->LiveCpuFreq(), 0);
}

TEST(ServicesMetricsSnapshotTest, NonFiniteFiguresBecomeZero) {
  CollectorRig rig;
  rig.host.Write("sys/devices/system/cpu/cpu0/cpufreq/scaling_cur_freq", "nan\n");
  rig.host.Write("proc/loadavg", "inf -inf nan 1/2 3\n");
  models::SystemMetrics m = rig.Make()->Snapshot();
  // "nan" does parse as a number, so there is no fallback to the 2400 of cpuinfo; the value itself
  // is replaced by 0.
  EXPECT_EQ(m.CPUFreqMhz, 0);
  EXPECT_EQ(m.LoadAverage, (std::vector<double>{0, 0, 0}));
  std::string json = base::DumpJSON(m.ToJSON());
  EXPECT_EQ(json.find("null,\"cpu_freq"), std::string::npos);
}

TEST(ServicesMetricsSnapshotTest, EverySourceMissingGivesNeutralValues) {
  // Declared before the collector, which is given a pointer to it, so that the clock is destroyed
  // after its user.
  base::FakeClock clock;
  MetricsOptions o;
  o.roots = {"/nonexistent-qv-proc", "/nonexistent-qv-sys"};
  o.clock = &clock;
  o.statfs = [](const std::string&) { return std::optional<platform::FsUsage>(); };
  o.pci_product = [](uint16_t, uint16_t) { return std::optional<std::string>(); };
  // A netlink query goes to the running kernel, not to the roots above, and would bring in the
  // real connection count.
  o.tcp_netlink = false;
  MetricsCollector c(o);
  // Two calls with time between them, so that the step which computes rates also runs with nothing
  // to read.
  c.Snapshot();
  clock.Advance(2s);
  EXPECT_EQ(base::DumpJSON(c.Snapshot().ToJSON()),
            R"({"cpu_usage":0.0,"per_core_cpu":null,"cpu_freq_mhz":0.0,)"
            R"("disk_space":{"free":0.0,"total":0.0,"used":0.0},"disks":null,)"
            R"("disk_io":{"read_bytes_sec":0.0,"write_bytes_sec":0.0},"services":{},)"
            R"("memory":{"total":0.0,"used":0.0},"swap":{"total":0.0,"used":0.0},)"
            R"("network":{"active_connections":0,"down":"","up":""},)"
            R"("total_net_bytes":{"rx":0,"tx":0},"uptime":"Unknown",)"
            R"("load_average":[0.0,0.0,0.0],"processes":null})");
}

TEST(ServicesMetricsConcurrencyTest, ManyCallersShareOneSetOfBaselines) {
  CollectorRig rig;
  rig.host.WriteNetDev(0, 0);
  rig.host.WriteDiskstats(0, 0);
  auto c = rig.Make();
  constexpr int kThreads = 8;
  constexpr int kCalls = 40;
  // The threads only set this flag; the one expectation on it runs after they have been joined.
  std::atomic<bool> bad{false};
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    uint64_t rx = 0, sectors = 0;
    while (!stop.load()) {
      rx += 4096;
      // 8 sectors are 4096 bytes, the same step as the received bytes.
      sectors += 8;
      rig.host.WriteNetDev(rx, rx / 2);
      rig.host.WriteDiskstats(sectors, sectors);
      rig.clock.Advance(7ms);
    }
  });
  std::vector<std::thread> callers;
  for (int t = 0; t < kThreads; ++t) {
    callers.emplace_back([&] {
      for (int i = 0; i < kCalls; ++i) {
        models::SystemMetrics m = c->Snapshot();
        // One step of 4096 bytes over the 10 ms floor is 409600 B/s, so the limit of 1e9 below
        // leaves wide room for steps that fall between two readings.
        double r = m.DiskIO->at("read_bytes_sec");
        double w = m.DiskIO->at("write_bytes_sec");
        // The counters grow by 4 KiB per 7 ms at most per step: a rate far above that would
        // mean a counter paired with another caller's time.
        if (!std::isfinite(r) || !std::isfinite(w) || r < 0 || w < 0 || r > 1e9) bad = true;
        if (!m.Processes || m.Processes->size() != 10) bad = true;
      }
    });
  }
  for (auto& t : callers) t.join();
  // Set after the callers are done, so that the files keep changing during their whole run. The
  // writer is joined before the rig it uses goes out of scope.
  stop = true;
  writer.join();
  EXPECT_FALSE(bad.load());
}

TEST(ServicesMetricsLiveHostTest, LiveHostSnapshotIsComplete) {
  // Built without options, so it reads the machine the test runs on; the checks are therefore
  // ranges and presence, not exact figures.
  MetricsCollector collector;
  models::SystemMetrics m = GetSystemMetricsCore(collector);
  EXPECT_GE(m.CPUUsage, 0);
  EXPECT_LE(m.CPUUsage, 100);
  EXPECT_GT(m.Memory->at("total"), 0);
  EXPECT_EQ(m.LoadAverage->size(), 3u);
  EXPECT_TRUE(m.Processes) << "this process at least is running";
  EXPECT_NE(m.Uptime, "Unknown");
  EXPECT_GE(collector.LiveCpuFreq(), 0);
}

}  // namespace
}  // namespace qv::services
