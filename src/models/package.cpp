// JSON form of the catalogue package record and its automation entry, both ways.
#include "models/package.h"

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>

namespace qv::models {
namespace {

using Json = nlohmann::ordered_json;

void PutText(Json& j, const char* key, const std::string& v, bool omitempty) {
  if (omitempty && v.empty()) return;
  j[key] = v;
}

void PutList(Json& j, const char* key, const std::vector<std::string>& v) {
  if (v.empty()) return;
  j[key] = v;
}

// Reader walks the keys of one object, stopping at the first type error.
class Reader {
 public:
  explicit Reader(const Json& j) : j_(j) {}

  void Text(const char* key, std::string& out) {
    const Json* v = Find(key);
    if (v == nullptr) return;
    if (!v->is_string()) return Fail(key, "a text");
    out = v->get_ref<const std::string&>();
  }

  void Int(const char* key, int64_t& out) {
    const Json* v = Find(key);
    if (v == nullptr) return;
    if (v->is_number_unsigned()) {
      uint64_t u = v->get<uint64_t>();
      if (u > static_cast<uint64_t>(INT64_MAX)) return Fail(key, "an integer in range");
      out = static_cast<int64_t>(u);
      return;
    }
    if (!v->is_number_integer()) return Fail(key, "an integer");
    out = v->get<int64_t>();
  }

  void Bool(const char* key, bool& out) {
    const Json* v = Find(key);
    if (v == nullptr) return;
    if (!v->is_boolean()) return Fail(key, "true or false");
    out = v->get<bool>();
  }

  void List(const char* key, std::vector<std::string>& out) {
    const Json* v = Find(key);
    if (v == nullptr) return;
    if (!v->is_array()) return Fail(key, "a list of texts");
    std::vector<std::string> items;
    for (const auto& item : *v) {
      if (!item.is_string()) return Fail(key, "a list of texts");
      items.push_back(item.get<std::string>());
    }
    out = std::move(items);
  }

  const std::optional<std::string>& error() const { return error_; }

 private:
  // Find returns the value under `key`, or null when it is absent, null, or an error was met.
  const Json* Find(const char* key) const {
    if (error_) return nullptr;
    auto it = j_.find(key);
    if (it == j_.end() || it->is_null()) return nullptr;
    return &*it;
  }

  void Fail(const char* key, const char* want) {
    error_ = std::string("field \"") + key + "\" must be " + want;
  }

  const Json& j_;
  std::optional<std::string> error_;
};

// The automation keys shared by both records.
template <typename R>
void ReadAutomation(Reader& r, R& out) {
  r.Text("update_source", out.UpdateSource);
  r.Text("update_repo", out.UpdateRepo);
  r.Text("update_repo_url", out.UpdateRepoURL);
  r.Text("update_package", out.UpdatePackage);
  r.List("version_command", out.VersionCommand);
  r.Text("version_regex", out.VersionRegex);
  r.Text("sandbox_profile", out.SandboxProfile);
  r.List("sandbox_rw_paths", out.SandboxReadWrite);
  r.List("sandbox_service_units", out.SandboxServiceIDs);
}

}  // namespace

Json Package::ToJSON() const {
  Json j = Json::object();
  PutText(j, "name", Name, false);
  PutText(j, "label", Label, false);
  PutText(j, "description", Description, false);
  PutText(j, "lock_file", LockFile, false);
  PutText(j, "category", Category, false);
  j["hits"] = Hits;
  PutText(j, "status", Status, false);
  PutText(j, "service_type", ServiceType, false);
  PutText(j, "service_name", ServiceName, false);
  PutText(j, "update_source", UpdateSource, true);
  PutText(j, "update_repo", UpdateRepo, true);
  PutText(j, "update_repo_url", UpdateRepoURL, true);
  PutText(j, "update_package", UpdatePackage, true);
  PutList(j, "version_command", VersionCommand);
  PutText(j, "version_regex", VersionRegex, true);
  PutText(j, "sandbox_profile", SandboxProfile, true);
  PutList(j, "sandbox_rw_paths", SandboxReadWrite);
  PutList(j, "sandbox_service_units", SandboxServiceIDs);
  PutText(j, "installed_version", InstalledVersion, true);
  PutText(j, "latest_version", LatestVersion, true);
  j["update_available"] = UpdateAvailable;
  PutText(j, "update_checked_at", UpdateCheckedAt, true);
  PutText(j, "update_url", UpdateURL, true);
  PutText(j, "update_error", UpdateError, true);
  return j;
}

Json PackageAutomation::ToJSON() const {
  Json j = Json::object();
  PutText(j, "update_source", UpdateSource, true);
  PutText(j, "update_repo", UpdateRepo, true);
  PutText(j, "update_repo_url", UpdateRepoURL, true);
  PutText(j, "update_package", UpdatePackage, true);
  PutList(j, "version_command", VersionCommand);
  PutText(j, "version_regex", VersionRegex, true);
  PutText(j, "sandbox_profile", SandboxProfile, true);
  PutList(j, "sandbox_rw_paths", SandboxReadWrite);
  PutList(j, "sandbox_service_units", SandboxServiceIDs);
  return j;
}

std::expected<Package, std::string> PackageFromJSON(const Json& j) {
  if (!j.is_object()) return std::unexpected(std::string("package must be a JSON object"));
  Package p;
  Reader r(j);
  r.Text("name", p.Name);
  r.Text("label", p.Label);
  r.Text("description", p.Description);
  r.Text("lock_file", p.LockFile);
  r.Text("category", p.Category);
  r.Int("hits", p.Hits);
  r.Text("status", p.Status);
  r.Text("service_type", p.ServiceType);
  r.Text("service_name", p.ServiceName);
  ReadAutomation(r, p);
  r.Text("installed_version", p.InstalledVersion);
  r.Text("latest_version", p.LatestVersion);
  r.Bool("update_available", p.UpdateAvailable);
  r.Text("update_checked_at", p.UpdateCheckedAt);
  r.Text("update_url", p.UpdateURL);
  r.Text("update_error", p.UpdateError);
  if (r.error()) return std::unexpected(*r.error());
  return p;
}

std::expected<PackageAutomation, std::string> PackageAutomationFromJSON(const Json& j) {
  if (!j.is_object()) {
    return std::unexpected(std::string("automation entry must be a JSON object"));
  }
  PackageAutomation a;
  Reader r(j);
  ReadAutomation(r, a);
  if (r.error()) return std::unexpected(*r.error());
  return a;
}

}  // namespace qv::models
