// Filling the live host snapshot from the /proc and /sys readers, with the rate baselines
// shared by all callers.
#include "services/system_metrics.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <set>

#include "platform/pci_names.h"
#include "platform/tcp_diag.h"
#include "services/metrics_text.h"

namespace qv::services {
namespace {

using SteadyTime = std::chrono::steady_clock::time_point;

// Builds one snapshot of the host by asking each reader in turn and turning raw counters into
// percentages, rates and GiB. CPU, disk and network figures are differences against baselines that
// the previous call left behind, so those steps read, compute and replace under baseline_mu_. The
// process list comes from a cache with its own lock, while the partition and graphics card steps
// keep no state. Snapshot runs the steps, replaces non-finite numbers with 0 and fills the record;
// a source that cannot be read leaves its default and does not stop the rest.
constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;

// A rate divides by at least 10 ms, so two snapshots taken back to back do not turn a few
// bytes into an absurd figure.
constexpr double kMinElapsedSeconds = 0.01;

// The result is never below 0.01, so callers can divide by it unchecked: a gap of 2 ms counts as
// 10 ms.
double ElapsedSeconds(SteadyTime now, SteadyTime before) {
  double s = std::chrono::duration<double>(now - before).count();
  return std::max(s, kMinElapsedSeconds);
}

// CounterRate is the growth of a cumulative counter per second; 0 when the counter went
// backwards, and 0 instead of a non-finite result.
double CounterRate(uint64_t now, uint64_t before, double elapsed) {
  // Both values are unsigned, so this test must come before the subtraction. Growth from 3000 to
  // 5000 over 2 seconds gives 1000 per second.
  if (now < before) return 0;
  double r = static_cast<double>(now - before) / elapsed;
  return std::isfinite(r) ? r : 0;
}

double Finite(double v) { return std::isfinite(v) ? v : 0; }

double ToGiB(uint64_t bytes) { return static_cast<double>(bytes) / kGiB; }

// These types are memory-backed, read-only images or layers over another file system, so listing
// them would not describe a disk. The match is exact and case-sensitive.
bool ExcludedFsType(const std::string& type) {
  return type == "squashfs" || type == "tmpfs" || type == "devtmpfs" || type == "overlay";
}

// sysconf answers -1 for a value it cannot give; the fallback then keeps the later divisions by
// clock ticks and products with the page size meaningful.
int64_t SysconfOr(int name, int64_t fallback) {
  long v = ::sysconf(name);
  return v > 0 ? v : fallback;
}

}  // namespace

// The argument is moved into options_ first, so everything after it reads options_ and not the
// emptied parameter. This relies on options_ being declared first in the class, because members
// are initialised in declaration order.
MetricsCollector::MetricsCollector(MetricsOptions options)
    : options_(std::move(options)),
      clock_(options_.clock != nullptr ? *options_.clock : base::SystemClock::Instance()),
      clock_ticks_(options_.clock_ticks > 0 ? options_.clock_ticks : SysconfOr(_SC_CLK_TCK, 100)),
      page_size_(options_.page_size > 0 ? options_.page_size : SysconfOr(_SC_PAGESIZE, 4096)),
      proc_stat_(options_.roots),
      meminfo_(options_.roots),
      mounts_(options_.roots),
      diskstats_(options_.roots),
      net_dev_(options_.roots),
      tcp_(options_.roots),
      uptime_(options_.roots),
      loadavg_(options_.roots),
      processes_(options_.roots),
      cpufreq_(options_.roots),
      drm_(options_.roots) {
  // An empty std::function throws when called, so both hooks are filled here and the later steps
  // call them without a check.
  if (!options_.statfs) options_.statfs = platform::StatFS;
  if (!options_.pci_product) {
    options_.pci_product = [](uint16_t vendor, uint16_t device) {
      return platform::ProcessPciNames().ProductName(vendor, device);
    };
  }
  // No lock is needed, since no other thread can hold the object yet. If this reading fails the
  // baselines stay empty and ReadCpu sets them on its first good reading.
  if (auto stat = proc_stat_.Read()) {
    cpu_total_base_ = stat->total;
    for (const auto& core : stat->cores) cpu_core_base_[core.index] = core.times;
  }
}

// Returns busy percentages since the last reading. When the read fails, total is 0, per_core stays
// unset and the old baselines remain, so the next good reading covers the longer interval.
MetricsCollector::CpuFigures MetricsCollector::ReadCpu() {
  CpuFigures out;
  std::lock_guard lock(baseline_mu_);
  auto stat = proc_stat_.Read();
  if (!stat) return out;
  if (stat->total) {
    // Without a baseline (the start-up reading failed) the first reading only sets one.
    if (cpu_total_base_) out.total = platform::CpuBusyPercent(*cpu_total_base_, *stat->total);
    cpu_total_base_ = stat->total;
  }
  if (!stat->cores.empty()) {
    std::vector<double> per_core;
    std::map<int, platform::CpuTimes> next;
    for (const auto& core : stat->cores) {
      auto base = cpu_core_base_.find(core.index);
      // A core without a baseline, such as one brought online since the last reading, reports 0
      // this time. Entries follow the order of the reading and not the core number: with cores 0,
      // 1 and 3, the third entry belongs to core 3.
      per_core.push_back(
          base == cpu_core_base_.end() ? 0 : platform::CpuBusyPercent(base->second, core.times));
      next[core.index] = core.times;
    }
    // Replacing the whole map also forgets cores missing from this reading, so one that comes back
    // starts again from 0 instead of being compared with old times.
    cpu_core_base_ = std::move(next);
    out.per_core = std::move(per_core);
  }
  return out;
}

MetricsCollector::PartitionFigures MetricsCollector::ReadPartitions() const {
  PartitionFigures out;
  auto mounts = mounts_.PhysicalMounts();
  if (!mounts) return out;
  // From here on the list exists even if it ends up empty; an unset list means the mounts could
  // not be read.
  out.disks.emplace();
  std::set<std::string> seen;
  for (const auto& m : *mounts) {
    if (ExcludedFsType(m.fs_type)) continue;
    // The mount point is marked before its usage is asked: a later entry for the same point
    // is skipped even when this one fails.
    if (!seen.insert(m.mount_point).second) continue;
    auto usage = options_.statfs(m.mount_point);
    // A file system with a total of 0 has no space to report, so it is left out of the list.
    if (!usage || usage->total == 0) continue;
    models::DiskPartition p;
    p.MountPoint = m.mount_point;
    p.Device = m.device;
    p.FSType = m.fs_type;
    p.TotalGB = ToGiB(usage->total);
    p.UsedGB = ToGiB(usage->used);
    p.FreeGB = ToGiB(usage->free);
    p.UsedPct = usage->used_pct;
    // The root figures feed the DiskSpace totals in Snapshot. They stay 0 when no entry for "/"
    // passes the filters above.
    if (p.MountPoint == "/") {
      out.root_total = p.TotalGB;
      out.root_used = p.UsedGB;
      out.root_free = p.FreeGB;
    }
    out.disks->push_back(std::move(p));
  }
  return out;
}

// Returns read and write bytes per second. The first successful call has no earlier time to
// compare with, so it gives 0 for both and only stores the baseline.
std::pair<double, double> MetricsCollector::ReadDiskRates() {
  std::lock_guard lock(baseline_mu_);
  auto totals = diskstats_.ReadTotals();
  if (!totals) return {0, 0};  // baseline left as it was
  SteadyTime now = clock_.Steady();
  double read = 0, write = 0;
  if (lastDiskCheck_) {
    double elapsed = ElapsedSeconds(now, *lastDiskCheck_);
    read = CounterRate(totals->read_bytes, lastDiskReadBytes_, elapsed);
    write = CounterRate(totals->write_bytes, lastDiskWriteBytes_, elapsed);
  }
  // The baseline is replaced even when a counter fell, so only that one interval shows 0 and the
  // next is measured from the new, lower value.
  lastDiskReadBytes_ = totals->read_bytes;
  lastDiskWriteBytes_ = totals->write_bytes;
  lastDiskCheck_ = now;
  return {read, write};
}

// When nothing can be read the two rate texts stay empty, whereas a first successful reading gives
// a formatted zero rate. The rx and tx totals are the raw sums since the counters began.
MetricsCollector::NetFigures MetricsCollector::ReadNetwork() {
  NetFigures out;
  std::lock_guard lock(baseline_mu_);
  auto devs = net_dev_.Read();
  if (!devs || devs->empty()) return out;  // baseline left as it was
  platform::NetDevCounters all = platform::SumNetDev(*devs);
  SteadyTime now = clock_.Steady();
  out.rx = all.rx_bytes;
  out.tx = all.tx_bytes;
  double down = 0, up = 0;
  if (lastNetCheck_) {
    double elapsed = ElapsedSeconds(now, *lastNetCheck_);
    down = CounterRate(all.rx_bytes, lastNetBytesRecv_, elapsed);
    up = CounterRate(all.tx_bytes, lastNetBytesSent_, elapsed);
  }
  out.down = formatBytes(down) + "/s";
  out.up = formatBytes(up) + "/s";
  lastNetBytesRecv_ = all.rx_bytes;
  lastNetBytesSent_ = all.tx_bytes;
  lastNetCheck_ = now;
  return out;
}

// Builds the busiest-first list in three steps: figures for each process, a partial sort, then
// copies of the winners. An unreadable uptime leaves every CPU share at 0, but the processes are
// still listed.
std::vector<models::ProcessInfo> MetricsCollector::ScanProcesses(uint64_t mem_total) const {
  auto table = processes_.ReadAll();
  if (!table) return {};
  std::optional<double> uptime = uptime_.Read();
  double ticks = static_cast<double>(clock_ticks_);
  struct procEntry {
    int32_t pid;
    // Points into the table instead of copying each name, so the table must stay alive and
    // unchanged until the output is built.
    const std::string* name;
    double cpu;
    float mem;
  };
  std::vector<procEntry> entries;
  entries.reserve(table->size());
  for (const auto& p : *table) {
    if (p.comm.empty()) continue;
    double cpu = 0;
    if (uptime) {
      // An average over the process's whole life: CPU seconds over seconds since it started.
      double cpu_seconds = static_cast<double>(p.utime) / ticks +
                           static_cast<double>(p.stime) / ticks +
                           static_cast<double>(p.blkio_ticks) / ticks;
      double age = *uptime - static_cast<double>(p.starttime) / ticks;
      // With 100 ticks per second, 400 ticks used and an age of 80 seconds, this gives 100 * 4 /
      // 80 = 5. The share is not divided by the number of cores, so a multi-threaded process can
      // exceed 100. An age of zero or less keeps 0.
      if (age > 0) cpu = 100 * cpu_seconds / age;
    }
    float mem = 0;
    // Guards the division when the memory total is unknown. For example, 25600 pages of 4096 bytes
    // are 100 MiB, about 4.88 percent of 2 GiB.
    if (mem_total > 0) {
      float rss = static_cast<float>(p.rss_pages) * static_cast<float>(page_size_);
      mem = 100 * rss / static_cast<float>(mem_total);
    }
    // The CPU share must be finite before the sort: a NaN would break the strict ordering that the
    // comparison has to provide.
    entries.push_back({p.pid, &p.comm, Finite(cpu), mem});
  }
  size_t n = std::min(entries.size(), kProcessListSize);
  // Orders just the first n entries, which is cheaper than sorting the whole table. Processes with
  // equal shares come in no fixed order.
  std::partial_sort(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(n),
                    entries.end(),
                    [](const procEntry& a, const procEntry& b) { return a.cpu > b.cpu; });
  std::vector<models::ProcessInfo> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    const auto& e = entries[i];
    out.push_back({e.pid, *e.name, Finite(e.cpu), Finite(static_cast<double>(e.mem))});
  }
  return out;
}

