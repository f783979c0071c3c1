// Applying a package's systemd sandbox profile after installation, through the panel's own
// helper script qv-systemd-sandbox. Skipped under WSL, where the sandbox is bypassed.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/package.h"

namespace qv::services {

// ApplyPackageSandbox hardens the units of the catalogue package `name`: under WSL it does
// nothing; a package that is not of service type "systemd", or lacks a sandbox profile or
// read-write paths, or has no unit at all (neither sandbox units nor a service name), is left
// alone. Otherwise it runs `bash HELPER apply --profile P [--rw PATH]... UNIT...`. Errors:
// "load package definitions: <catalogue error>", "package \"NAME\" not found",
// "qv-systemd-sandbox helper not found", "<runner error>: <helper output>".
[[nodiscard]] std::expected<void, std::string> ApplyPackageSandbox(std::string_view name);

// getPackageDefinition returns a copy of the catalogue package named exactly `name`, nullopt
// when there is none, or the catalogue's own error.
[[nodiscard]] std::expected<std::optional<models::Package>, std::string> getPackageDefinition(
    std::string_view name);

// resolveSandboxScriptPath returns the first existing sandbox helper candidate of the host
// paths, or "".
std::string resolveSandboxScriptPath();

// SandboxArguments returns the helper's arguments after its path ("apply", "--profile", ...,
// units), or nullopt when the package gets no sandbox call.
std::optional<std::vector<std::string>> SandboxArguments(const models::Package& package);

}  // namespace qv::services
