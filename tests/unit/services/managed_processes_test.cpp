// pm2 and docker service state: the decoders and the status mapping, without running a tool.
#include "services/managed_processes.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>

#include "fake_tools.h"

namespace qv::services {
namespace {

using namespace std::chrono_literals;

// Three entries give two map keys. The second "worker" replaces the first as a whole, so pid 7 and
// "errored" are what remains. Members without a use, such as "extra" and "unused", do not make the
// list fail.
TEST(ManagedProcessesTest, JListDecodesTheMembersItUsesAndLaterNamesWin) {
  auto list = ParsePM2JList(R"([
    {"name":"quorvelane-api","pid":42,"pm2_env":{"status":"online","pm_uptime":1700000000000,
     "version":"3.1.0","instances":2,"unused":[1]},"monit":{"memory":1048576,"cpu":1.5},
     "extra":"ignored"},
    {"name":"worker","pm2_env":{"status":"stopped"}},
    {"name":"worker","pid":7,"pm2_env":{"status":"errored"}}
  ])");
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->size(), 2u);
  const PM2Process& api = list->at("quorvelane-api");
  EXPECT_EQ(api.pid, 42);
  EXPECT_EQ(api.status, "online");
  EXPECT_EQ(api.pm_uptime, 1700000000000);
  EXPECT_EQ(api.version, "3.1.0");
  EXPECT_EQ(api.instances, 2);
  EXPECT_EQ(api.memory, 1048576);
  EXPECT_DOUBLE_EQ(api.cpu, 1.5);
  EXPECT_EQ(list->at("worker").pid, 7);
  EXPECT_EQ(list->at("worker").status, "errored");
}