// The memory total matters only when a scan runs; a cached list keeps the percentages of the scan
// that made it.
std::vector<models::ProcessInfo> MetricsCollector::Processes(uint64_t mem_total) {
  std::lock_guard lock(process_mu_);
  SteadyTime now = clock_.Steady();
  bool stale = !lastProcessScan_ || now - *lastProcessScan_ > options_.process_cache_interval;
  // An empty cache is rescanned whatever its age, so a failed scan does not hide the processes for
  // a whole interval.
  if (stale || cachedProcesses_.empty()) {
    cachedProcesses_ = ScanProcesses(mem_total);
    // The time is taken again after the scan, so the list's age counts from when the scan finished
    // and a slow scan does not use up its own interval.
    lastProcessScan_ = clock_.Steady();  // also after a failed scan
  }
  return cachedProcesses_;
}

std::vector<models::GpuMetric> MetricsCollector::Gpus() const {
  std::vector<models::GpuMetric> out;
  auto cards = drm_.Cards();
  if (!cards) return out;
  for (size_t i = 0; i < cards->size(); ++i) {
    const auto& card = (*cards)[i];
    models::GpuMetric g;
    // The index is the card's position in this list, not a number taken from the device.
    g.Index = static_cast<int64_t>(i);
    // This generic name stays when the card lacks an id or the lookup finds no name, so each card
    // is still listed.
    g.Name = "GPU";
    if (card.vendor && card.device) {
      auto name = options_.pci_product(*card.vendor, *card.device);
      if (name && !name->empty()) g.Name = *name;
    }
    out.push_back(std::move(g));
  }
  return out;
}

