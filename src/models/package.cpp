// JSON form of the catalogue package record and its automation entry, both ways.
#include "models/package.h"

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

namespace qv::models {
namespace {

using Json = nlohmann::ordered_json;

// With omitempty false an empty text is still written as "", so the key is present in every
// record; with true the key disappears. Reading back gives an empty string either way, because an
// absent key leaves the field at its default.
void PutText(Json& j, const char* key, const std::string& v, bool omitempty) {
  if (omitempty && v.empty()) return;
  j[key] = v;
}

// Takes no omitempty flag because an empty list is left out in every case.
void PutList(Json& j, const char* key, const std::vector<std::string>& v) {
  if (v.empty()) return;
  j[key] = v;
}

// Reader walks the keys of one object, stopping at the first type error. In the any-case mode a
// key matches a field whose name equals it after ASCII lower-casing, and when several keys
// match one field each is read in document order, so the last one wins.
class Reader {
 public:
  // Keeps a reference to `j`, not a copy, so the JSON value must outlive the Reader. Both FromJSON
  // functions meet this by using a local Reader on their own argument.
  Reader(const Json& j, KeyMatch match) : j_(j), match_(match) {}

  // The loop runs at most once in the exact mode. In the any-case mode each further match
  // overwrites `out`, which is how the last key wins. With no match, `out` keeps the value it had.
  void Text(const char* key, std::string& out) {
    for (const Json* v : Find(key)) {
      if (!v->is_string()) return Fail(key, "a text");
      out = v->get_ref<const std::string&>();
    }
  }

  void Int(const char* key, int64_t& out) {
    for (const Json* v : Find(key)) {
      // The unsigned test has to come first: is_number_integer is also true for unsigned values,
      // and converting a large one straight to int64_t would turn it negative. For example
      // 9223372036854775807 is accepted, while 9223372036854775808 is an error.
      if (v->is_number_unsigned()) {
        uint64_t u = v->get<uint64_t>();
        if (u > static_cast<uint64_t>(INT64_MAX)) return Fail(key, "an integer in range");
        out = static_cast<int64_t>(u);
        continue;
      }
      // Reached by negative integers, which pass, and by everything that is not an integer. A
      // number held as floating point fails here even when it is whole, such as 3.0.
      if (!v->is_number_integer()) return Fail(key, "an integer");
      out = v->get<int64_t>();
    }
  }

  void Bool(const char* key, bool& out) {
    for (const Json* v : Find(key)) {
      if (!v->is_boolean()) return Fail(key, "true or false");
      out = v->get<bool>();
    }
  }

  void List(const char* key, std::vector<std::string>& out) {
    for (const Json* v : Find(key)) {
      if (!v->is_array()) return Fail(key, "a list of texts");
      // Each match builds its own list and then replaces `out`, so two keys for one field do not
      // join: ["a"] followed by ["b"] gives ["b"]. An error halfway through leaves `out`
      // untouched.
      std::vector<std::string> items;
      for (const auto& item : *v) {
        if (!item.is_string()) return Fail(key, "a list of texts");
        items.push_back(item.get<std::string>());
      }
      out = std::move(items);
    }
  }

  const std::optional<std::string>& error() const { return error_; }

 private:
  // Find returns the values matching `key` in document order, leaving out nulls (a null leaves
  // its field as it is); none once an error was met.
  std::vector<const Json*> Find(const char* key) const {
    std::vector<const Json*> out;
    // This makes the first error stick: every later read finds nothing to loop over, so Fail is
    // not called again and callers need to check error() only once, after the last read.
    if (error_) return out;
    if (match_ == KeyMatch::kExact) {
      auto it = j_.find(key);
      if (it != j_.end() && !it->is_null()) out.push_back(&*it);
      return out;
    }
    // The pointers collected here point into the caller's JSON and stay valid because it is not
    // changed while the Reader works.
    const std::string_view want(key);
    for (auto it = j_.begin(); it != j_.end(); ++it) {
      // Skipping nulls here means a null does not take part in last-one-wins: "label": "a"
      // followed by "LABEL": null leaves "a".
      if (it->is_null() || !SameIgnoringASCIICase(it.key(), want)) continue;
      out.push_back(&*it);
    }
    return out;
  }

  static bool SameIgnoringASCIICase(std::string_view a, std::string_view b) {
    // Equal lengths are required first, which also keeps b[i] within bounds in the loop.
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      // Only A to Z are shifted, by 32 ('A' is 65, 'a' is 97). Bytes outside ASCII must match
      // exactly, and the locale has no influence.
      auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
      if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
  }

  // The message uses the field's own key, not the spelling found in the document: a text under
  // "HITS" gives: field "hits" must be an integer. Setting error_ is also what stops the later
  // reads.
  void Fail(const char* key, const char* want) {
    error_ = std::string("field \"") + key + "\" must be " + want;
  }

  const Json& j_;
  KeyMatch match_;
  std::optional<std::string> error_;
};

// The automation keys shared by both records.
template <typename R>
void ReadAutomation(Reader& r, R& out) {
  // Works for both Package and PackageAutomation because they name these nine members alike. A key
  // added here needs its counterpart in both ToJSON methods to survive a round trip.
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

// Keys come out in the order of these calls. Hits and UpdateAvailable bypass the helpers, so 0 and
// false are written too.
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

// Writes the same keys, in the same order, as the automation part of Package::ToJSON; an entry
// with nothing set becomes {}.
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

std::expected<Package, std::string> PackageFromJSON(const Json& j, KeyMatch match) {
  // Must precede the Reader: the any-case search asks each iterator for its key, which
  // nlohmann::json answers with an exception for arrays.
  if (!j.is_object()) return std::unexpected(std::string("package must be a JSON object"));
  Package p;
  Reader r(j, match);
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
  // One check covers all the reads above. On error the partly filled package is dropped and only
  // the message is returned.
  if (r.error()) return std::unexpected(*r.error());
  return p;
}

// An empty object is valid and gives an entry whose fields are all empty. Since only the
// automation keys are read, a full package object is accepted as well and its other keys are
// ignored.
std::expected<PackageAutomation, std::string> PackageAutomationFromJSON(const Json& j,
                                                                        KeyMatch match) {
  if (!j.is_object()) {
    return std::unexpected(std::string("automation entry must be a JSON object"));
  }
  PackageAutomation a;
  Reader r(j, match);
  ReadAutomation(r, a);
  if (r.error()) return std::unexpected(*r.error());
  return a;
}

}  // namespace qv::models
