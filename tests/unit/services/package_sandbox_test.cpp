// Tests of the systemd sandbox step: who gets a helper call and with which arguments, and each
// way the step can fail, with a fake bash on PATH standing in for the helper's interpreter.
#include "services/package_sandbox.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_tools.h"
#include "services/package_catalog_source.h"
#include "services/service_host_paths.h"

namespace qv::services {
namespace {

using testing::Call;
using testing::FakeTools;

// The package built here meets the conditions for a helper call: systemd type, a unit, a profile
// and read-write paths. Tests take away or replace one of them at a time, so a changed outcome
// points to that field.
models::Package Sandboxed(std::string name) {
  models::Package p;
  p.Name = std::move(name);
  p.ServiceType = "systemd";
  p.ServiceName = p.Name + ".service";
  p.SandboxProfile = "strict";
  p.SandboxReadWrite = {"/var/lib/app", "/srv/media"};
  return p;
}

class ServicesControlSandboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tools_.Write("bash", "exit 0");
    tools_.WriteFile("qv-systemd-sandbox", "#!/bin/sh\n");
    // Starting from the current paths changes only the helper candidates and leaves the other host
    // paths as they are.
    ServiceHostPaths paths = GetServiceHostPaths();
    // The first candidate does not exist, so a successful call also shows that the search goes on
    // to the second.
    paths.sandbox_helpers = {tools_.File("missing-helper"), tools_.File("qv-systemd-sandbox")};
    SetServiceHostPaths(paths);
  }

  void Catalogue(std::vector<models::Package> packages) {
    // The list is captured by value, so the loader can be called after the argument is gone and
    // returns a fresh copy each time.
    SetPackageCatalogLoader([packages] { return packages; });
  }

  FakeTools tools_;
};

TEST_F(ServicesControlSandboxTest, ArgumentsTable) {
  // Each change works on its own new package, so the rows cannot affect one another.
  auto with = [](auto change) {
    models::Package p = Sandboxed("app");
    change(p);
    return p;
  };
  struct Row {
    const char* name;
    models::Package pkg;
    // An empty optional stands for "no helper call", which differs from a call with an empty
    // argument list.
    std::optional<std::vector<std::string>> want;
  } rows[] = {
      {"service name as the unit", Sandboxed("app"),
       std::vector<std::string>{"apply", "--profile", "strict", "--rw", "/var/lib/app", "--rw",
                                "/srv/media", "app.service"}},
      {"sandbox units replace the service name", with([](models::Package& p) {
         // Both units take the place of app.service; they come last and carry no flag, while each
         // read-write path has its own --rw.
         p.SandboxServiceIDs = {"a.service", "b.service"};
       }),
       std::vector<std::string>{"apply", "--profile", "strict", "--rw", "/var/lib/app", "--rw",
                                "/srv/media", "a.service", "b.service"}},
      {"profile without read-write paths",
       with([](models::Package& p) { p.SandboxReadWrite.clear(); }), std::nullopt},
      {"read-write paths without profile",
       with([](models::Package& p) { p.SandboxProfile.clear(); }), std::nullopt},
      {"not a systemd package", with([](models::Package& p) { p.ServiceType = "docker"; }),
       std::nullopt},
      {"service type compared exactly", with([](models::Package& p) { p.ServiceType = "Systemd"; }),
       std::nullopt},
      {"no unit at all", with([](models::Package& p) { p.ServiceName.clear(); }), std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(SandboxArguments(row.pkg), row.want);
  }
}

TEST_F(ServicesControlSandboxTest, AppliesTheHelperThroughBash) {
  // The wanted package is the second one, so taking the first entry instead of matching the name
  // would pass other.service to the helper.
  Catalogue({Sandboxed("other"), Sandboxed("app")});
  auto ok = ApplyPackageSandbox("app");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(tools_.Calls(), (std::vector<Call>{{"bash", tools_.File("qv-systemd-sandbox"), "apply",
                                                "--profile", "strict", "--rw", "/var/lib/app",
                                                "--rw", "/srv/media", "app.service"}}));
}

TEST_F(ServicesControlSandboxTest, PackagesWithoutASandboxRunNothing) {
  // Lacking paths or units is a normal case: the step reports success without starting bash.
  models::Package no_paths = Sandboxed("nopaths");
  no_paths.SandboxReadWrite.clear();
  models::Package no_units = Sandboxed("nounits");
  no_units.ServiceName.clear();
  Catalogue({no_paths, no_units});
  EXPECT_TRUE(ApplyPackageSandbox("nopaths"));
  EXPECT_TRUE(ApplyPackageSandbox("nounits"));
  EXPECT_TRUE(tools_.Calls().empty());
}

TEST_F(ServicesControlSandboxTest, BypassedUnderWSL) {
  // The kernel text is written after SetUp and still takes effect, so it is read when the step
  // runs. Success for an unknown name means that this check comes before the catalogue lookup.
  tools_.WriteFile("proc_version", "Linux version 5.15.153.1-microsoft-standard-WSL2\n");
  Catalogue({Sandboxed("app")});
  EXPECT_TRUE(ApplyPackageSandbox("app"));
  // Not even a missing package is an error there.
  EXPECT_TRUE(ApplyPackageSandbox("unknown"));
  EXPECT_TRUE(tools_.Calls().empty());
}

TEST_F(ServicesControlSandboxTest, Failures) {
  Catalogue({Sandboxed("app")});
  // Names are compared exactly, so App does not find app.
  auto missing = ApplyPackageSandbox("App");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "package \"App\" not found");

  // The new fake replaces the one from SetUp. The error joins the exit status and the helper's
  // output, its line break included.
  tools_.Write("bash", "printf 'unit app.service not found\\n'; exit 2");
  auto failed = ApplyPackageSandbox("app");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "exit status 2: unit app.service not found\n");

  ServiceHostPaths paths = GetServiceHostPaths();
  // The fake bash would still exit with 2, so getting the helper message shows that the helper is
  // looked for before bash is started.
  paths.sandbox_helpers = {tools_.File("missing-helper")};
  SetServiceHostPaths(paths);
  auto no_helper = ApplyPackageSandbox("app");
  ASSERT_FALSE(no_helper);
  EXPECT_EQ(no_helper.error(), "qv-systemd-sandbox helper not found");

  // The helper is still missing at this point, yet the loader's error is reported: the catalogue
  // is loaded first, and its text gets a prefix naming the step.
  SetPackageCatalogLoader([] {
    return std::unexpected(std::string("load packages.json: open packages.json: not found"));
  });
  auto no_catalogue = ApplyPackageSandbox("app");
  ASSERT_FALSE(no_catalogue);
  EXPECT_EQ(no_catalogue.error(),
            "load package definitions: load packages.json: open packages.json: not found");
}

TEST_F(ServicesControlSandboxTest, WithoutACatalogueNoPackageIsKnown) {
  // Having no loader is not a failed load: it acts like an empty catalogue.
  SetPackageCatalogLoader(nullptr);
  auto r = ApplyPackageSandbox("app");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "package \"app\" not found");
  auto def = getPackageDefinition("app");
  ASSERT_TRUE(def);
  // The result has two layers: the outer one says that the lookup worked, the inner one that no
  // package matched.
  EXPECT_FALSE(def->has_value());
}

}  // namespace
}  // namespace qv::services