double MetricsCollector::LiveCpuFreq(bool scaling_freq_file) const {
  if (scaling_freq_file) {
    if (auto mhz = cpufreq_.ScalingCurMhz()) return *mhz;
  }
  return cpufreq_.CpuinfoMhz().value_or(0);
}

models::SystemMetrics MetricsCollector::Snapshot(const SnapshotOptions& options) {
  models::SystemMetrics m;

  CpuFigures cpu = ReadCpu();
  double freq = LiveCpuFreq(options.scaling_freq_file);

  auto mem = meminfo_.Read();
  // The total is read before the process step, which needs it for the memory shares; 0 makes those
  // shares 0.
  uint64_t mem_total = mem ? mem->mem_total.value_or(0) : 0;
  double mem_total_gb = ToGiB(mem_total);
  double mem_used_gb = mem ? ToGiB(mem->UsedMemory()) : 0;
  double swap_total_gb = mem ? ToGiB(mem->swap_total.value_or(0)) : 0;
  double swap_used_gb = mem ? ToGiB(mem->UsedSwap()) : 0;

  PartitionFigures parts = ReadPartitions();
  auto [disk_read, disk_write] = ReadDiskRates();
  NetFigures net = ReadNetwork();
  std::optional<int64_t> established;
  if (options_.tcp_netlink) established = platform::CountEstablishedByNetlink();
  // The socket tables are read only when netlink is switched off or gave no answer. A netlink
  // count of 0 is an answer and is kept.
  if (!established) established = tcp_.CountEstablished();
  int64_t connections = established.value_or(0);

  std::string uptime = "Unknown";
  if (auto secs = uptime_.Read()) {
    // The cap keeps a huge uptime within int64_t, whose largest value is about 9.22e18; converting
    // a larger double would be undefined.
    uptime = FormatUptime(static_cast<int64_t>(std::min(std::floor(*secs), 9.0e18)));
  }

  std::vector<double> load = {0, 0, 0};
  if (auto avg = loadavg_.Read()) load = {(*avg)[0], (*avg)[1], (*avg)[2]};

  std::vector<models::ProcessInfo> procs = Processes(mem_total);

  // No figure of the snapshot may be NaN or infinite: JSON has no form for them.
  m.CPUUsage = Finite(cpu.total);
  if (cpu.per_core) {
    for (double& v : *cpu.per_core) v = Finite(v);
  }
  m.PerCoreCPU = std::move(cpu.per_core);
  m.CPUFreqMhz = Finite(freq);
  for (double& v : load) v = Finite(v);
  // The partitions are corrected in place here because the list is moved into the record further
  // down.
  if (parts.disks) {
    for (auto& p : *parts.disks) {
      p.TotalGB = Finite(p.TotalGB);
      p.UsedGB = Finite(p.UsedGB);
      p.FreeGB = Finite(p.FreeGB);
      p.UsedPct = Finite(p.UsedPct);
    }
  }
  for (auto& p : procs) {
    p.CPU = Finite(p.CPU);
    p.Mem = Finite(p.Mem);
  }

  if (options.gpus) m.GPUs = Gpus();

  m.DiskSpace = std::map<std::string, double>{{"total", Finite(parts.root_total)},
                                              {"used", Finite(parts.root_used)},
                                              {"free", Finite(parts.root_free)}};
  m.Disks = std::move(parts.disks);
  m.DiskIO = std::map<std::string, double>{{"read_bytes_sec", Finite(disk_read)},
                                           {"write_bytes_sec", Finite(disk_write)}};
  // Set to an empty map, so the field is present in the record though this step knows no services.
  m.Services = std::map<std::string, bool>{};
  m.Memory =
      std::map<std::string, double>{{"total", Finite(mem_total_gb)}, {"used", Finite(mem_used_gb)}};
  m.Swap = std::map<std::string, double>{{"total", Finite(swap_total_gb)},
                                         {"used", Finite(swap_used_gb)}};
  m.Network = std::map<std::string, nlohmann::ordered_json>{
      {"down", net.down}, {"up", net.up}, {"active_connections", connections}};
  m.TotalNetBytes = std::map<std::string, uint64_t>{{"rx", net.rx}, {"tx", net.tx}};
  m.Uptime = std::move(uptime);
  m.LoadAverage = std::move(load);
  // With no processes the field keeps the default of the record instead of receiving an empty
  // list.
  if (!procs.empty()) m.Processes = std::move(procs);
  return m;
}

}  // namespace qv::services
