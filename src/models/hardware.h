// The hardware inventory report and its parts, as they reach clients in JSON.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

namespace qv::models {

struct CPUInfo {
  std::string Vendor;
  std::string Model;
  uint32_t Cores = 0;
  uint32_t Threads = 0;

  bool operator==(const CPUInfo&) const = default;
  // Keys: "vendor", "model", "cores", "threads".
  nlohmann::ordered_json ToJSON() const;
};

struct MemoryInfo {
  int64_t TotalBytes = 0;
  int64_t Banks = 0;
  std::string Type;

  bool operator==(const MemoryInfo&) const = default;
  // Keys: "total_bytes", "banks", "type".
  nlohmann::ordered_json ToJSON() const;
};

struct GPUInfo {
  std::string Vendor;
  std::string Product;
  std::string Driver;

  bool operator==(const GPUInfo&) const = default;
  // Keys: "vendor", "product", then "driver" only when not empty.
  nlohmann::ordered_json ToJSON() const;
};

struct NetworkInfo {
  std::string Name;
  std::string MAC;
  std::string Vendor;
  std::string Product;

  bool operator==(const NetworkInfo&) const = default;
  // Keys: "name", "mac", "vendor", "product".
  nlohmann::ordered_json ToJSON() const;
};

struct StorageInfo {
  std::string Name;
  std::string Model;
  uint64_t SizeBytes = 0;
  std::string DriveType;
  bool IsRemovable = false;

  bool operator==(const StorageInfo&) const = default;
  // Keys: "name", "model", "size_bytes", "drive_type", "is_removable".
  nlohmann::ordered_json ToJSON() const;
};

// HardwareReport is the hardware inventory. A part that could not be read is absent (CPU,
// Memory nullopt; lists empty) and its key is left out of the JSON.
struct HardwareReport {
  std::string SystemVendor;
  std::string SystemProduct;
  std::optional<CPUInfo> CPU;
  std::optional<MemoryInfo> Memory;
  std::vector<GPUInfo> GPUs;
  std::vector<NetworkInfo> Network;
  std::vector<StorageInfo> Storage;

  // Keys: "system_vendor", "system_product", then "cpu", "memory", "gpus", "network",
  // "storage", each only when present or not empty.
  nlohmann::ordered_json ToJSON() const;
};

}  // namespace qv::models
