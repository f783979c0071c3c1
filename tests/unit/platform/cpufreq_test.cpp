// The CPU frequency sources.
#include "platform/cpufreq.h"

#include <gtest/gtest.h>

#include "fixture_roots.h"

namespace qv::platform {
namespace {

// Two text parsers and the reader built over file roots each give a frequency in MHz, or nullopt
// when no value can be had. The scaling text counts in kHz and is divided by 1000, so 3200000
// becomes 3200.0.
TEST(PlatformCpuFreqTest, ScalingFileTable) {
  struct Row {
    const char* text;
    std::optional<double> want;
  };
  // Blanks around the number are accepted, but a second number after it makes the text invalid.
  const Row rows[] = {
      {"3200000\n", 3200.0}, {"  800000  ", 800.0},  {"1500.5", 1.5005},
      {"", std::nullopt},    {"fast", std::nullopt}, {"12 34", std::nullopt},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    EXPECT_EQ(ParseScalingCurFreq(r.text), r.want);
  }
}

TEST(PlatformCpuFreqTest, CpuinfoTakesFirstProcessor) {
  EXPECT_EQ(ParseCpuinfoMhz("processor\t: 0\ncpu MHz\t\t: 2400.000\n\nprocessor\t: 1\n"
                            "cpu MHz\t\t: 1800.000\n"),
            2400.0);
  // ARM kernels write no MHz line.
  EXPECT_EQ(ParseCpuinfoMhz("processor\t: 0\nBogoMIPS\t: 50.00\n"), std::nullopt);
}

TEST(PlatformCpuFreqTest, ReaderOnFixture) {
  CpuFreqReader reader(testing::FixtureRoots());
  EXPECT_EQ(reader.ScalingCurMhz(), 3200.0);
  EXPECT_EQ(reader.CpuinfoMhz(), 2400.0);
  // Missing files give nullopt, not zero.
  EXPECT_EQ(CpuFreqReader(testing::MissingRoots()).ScalingCurMhz(), std::nullopt);
}

}  // namespace
}  // namespace qv::platform
