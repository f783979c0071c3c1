// The systemd sandbox step of a package installation.
#include "services/package_sandbox.h"

#include <sys/stat.h>

#include "base/text.h"
#include "platform/wsl.h"
#include "services/lifecycle.h"
#include "services/package_catalog_source.h"
#include "services/service_commands.h"
#include "services/service_host_paths.h"

namespace qv::services {

// Turns a catalogue package into one call of the sandbox helper script. ApplyPackageSandbox looks
// the package up by name, drops those that need no sandbox, finds the helper on disk, builds its
// arguments and runs it. A package that needs nothing counts as success; a failed lookup, a
// missing helper or a failed run comes back as error text.
std::expected<std::optional<models::Package>, std::string> getPackageDefinition(
    std::string_view name) {
  auto packages = LoadPackageCatalog();
  if (!packages) return std::unexpected(packages.error());
  for (const auto& p : *packages) {
    if (p.Name == name) return std::optional<models::Package>(p);
  }
  return std::optional<models::Package>();
}

std::string resolveSandboxScriptPath() {
  for (const auto& candidate : GetServiceHostPaths().sandbox_helpers) {
    struct stat st {};
    if (stat(candidate.c_str(), &st) == 0) return candidate;
  }
  return "";
}

std::optional<std::vector<std::string>> SandboxArguments(const models::Package& package) {
  if (package.ServiceType != "systemd" || package.SandboxProfile.empty() ||
      package.SandboxReadWrite.empty()) {
    return std::nullopt;
  }
  std::vector<std::string> units = package.SandboxServiceIDs;
  // The service name is only a fallback; listed sandbox units replace it rather than add to it.
  if (units.empty() && !package.ServiceName.empty()) units.push_back(package.ServiceName);
  if (units.empty()) return std::nullopt;
  std::vector<std::string> args{"apply", "--profile", package.SandboxProfile};
  // Each path gets its own flag, and units follow all options: profile "web", paths /a and /b and
  // unit nginx give apply --profile web --rw /a --rw /b nginx.
  for (const auto& path : package.SandboxReadWrite) {
    args.push_back("--rw");
    args.push_back(path);
  }
  args.insert(args.end(), units.begin(), units.end());
  return args;
}

std::expected<void, std::string> ApplyPackageSandbox(std::string_view name) {
  const ServiceHostPaths paths = GetServiceHostPaths();
  if (platform::IsWSL(paths.proc_version)) return {};
  auto def = getPackageDefinition(name);
  if (!def) return std::unexpected("load package definitions: " + def.error());
  // The outer result holds a catalogue error, the inner optional a missing name, hence the two
  // separate checks.
  if (!*def) return std::unexpected("package " + base::Quote(name) + " not found");
  const models::Package& pkg = **def;
  // Tested before the helper search, so a package without sandbox settings succeeds even on a host
  // that lacks the helper.
  if (pkg.ServiceType != "systemd" || pkg.SandboxProfile.empty() || pkg.SandboxReadWrite.empty()) {
    return {};
  }
  const std::string helper = resolveSandboxScriptPath();
  if (helper.empty()) return std::unexpected(std::string("qv-systemd-sandbox helper not found"));
  auto args = SandboxArguments(pkg);
  // The settings were checked above, so nullopt here means that the package names no unit.
  if (!args) return {};
  auto run = RunSandboxHelper(helper, *args);
  if (!run.ok()) return std::unexpected(run.error + ": " + run.output);
  return {};
}

}  // namespace qv::services
