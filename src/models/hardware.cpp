// JSON form of the hardware inventory report.
#include "models/hardware.h"

#include <nlohmann/json.hpp>

namespace qv::models {
namespace {

// PutListIfAny lets HardwareReport::ToJSON tell an unread list from a filled one: an empty vector
// adds no key at all, not an empty array. Otherwise each element's own ToJSON gives one array
// entry, in vector order, so any T with a const ToJSON fits.
template <typename T>
void PutListIfAny(nlohmann::ordered_json& j, const char* key, const std::vector<T>& list) {
  if (list.empty()) return;
  nlohmann::ordered_json arr = nlohmann::ordered_json::array();
  for (const auto& item : list) arr.push_back(item.ToJSON());
  j[key] = arr;
}

}  // namespace

nlohmann::ordered_json CPUInfo::ToJSON() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["vendor"] = Vendor;
  j["model"] = Model;
  j["cores"] = Cores;
  j["threads"] = Threads;
  return j;
}

nlohmann::ordered_json MemoryInfo::ToJSON() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["total_bytes"] = TotalBytes;
  j["banks"] = Banks;
  j["type"] = Type;
  return j;
}

nlohmann::ordered_json GPUInfo::ToJSON() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["vendor"] = Vendor;
  j["product"] = Product;
  // GPUs with and without a driver differ in shape, so readers must test for this key; vendor and
  // product are written even as empty strings.
  if (!Driver.empty()) j["driver"] = Driver;
  return j;
}

nlohmann::ordered_json NetworkInfo::ToJSON() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["name"] = Name;
  j["mac"] = MAC;
  j["vendor"] = Vendor;
  j["product"] = Product;
  return j;
}

nlohmann::ordered_json StorageInfo::ToJSON() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["name"] = Name;
  j["model"] = Model;
  j["size_bytes"] = SizeBytes;
  j["drive_type"] = DriveType;
  j["is_removable"] = IsRemovable;
  return j;
}

// ordered_json keeps insertion order, so the order of these statements is the order of the keys in
// the output. The two system texts are written even when empty.
nlohmann::ordered_json HardwareReport::ToJSON() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["system_vendor"] = SystemVendor;
  j["system_product"] = SystemProduct;
  // The optional is tested before it is dereferenced.
  if (CPU) j["cpu"] = CPU->ToJSON();
  if (Memory) j["memory"] = Memory->ToJSON();
  PutListIfAny(j, "gpus", GPUs);
  PutListIfAny(j, "network", Network);
  PutListIfAny(j, "storage", Storage);
  return j;
}

}  // namespace qv::models
