// Golden JSON of the hardware report: absent parts leave no key, the driver only when known.
#include "models/hardware.h"

#include <gtest/gtest.h>

#include "base/json.h"

namespace qv::models {
namespace {

// Reports are filled to different degrees and their dumped JSON is compared as exact text, which
// fixes both the key order and which keys may be missing. Vendor and product of the system are
// written even when empty, whereas CPU, memory and the device lists appear only once set.
TEST(ModelsHardwareTest, UnreadablePartsHaveNoKey) {
  HardwareReport r;
  r.SystemVendor = "ACME";
  r.SystemProduct = "Box";
  EXPECT_EQ(base::DumpJSON(r.ToJSON()), R"({"system_vendor":"ACME","system_product":"Box"})");
}

TEST(ModelsHardwareTest, FullReportGolden) {
  HardwareReport r;
  r.SystemVendor = "ACME";
  r.SystemProduct = "Box";
  r.CPU = CPUInfo{"GenuineIntel", "i7", 8, 16};
  r.Memory = MemoryInfo{17179869184, 2, "DDR4"};
  // The second GPU has an empty driver, so its object ends after "product".
  r.GPUs = {{"NVIDIA", "RTX", "nvidia"}, {"Intel", "UHD", ""}};
  r.Network = {{"eth0", "aa:bb", "Intel", "I219"}};
  // Sizes are byte counts beyond 32 bits and must come out as whole numbers.
  r.Storage = {{"nvme0n1", "Samsung", 1000204886016u, "NVMe", false}};
  EXPECT_EQ(base::DumpJSON(r.ToJSON()),
            R"({"system_vendor":"ACME","system_product":"Box",)"
            R"("cpu":{"vendor":"GenuineIntel","model":"i7","cores":8,"threads":16},)"
            R"("memory":{"total_bytes":17179869184,"banks":2,"type":"DDR4"},)"
            R"("gpus":[{"vendor":"NVIDIA","product":"RTX","driver":"nvidia"},)"
            R"({"vendor":"Intel","product":"UHD"}],)"
            R"("network":[{"name":"eth0","mac":"aa:bb","vendor":"Intel","product":"I219"}],)"
            R"("storage":[{"name":"nvme0n1","model":"Samsung","size_bytes":1000204886016,)"
            R"("drive_type":"NVMe","is_removable":false}]})");
}

TEST(ModelsHardwareTest, ZeroCpuRecordIsStillWritten) {
  HardwareReport r;
  // Presence decides, not content: a CPU record that was set is written with its empty texts and
  // zero counts.
  r.CPU = CPUInfo{};
  EXPECT_EQ(base::DumpJSON(r.ToJSON()), R"({"system_vendor":"","system_product":"",)"
                                        R"("cpu":{"vendor":"","model":"","cores":0,"threads":0}})");
  EXPECT_EQ(CPUInfo{}, CPUInfo{});
  // The two records differ in the removable flag alone, which is enough to make them unequal.
  EXPECT_FALSE((StorageInfo{"a", "", 1, "", true}) == (StorageInfo{"a", "", 1, "", false}));
}

}  // namespace
}  // namespace qv::models
