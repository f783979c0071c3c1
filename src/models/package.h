// The catalogue package record and its per-package automation entry, written to and read from
// JSON under the same keys.
#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

namespace qv::models {

// Package is one catalogue entry.
struct Package {
  std::string Name;
  std::string Label;
  std::string Description;
  std::string LockFile;
  std::string Category;
  int64_t Hits = 0;
  std::string Status;
  std::string ServiceType;
  std::string ServiceName;
  std::string UpdateSource;                    // omitempty
  std::string UpdateRepo;                      // omitempty
  std::string UpdateRepoURL;                   // omitempty
  std::string UpdatePackage;                   // omitempty
  std::vector<std::string> VersionCommand;     // omitempty
  std::string VersionRegex;                    // omitempty
  std::string SandboxProfile;                  // omitempty
  std::vector<std::string> SandboxReadWrite;   // omitempty, key "sandbox_rw_paths"
  std::vector<std::string> SandboxServiceIDs;  // omitempty, key "sandbox_service_units"
  std::string InstalledVersion;                // omitempty
  std::string LatestVersion;                   // omitempty
  bool UpdateAvailable = false;                // always written
  std::string UpdateCheckedAt;                 // omitempty
  std::string UpdateURL;                       // omitempty
  std::string UpdateError;                     // omitempty

  // ToJSON writes the fields in declaration order; omitempty fields only when not empty.
  nlohmann::ordered_json ToJSON() const;
};

// PackageAutomation is the automation entry of one package; every field is omitempty.
struct PackageAutomation {
  std::string UpdateSource;
  std::string UpdateRepo;
  std::string UpdateRepoURL;
  std::string UpdatePackage;
  std::vector<std::string> VersionCommand;
  std::string VersionRegex;
  std::string SandboxProfile;
  std::vector<std::string> SandboxReadWrite;
  std::vector<std::string> SandboxServiceIDs;

  nlohmann::ordered_json ToJSON() const;
};

// KeyMatch says how a JSON key finds its field: kExact compares the names as they are;
// kAnyCase also accepts the key in any ASCII letter case (the catalogue files are read so),
// and when several keys of one object name the same field the last one in the document wins.
enum class KeyMatch { kExact, kAnyCase };

// PackageFromJSON reads a JSON object: fields whose keys are present are filled, the others
// stay empty, unknown keys are ignored and a null value leaves its field empty. A value of the
// wrong type (text where a number belongs, a fractional or out-of-range count, a list holding a
// non-text) or a non-object input is an error naming the key. Never throws.
[[nodiscard]] std::expected<Package, std::string> PackageFromJSON(
    const nlohmann::ordered_json& j, KeyMatch match = KeyMatch::kExact);

// PackageAutomationFromJSON reads an automation entry under the same rules.
[[nodiscard]] std::expected<PackageAutomation, std::string> PackageAutomationFromJSON(
    const nlohmann::ordered_json& j, KeyMatch match = KeyMatch::kExact);

}  // namespace qv::models
