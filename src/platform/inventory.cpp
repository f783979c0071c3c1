// Reading the hardware inventory from sysfs and procfs.
#include "platform/inventory.h"

#include <algorithm>
#include <filesystem>
#include <set>
#include <system_error>

#include "base/text.h"
#include "platform/drm_cards.h"
#include "platform/host_file.h"

namespace qv::platform {
namespace {

namespace fs = std::filesystem;

// Gathers board names, processors, network adapters, PCI ids and block devices from sysfs and
// procfs. The helpers settle how gaps show: ReadTrimmed turns an unreadable file into "", while
// SortedDir passes on nullopt for a directory that cannot be listed and otherwise gives adapters
// and block devices a stable order. Processor data takes a longer way: ParseCpuinfoPackages fills
// one Block per logical CPU, AddBlock merges it into its Package, and the core counts are settled
// once all blocks are in.
std::string ReadTrimmed(const std::string& path) {
  auto text = ReadHostFile(path, 4096);
  if (!text) return "";
  return std::string(base::TrimSpace(*text));
}

// LinkTarget is the text of the symbolic link at `path`, "" when it is not one.
std::string LinkTarget(const std::string& path) {
  std::error_code ec;
  fs::path target = fs::read_symlink(path, ec);
  if (ec) return "";
  return target.string();
}

// The order is by character, so eth10 comes before eth2.
std::optional<std::vector<std::string>> SortedDir(const std::string& path) {
  auto names = ListHostDir(path);
  if (names) std::sort(names->begin(), names->end());
  return names;
}

// Capital letters are refused, so IsPciAddress takes only the lower-case form.
bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// Package collects one physical id's blocks while parsing.
struct Package {
  // Kept as text and compared as text, never converted to a number.
  std::string id;
  CpuPackage out;
  // A set, because the threads of one core repeat its core id and must count once.
  std::set<std::string> core_ids;
  std::optional<uint32_t> cpu_cores;
};

// Block is one logical CPU's fields.
struct Block {
  // Stays false for the blank block that a run of empty lines leaves, which lets AddBlock ignore
  // it.
  bool processor = false;
  std::string vendor, model, physical_id = "0";
  std::optional<std::string> core_id;
  std::optional<uint32_t> cpu_cores;
};

// Finds the package by physical id or creates it on first sight, so vendor and model come from its
// first block and the vector keeps the order of appearance.
void AddBlock(std::vector<Package>& packages, const Block& b) {
  if (!b.processor) return;
  auto it = std::find_if(packages.begin(), packages.end(),
                         [&](const Package& p) { return p.id == b.physical_id; });
  if (it == packages.end()) {
    Package p;
    p.id = b.physical_id;
    p.out.vendor = b.vendor;
    p.out.model = b.model;
    packages.push_back(std::move(p));
    // push_back may move the storage and invalidate the old iterator, so it is taken anew.
    it = packages.end() - 1;
  }
  it->out.threads++;
  if (b.core_id) it->core_ids.insert(*b.core_id);
  // The first block that gives a figure decides; later ones do not overwrite it.
  if (b.cpu_cores && !it->cpu_cores) it->cpu_cores = b.cpu_cores;
}

}  // namespace

std::vector<CpuPackage> ParseCpuinfoPackages(std::string_view text) {
  std::vector<Package> packages;
  Block block;
  for (const std::string& raw : base::Split(text, "\n")) {
    std::string_view line = raw;
    if (base::TrimSpace(line).empty()) {
      AddBlock(packages, block);
      // Without the reset, a field absent from the next block would keep this block's value.
      block = Block{};
      continue;
    }
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view key = base::TrimSpace(line.substr(0, colon));
    const std::string_view value = base::TrimSpace(line.substr(colon + 1));
    if (key == "processor") {
      block.processor = true;
    } else if (key == "vendor_id") {
      block.vendor = value;
    } else if (key == "model name") {
      block.model = value;
    } else if (key == "physical id") {
      block.physical_id = value;
    } else if (key == "core id") {
      block.core_id = std::string(value);
    } else if (key == "cpu cores") {
      // A figure that does not parse or exceeds 32 bits is ignored, so the core count falls back
      // to the thread count if there are no core ids either.
      if (auto n = base::ParseUint(value); n && *n <= UINT32_MAX) {
        block.cpu_cores = static_cast<uint32_t>(*n);
      }
    }
  }
  // The last block may have no empty line after it. If it had one, block is blank again here and
  // adds nothing.
  AddBlock(packages, block);
  std::vector<CpuPackage> out;
  for (Package& p : packages) {
    // Four blocks of one package with core ids 0, 1, 0, 1 give 4 threads and 2 cores.
    if (!p.core_ids.empty()) {
      p.out.cores = static_cast<uint32_t>(p.core_ids.size());
    } else if (p.cpu_cores) {
      p.out.cores = *p.cpu_cores;
    } else {
      p.out.cores = p.out.threads;
    }
    out.push_back(std::move(p.out));
  }
  return out;
}

bool IsPciAddress(std::string_view name) {
  // dddd:bb:dd.f
  if (name.size() != 12 || name[4] != ':' || name[7] != ':' || name[10] != '.') return false;
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (!IsHex(name[i])) return false;
  }
  // A PCI function number has three bits, hence 0 to 7.
  return name[11] >= '0' && name[11] <= '7';
}

