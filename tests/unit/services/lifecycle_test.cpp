// Tests of the background lifecycle (one stop, every sleeper woken), WSL detection, the
// automatic-approval switch and the fixed service-layer state.
#include "services/lifecycle.h"

#include <gtest/gtest.h>
#include <re2/re2.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "../db/db_test_util.h"
#include "../test_support.h"
#include "base/text.h"

namespace qv::services {
namespace {

using namespace std::chrono_literals;
using qv::testing::LogCapture;
using qv::testing::TempDir;

TEST(ServicesLifecycleTest, StopAllLogsAndCancelsOnceAcrossThreads) {
  LogCapture logs;
  Lifecycle lc;
  std::atomic<int> cancellations{0};
  std::stop_callback count(lc.Context(), [&] { cancellations++; });
  ASSERT_FALSE(lc.Stopped());

  std::vector<std::thread> callers;
  std::atomic<int> saw_stopped{0};
  for (int i = 0; i < 8; ++i) {
    callers.emplace_back([&] {
      lc.StopAll();
      // Every caller returns only once the stop has happened.
      if (lc.Stopped()) saw_stopped++;
    });
  }
  for (auto& t : callers) t.join();
  lc.StopAll();

  EXPECT_EQ(cancellations.load(), 1);
  EXPECT_EQ(saw_stopped.load(), 8);
  EXPECT_EQ(logs.WithMsg("stopping all background subsystems").size(), 1u);
  const auto records = logs.WithMsg("stopping all background subsystems");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["level"], "INFO");
}

TEST(ServicesLifecycleTest, StopWakesEverySleepingLoopAtOnce) {
  Lifecycle lc;
  constexpr int kLoops = 4;
  std::atomic<int> ticks{0};
  std::atomic<int> running{0};
  std::vector<std::thread> loops;
  for (int i = 0; i < kLoops; ++i) {
    loops.emplace_back([&, token = lc.Context()] {
      running++;
      // A period no test would ever sit through: only the stop can end these waits.
      while (InterruptibleSleep(token, 1h)) ticks++;
    });
  }
  while (running.load() < kLoops) std::this_thread::yield();
  std::this_thread::sleep_for(20ms);  // let the loops reach their waits
  lc.StopAll();
  for (auto& t : loops) t.join();
  EXPECT_EQ(ticks.load(), 0);
}

TEST(ServicesLifecycleTest, SleepResults) {
  Lifecycle lc;
  EXPECT_TRUE(InterruptibleSleep(lc.Context(), 1ms)) << "a full period without a stop";
  EXPECT_TRUE(InterruptibleSleep(lc.Context(), -5s)) << "a negative period does not wait";
  EXPECT_TRUE(InterruptibleSleep(lc.Context(), std::chrono::nanoseconds::zero()));
  EXPECT_TRUE(InterruptibleSleep(lc.Context(), std::chrono::hours::min()));
  lc.StopAll();
  // A loop started after the stop sees it at once, whatever its period.
  EXPECT_FALSE(InterruptibleSleep(lc.Context(), 1h));
  EXPECT_FALSE(InterruptibleSleep(lc.Context(), std::chrono::nanoseconds::max()));
  EXPECT_FALSE(InterruptibleSleep(lc.Context(), 0s));
}

TEST(ServicesLifecycleTest, HugePeriodDoesNotOverflow) {
  Lifecycle lc;
  std::thread t([&] { EXPECT_FALSE(InterruptibleSleep(lc.Context(), std::chrono::hours::max())); });
  std::this_thread::sleep_for(10ms);
  lc.StopAll();
  t.join();
}

TEST(ServicesLifecycleTest, ProcessWideStopIsIdempotent) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Run in a child so that the test process's own lifecycle stays live.
  EXPECT_EXIT(
      {
        LogCapture logs;
        std::stop_token token = SubsystemContext();
        if (token.stop_requested()) std::_Exit(2);
        StopAllSubsystems();
        StopAllSubsystems();
        const bool ok = token.stop_requested() && SubsystemContext().stop_requested() &&
                        !InterruptibleSleep(SubsystemContext(), 1h) &&
                        logs.WithMsg("stopping all background subsystems").size() == 1;
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(ServicesLifecycleTest, IsWSLAndRuntimePolicy) {
  TempDir dir;
  struct Row {
    const char* name;
    const char* content;  // nullptr: no file
    bool want;
  } rows[] = {
      {"WSL2 kernel",
       "Linux version 5.15.153.1-microsoft-standard-WSL2 (root@941d701f84f1) (gcc (GCC) 11.2.0) "
       "#1 SMP Fri Mar 29 23:14:13 UTC 2024\n",
       true},
      {"distribution kernel",
       "Linux version 6.1.0-18-amd64 (debian-kernel@lists.debian.org) (gcc-12 (Debian "
       "12.2.0-14) 12.2.0) #1 SMP PREEMPT_DYNAMIC Debian 6.1.76-1 (2024-02-01)\n",
       false},
      {"upper-case MICROSOFT", "Linux version 4.4.0-19041-MICROSOFT (Microsoft@Microsoft.com)\n",
       true},
      {"wsl alone", "Linux version 6.6.0 (builder) wsl build\n", true},
      {"empty file", "", false},
      {"missing file", nullptr, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string path = dir.File(std::string("version-") + std::to_string(&row - rows));
    if (row.content != nullptr) {
      std::ofstream(path) << row.content;
    }
    EXPECT_EQ(IsWSL(path), row.want);
    RuntimePolicy p = GetRuntimePolicy(path);
    EXPECT_EQ(p.type, row.want ? "WSL" : "bare-metal");
    EXPECT_EQ(p.sandbox, row.want ? "bypassed" : "active");
  }
}

TEST(ServicesLifecycleTest, HealAutoApproveValues) {
  struct Row {
    const char* value;  // nullptr: unset
    bool want;
  } rows[] = {
      {"true", true},   {"TRUE", true},   {"True", true},   {"tRuE", true},
      {"1", false},     {"yes", false},   {"", false},      {nullptr, false},
      {" true", false}, {"true ", false}, {"false", false}, {"on", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.value ? row.value : "(unset)");
    EXPECT_EQ(ParseHealAutoApprove(row.value), row.want);
  }
}

TEST(ServicesLifecycleTest, HealAutoApproveIsTheStartupValue) {
  const char* old = getenv("QV_HEAL_AUTO_APPROVE");
  const std::string saved = old ? old : "";
  const bool at_start = HealAutoApprove();
  // The test process is started without the key; a value set later (as a .env file would)
  // is not seen.
  if (old == nullptr) {
    EXPECT_FALSE(at_start);
  }
  setenv("QV_HEAL_AUTO_APPROVE", at_start ? "false" : "true", 1);
  EXPECT_EQ(HealAutoApprove(), at_start);
  if (old != nullptr) {
    setenv("QV_HEAL_AUTO_APPROVE", saved.c_str(), 1);
  } else {
    unsetenv("QV_HEAL_AUTO_APPROVE");
  }
}

TEST(ServicesLifecycleTest, FixedServiceState) {
  const std::map<std::string, std::string> want{{"Apache2 Web Server", "apache2"},
                                                {"Quorvelane API", "quorvelane-api"},
                                                {"Quorvelane Frontend", "quorvelane-frontend"}};
  EXPECT_EQ(SystemdCoreServices(), want);
  EXPECT_EQ(AllowedServiceActions(),
            (std::set<std::string, std::less<>>{"start", "stop", "restart", "status"}));
}

TEST(ServicesLifecycleTest, SafeServiceNamePattern) {
  struct Row {
    std::string name;
    bool ok;
  } rows[] = {
      {"apache2", true},
      {"a", true},
      {"quorvelane-api", true},
      {"getty@tty1.service", true},
      {"my_app.v2", true},
      {"0day", true},
      {std::string(64, 'a'), true},
      {std::string(65, 'a'), false},
      {"", false},
      {"-x", false},
      {"--help", false},
      {".hidden", false},
      {"@x", false},
      {"a b", false},
      {"a;b", false},
      {"a|b", false},
      {"$(id)", false},
      {"`id`", false},
      {"a/b", false},
      {"a\nb", false},
      {"apache2\n", false},
      {std::string("a\0b", 3), false},
      {"caf\xc3\xa9", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(base::Quote(row.name));
    EXPECT_EQ(RE2::FullMatch(row.name, SafeServiceName()), row.ok);
  }
}

}  // namespace
}  // namespace qv::services
