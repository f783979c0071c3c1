// Golden JSON of the live metrics snapshot: field order, null for never-filled lists and maps,
// "gpus" only when there are GPUs.
#include "models/system_metrics.h"

#include <gtest/gtest.h>

#include "base/json.h"

namespace qv::models {
namespace {

// Snapshots are filled by hand, dumped and compared as exact text, followed by checks that the
// part records compare member by member. Lists and maps other than GPUs keep "never filled" apart
// from "filled but empty": the first is written as null, the second as [] or {}. GPUs follow
// another rule, where an empty list drops the key.
TEST(ModelsSystemMetricsTest, NeverFilledListsAreNullAndNoGpusKey) {
  SystemMetrics m;
  // The unset frequency is still written, as 0.0, because it is a plain number with no absent
  // state.
  m.CPUUsage = 12.5;
  m.Uptime = "1h";
  EXPECT_EQ(base::DumpJSON(m.ToJSON()),
            R"({"cpu_usage":12.5,"per_core_cpu":null,"cpu_freq_mhz":0.0,"disk_space":null,)"
            R"("disks":null,"disk_io":null,"services":null,"memory":null,"swap":null,)"
            R"("network":null,"total_net_bytes":null,"uptime":"1h","load_average":null,)"
            R"("processes":null})");
}

TEST(ModelsSystemMetricsTest, FilledSnapshotGolden) {
  SystemMetrics m;
  m.CPUUsage = 3.5;
  m.PerCoreCPU = std::vector<double>{1.5, 5.5};
  m.CPUFreqMhz = 2400.5;
  // Map keys come out in sorted order, not in the order given: used, total, free is written as
  // free, total, used.
  m.DiskSpace = std::map<std::string, double>{{"used", 1.5}, {"total", 10.5}, {"free", 9.5}};
  m.Disks = std::vector<DiskPartition>{{"/", "/dev/sda1", "ext4", 10.5, 1.5, 9.5, 14.25}};
  m.DiskIO = std::map<std::string, double>{{"write_bytes_sec", 2.5}, {"read_bytes_sec", 1.5}};
  m.Services = std::map<std::string, bool>{{"nginx", true}, {"<db>", false}};
  m.Memory = std::map<std::string, double>{{"used", 2.5}, {"total", 8.5}};
  // An assigned empty map is written as {}, in contrast to the null of the test above.
  m.Swap = std::map<std::string, double>{};
  m.Network = std::map<std::string, nlohmann::ordered_json>{
      {"up", "1 KB/s"}, {"down", "2 KB/s"}, {"active_connections", 4}};
  // The largest uint64 must keep all its digits, which a detour through a signed or floating type
  // would lose.
  m.TotalNetBytes = std::map<std::string, uint64_t>{{"tx", 18446744073709551615u}, {"rx", 1}};
  m.Uptime = "2d";
  m.LoadAverage = std::vector<double>{0.5, 0.25, 0.125};
  m.Processes = std::vector<ProcessInfo>{};
  m.GPUs = {{0, "GPU & co", 50.5, 8192.5, 1024.5, 61.5}};
  EXPECT_EQ(base::DumpJSON(m.ToJSON()),
            R"({"cpu_usage":3.5,"per_core_cpu":[1.5,5.5],"cpu_freq_mhz":2400.5,)"
            R"("disk_space":{"free":9.5,"total":10.5,"used":1.5},)"
            R"("disks":[{"mount_point":"/","device":"/dev/sda1","fs_type":"ext4","total_gb":10.5,)"
            R"("used_gb":1.5,"free_gb":9.5,"used_pct":14.25}],)"
            R"("disk_io":{"read_bytes_sec":1.5,"write_bytes_sec":2.5},)"
            R"("services":{"\u003cdb\u003e":false,"nginx":true},"memory":{"total":8.5,"used":2.5},)"
            R"("swap":{},"network":{"active_connections":4,"down":"2 KB/s","up":"1 KB/s"},)"
            R"("total_net_bytes":{"rx":1,"tx":18446744073709551615},"uptime":"2d",)"
            R"("load_average":[0.5,0.25,0.125],"processes":[],)"
            R"("gpus":[{"index":0,"name":"GPU \u0026 co","usage_pct":50.5,"memory_total":8192.5,)"
            R"("memory_used":1024.5,"temp":61.5}]})");
}

TEST(ModelsSystemMetricsTest, PartsCompareByValue) {
  ProcessInfo a{42, "nginx", 1.5, 2.5};
  ProcessInfo b = a;
  EXPECT_EQ(a, b);
  // Changing one member of the copy is enough to break equality and leaves the original as it was.
  b.PID = 43;
  EXPECT_FALSE(a == b);
  EXPECT_EQ(base::DumpJSON(a.ToJSON()), R"({"pid":42,"name":"nginx","cpu":1.5,"mem":2.5})");
  GpuMetric g{1, "x", 0, 0, 0, 0};
  EXPECT_EQ(g, (GpuMetric{1, "x", 0, 0, 0, 0}));
  DiskPartition d{"/", "d", "ext4", 1, 2, 3, 4};
  // Only the file system type differs here.
  EXPECT_FALSE(d == (DiskPartition{"/", "d", "xfs", 1, 2, 3, 4}));
}

}  // namespace
}  // namespace qv::models