std::string InventoryReader::BoardVendor() const {
  return ReadTrimmed(roots_.Sys("class/dmi/id/board_vendor"));
}

std::string InventoryReader::BoardName() const {
  return ReadTrimmed(roots_.Sys("class/dmi/id/board_name"));
}

std::optional<std::vector<CpuPackage>> InventoryReader::CpuPackages() const {
  auto text = ReadHostFile(roots_.Proc("cpuinfo"));
  if (!text) return std::nullopt;
  return ParseCpuinfoPackages(*text);
}

std::optional<std::vector<NetAdapter>> InventoryReader::NetAdapters() const {
  auto names = SortedDir(roots_.Sys("class/net"));
  if (!names) return std::nullopt;
  std::vector<NetAdapter> out;
  for (const std::string& name : *names) {
    const std::string entry = roots_.Sys("class/net/" + name);
    NetAdapter a;
    a.name = name;
    a.mac = ReadTrimmed(entry + "/address");
    // The class entry is itself a symbolic link, and its target shows where the device lives. An
    // entry that is not a link gives "" and so counts as not virtual.
    a.is_virtual = LinkTarget(entry).find("devices/virtual/") != std::string::npos;
    // The last part of the link's target is the device's name on its bus. A missing link gives "",
    // and a name of another form fails the test below, so pci_address stays empty in both cases.
    const std::string device = fs::path(LinkTarget(entry + "/device")).filename().string();
    if (IsPciAddress(device)) a.pci_address = device;
    out.push_back(std::move(a));
  }
  return out;
}

std::optional<PciDeviceId> InventoryReader::PciDevice(std::string_view address) const {
  auto listed = ListHostDir(roots_.Sys("bus/pci/devices"));
  // The address must equal a listed entry before it becomes part of a path, so text containing a
  // slash gets no further.
  if (!listed || std::find(listed->begin(), listed->end(), address) == listed->end()) {
    return std::nullopt;
  }
  const std::string dir = roots_.Sys("bus/pci/devices/" + std::string(address));
  auto vendor = ReadHostFile(dir + "/vendor", 64);
  auto device = ReadHostFile(dir + "/device", 64);
  if (!vendor || !device) return std::nullopt;
  auto v = ParsePciId(*vendor);
  auto d = ParsePciId(*device);
  if (!v || !d) return std::nullopt;
  return PciDeviceId{*v, *d};
}

std::optional<std::vector<BlockDevice>> InventoryReader::BlockDevices() const {
  auto names = SortedDir(roots_.Sys("block"));
  if (!names) return std::nullopt;
  std::vector<BlockDevice> out;
  for (const std::string& name : *names) {
    if (name.starts_with("loop") || name.starts_with("ram") || name.starts_with("zram")) continue;
    const std::string dir = roots_.Sys("block/" + name);
    BlockDevice d;
    d.name = name;
    d.model = ReadTrimmed(dir + "/device/model");
    // The size file counts 512-byte sectors: 2048 gives 1048576 bytes. A value that does not
    // parse, or whose product would overflow 64 bits, leaves size_bytes at 0.
    if (auto sectors = base::ParseUint(ReadTrimmed(dir + "/size"));
        sectors && *sectors <= UINT64_MAX / 512) {
      d.size_bytes = *sectors * 512;
    }
    d.removable = ReadTrimmed(dir + "/removable") == "1";
    auto slaves = ListHostDir(dir + "/slaves");
    const std::string rotational = ReadTrimmed(dir + "/queue/rotational");
    // The order of these tests matters: names and slaves are looked at before the rotational flag,
    // so a dm- device reporting 0 is "virtual" and not "SSD".
    if (name.starts_with("fd")) {
      d.drive_type = "FDD";
    } else if (name.starts_with("sr")) {
      d.drive_type = "ODD";
    } else if (name.starts_with("dm-") || name.starts_with("md") || (slaves && !slaves->empty())) {
      d.drive_type = "virtual";
    } else if (name.starts_with("nvme") || rotational == "0") {
      d.drive_type = "SSD";
    } else if (rotational == "1") {
      d.drive_type = "HDD";
    } else {
      d.drive_type = "Unknown";
    }
    out.push_back(std::move(d));
  }
  return out;
}

}  // namespace qv::platform