TEST(ManagedProcessesTest, JListRefusesWhatIsNoListOfProcesses) {
  // The texts go from no JSON at all, through a top level that is no array and an element that is
  // no object, to members of the wrong type. The uptime 1.5 is a number but is still refused,
  // because start times are whole milliseconds.
  for (const char* text : {"", "not json", "{}", "[1]", R"([{"name":5}])",
                           R"([{"name":"a","pm2_env":"x"}])",
                           R"([{"name":"a","pm2_env":{"pm_uptime":1.5}}])",
                           R"([{"name":"a","monit":{"memory":"big"}}])"}) {
    EXPECT_FALSE(ParsePM2JList(text)) << text;
  }
  // An empty array is a success with no processes, which keeps it apart from a failed read.
  auto empty = ParsePM2JList("[]");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST(ManagedProcessesTest, ServiceInfoFromTheProcessList) {
  const auto now = std::chrono::system_clock::time_point(1'700'000'000'000ms);
  // Turns an age into epoch milliseconds. Dividing one duration by another gives a plain number:
  // 2h before now is 1700000000000 - 7200000 = 1699992800000.
  const auto ms = [&](std::chrono::milliseconds ago) { return (now - ago).time_since_epoch() / 1ms; };
  const auto entry = [](const char* status, int64_t pm_uptime, const char* version) {
    PM2Process p;
    p.status = status;
    p.pm_uptime = pm_uptime;
    p.version = version;
    return p;
  };
  // Only "online" entries with a start time get an uptime: "bad" started five minutes ago and
  // still shows "-", as does "new" with its start time of 0. A status without a mapping, such as
  // "launching", passes through unchanged, and a name absent from the list reads as stopped.
  PM2ProcessMap list = {
      {"api", entry("online", ms(2h), "3.1.0")},  {"bad", entry("errored", ms(5min), "")},
      {"new", entry("online", 0, "")},            {"odd", entry("launching", ms(1h), "")},
      {"off", entry("stopped", ms(1h), "1")},
  };
  struct Case {
    const char* name;
    ServiceInfo want;
  } cases[] = {
      {"api", {"running", "2h 0m", "3.1.0"}},   {"bad", {"error", "-", "-"}},
      {"new", {"running", "-", "-"}},           {"odd", {"launching", "-", "-"}},
      {"off", {"stopped", "-", "1"}},           {"missing", {"stopped", "-", "-"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GetPM2ServiceInfo(list, c.name, now), c.want) << c.name;
  }
}

// A start time in milliseconds that the nanosecond clock cannot hold once overflowed the
// conversion to a time point (undefined behaviour); pm2 writes whatever its host clock said.
TEST(ManagedProcessesTest, StartTimesPastTheClocksRangeStillGiveAnUptime) {
  const auto now = std::chrono::system_clock::time_point(1'700'000'000'000ms);
  // Integer division drops the part below a millisecond, giving 9223372036854, so one more
  // millisecond no longer fits in 64-bit nanoseconds.
  constexpr int64_t kMaxMillis = std::chrono::nanoseconds::max().count() / 1'000'000;
  struct Case {
    const char* name;
    int64_t pm_uptime;
    // Starts in the future give a negative uptime of which only the minutes within the hour show.
    // The first row is 125389533 whole minutes ahead, and 125389533 mod 60 is 33. The -47m rows
    // match a difference held at the lowest nanosecond count, 153722867 minutes, where the
    // remainder is 47.
    const char* uptime;
  } cases[] = {
      {"last start time the clock holds", kMaxMillis, "-33m"},
      {"first past it", kMaxMillis + 1, "-33m"},
      {"year 55000", 1'700'000'000'000'000, "-47m"},
      {"largest", INT64_MAX, "-47m"},
  };
  for (const auto& c : cases) {
    PM2Process p;
    p.name = "api";
    p.status = "online";
    p.pm_uptime = c.pm_uptime;
    const PM2ProcessMap list = {{"api", p}};
    EXPECT_EQ(GetPM2ServiceInfo(list, "api", now).uptime, c.uptime) << c.name;
  }
}

TEST(ManagedProcessesTest, DockerStateAndImageTexts) {
  // Surrounding blanks and the newline of the tool's output are trimmed before the mapping. States
  // without a mapping, such as "paused", come back as they are.
  struct {
    const char* out;
    const char* want;
  } states[] = {{"running\n", "running"}, {"exited", "stopped"}, {"dead", "stopped"},
                {" restarting ", "error"}, {"paused", "paused"}, {"created", "created"}};
  for (const auto& s : states) EXPECT_EQ(DockerStatusFrom(s.out), s.want) << s.out;

  // The version is the text after the first colon, or "latest" when there is none.
  struct {
    const char* image;
    const char* want;
  } images[] = {{"nginx\n", "latest"},
                {"nginx:1.25", "1.25"},
                {"host:5000/app", "5000/app"},
                {"registry.example:443/team/app:2.0", "443/team/app:2.0"}};
  for (const auto& i : images) EXPECT_EQ(DockerImageVersion(i.image), i.want) << i.image;
}

// The docker unit's state decides first; then one inspect per figure, each with "--".
TEST(ManagedProcessesTest, DockerContainerThroughItsInspectAnswers) {
  testing::FakeTools tools;
  tools.Write("systemctl",
              "case \"$1\" in is-active) echo active; exit 0 ;; show) echo "
              "'ActiveEnterTimestamp='; exit 0 ;; esac; exit 1");
  // The scripts branch on $3 because the format template is the third argument, after "inspect"
  // and "--format".
  tools.Write("docker",
              "case \"$3\" in\n"
              "  '{{.State.Status}}') echo running ;;\n"
              "  '{{.State.StartedAt}}') echo 2020-01-01T00:00:00.123456789Z ;;\n"
              "  '{{.Config.Image}}') echo host:5000/app ;;\n"
              "esac");
  ServiceInfo web = GetDockerServiceInfo("web");
  EXPECT_EQ(web.status, "running");
  // This uptime is measured against the real clock, so the test can check its shape but not its
  // value.
  EXPECT_NE(web.uptime, "-");
  EXPECT_EQ(web.uptime.back(), 'h') << web.uptime;  // years of days: "Nd Nh"
  EXPECT_EQ(web.version, "5000/app");
  // Comparing the full call list fixes the order and the arguments. The "--" ends the options, so
  // a container name that starts with a dash is not read as one.
  EXPECT_EQ(tools.Calls("docker"),
            (std::vector<testing::Call>{
                {"docker", "inspect", "--format", "{{.State.Status}}", "--", "web"},
                {"docker", "inspect", "--format", "{{.State.StartedAt}}", "--", "web"},
                {"docker", "inspect", "--format", "{{.Config.Image}}", "--", "web"}}));

  // An untagged image reads "latest"; a failing inspect reads stopped.
  tools.Write("docker", "case \"$3\" in '{{.Config.Image}}') echo nginx ;; *) echo exited ;; esac");
  EXPECT_EQ(GetDockerServiceInfo("web"), (ServiceInfo{"stopped", "-", "latest"}));
  tools.Write("docker", "exit 1");
  EXPECT_EQ(GetDockerServiceInfo("web"), (ServiceInfo{"stopped", "-", "-"}));
}

TEST(ManagedProcessesTest, DockerNotRunningAsksNoContainer) {
  testing::FakeTools tools;
  // The fake docker would answer "running", so a stopped result can only come from the unit's
  // state. The empty call list confirms that docker was not started.
  tools.Write("systemctl", "echo inactive; exit 3");
  tools.Write("docker", "echo running");
  EXPECT_EQ(GetDockerServiceInfo("web"), (ServiceInfo{"stopped", "-", "-"}));
  EXPECT_TRUE(tools.Calls("docker").empty());
}

}  // namespace
}  // namespace qv::services
