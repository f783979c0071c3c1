// The settings endpoints of quorvelane-alt: a payload of eight members, the Gemini key the only
// stored key, and a save of seven columns (eight with a new key).
#include "api/settings/settings_handlers.h"

#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "api/bind.h"
#include "api/errors.h"
#include "db/database.h"
#include "db/settings.h"
#include "http/json_bind.h"
#include "logging/logger.h"

namespace qv::api {
namespace {

using http::FieldSpec;
using http::JSONType;

// SettingsPayload is the API view of the settings row in this program.
struct SettingsPayload {
  // These rows mirror the keys and types FromJSON reads, whose get calls throw on another type. A
  // new member needs a row here and a line in both FromJSON and ToJSON.
  static constexpr FieldSpec kFields[] = {
      {"aiModel", JSONType::kString},         {"systemPrompt", JSONType::kString},
      {"language", JSONType::kString},        {"timezone", JSONType::kString},
      {"updateChannel", JSONType::kString},   {"defaultDashboard", JSONType::kString},
      {"setupCompleted", JSONType::kBoolean}, {"geminiApiKey", JSONType::kString}};

  // An absent member and a null one both become the empty value: {"language": null} gives an empty
  // language and setupCompleted false. UpdateSettings passes these values on, so it cannot tell an
  // omitted member from one sent empty.
  static SettingsPayload FromJSON(const nlohmann::ordered_json& body) {
    auto text = [&](const char* key) {
      auto it = body.find(key);
      return it == body.end() || it->is_null() ? std::string() : it->get<std::string>();
    };
    SettingsPayload p;
    p.aiModel = text("aiModel");
    p.systemPrompt = text("systemPrompt");
    p.language = text("language");
    p.timezone = text("timezone");
    p.updateChannel = text("updateChannel");
    p.defaultDashboard = text("defaultDashboard");
    if (auto it = body.find("setupCompleted"); it != body.end() && !it->is_null()) {
      p.setupCompleted = it->get<bool>();
    }
    p.geminiApiKey = text("geminiApiKey");
    return p;
  }

  // The ordered type keeps insertion order, so the order of these lines is the key order in the
  // answers of both endpoints.
  nlohmann::ordered_json ToJSON() const {
    nlohmann::ordered_json j;
    j["aiModel"] = aiModel;
    j["systemPrompt"] = systemPrompt;
    j["language"] = language;
    j["timezone"] = timezone;
    j["updateChannel"] = updateChannel;
    j["defaultDashboard"] = defaultDashboard;
    j["setupCompleted"] = setupCompleted;
    j["geminiApiKey"] = geminiApiKey;
    return j;
  }

  std::string aiModel;
  std::string systemPrompt;
  std::string language;
  std::string timezone;
  std::string updateChannel;
  std::string defaultDashboard;
  bool setupCompleted = false;
  std::string geminiApiKey;
};

constexpr std::string_view kLoadFailed = "Failed to load settings";
constexpr std::string_view kSaveFailed = "Failed to save settings";

// A closed database, a failed read, a missing row and a NULL column all end in the same 500; what
// went wrong goes to the log alone.
void GetSettings(http::Context& c, db::Database* db, const crypto::SecretCipher* cipher) {
  const logging::Logger& log = logging::Default();
  auto row = db ? db::SettingsStore(*db).ReadGeneral()
                : std::unexpected(db::Error{std::string(db::kClosedMessage)});
  // The order of the tests matters: the outer result must hold a value before the inner one is
  // looked at, and the row must exist before its columns are checked.
  const std::string error = !row    ? row.error().message
                            : !*row ? "no settings row"
                                    : NullGeneralColumn(**row);
  if (!error.empty()) {
    log.Error("fetching settings", {{"error", error}});
    return InternalError(c, kLoadFailed);
  }
  const db::Settings& s = **row;
  SettingsPayload p;
  // These dereferences rely on the NULL check above. The key column is read with value_or instead,
  // so a NULL there counts as no key.
  p.aiModel = *s.ai_model;
  p.systemPrompt = *s.system_prompt;
  p.language = *s.language;
  p.timezone = *s.timezone;
  p.updateChannel = *s.update_channel;
  p.defaultDashboard = *s.default_dashboard;
  p.setupCompleted = *s.setup_completed;
  // The stored key is opened first and then masked, so the mask is made from the key itself and
  // not from its sealed form.
  p.geminiApiKey = MaskKey(OpenedKey(cipher, s.gemini_api_key.value_or("")));
  c.JSON(200, p.ToJSON());
}

void UpdateSettings(http::Context& c, db::Database* db, const crypto::SecretCipher* cipher) {
  auto req = BindOrReply<SettingsPayload>(c);
  // BindOrReply has already answered a bad body, so nothing more may be written to the response.
  if (!req) return;
  const logging::Logger& log = logging::Default();
  db::SettingsUpdate u;
  u.ai_model = req->aiModel;
  u.system_prompt = req->systemPrompt;
  u.language = req->language;
  u.timezone = req->timezone;
  u.update_channel = req->updateChannel;
  u.default_dashboard = req->defaultDashboard;
  u.setup_completed = req->setupCompleted;
  // Sealing comes before the save, so a key that cannot be sealed ends the request with no column
  // written.
  auto sealed = SealedKey(cipher, req->geminiApiKey);
  if (!sealed) {
    log.Error("updating settings", {{"error", sealed.error()}});
    return InternalError(c, kSaveFailed);
  }
  u.gemini_api_key = std::move(*sealed);
  auto saved = db ? db::SettingsStore(*db).UpdateGeneral(u)
                  : std::unexpected(db::Error{std::string(db::kClosedMessage)});
  if (!saved) {
    log.Error("updating settings", {{"error", saved.error().message}});
    return InternalError(c, kSaveFailed);
  }
  // The answer echoes the payload, so the submitted key is blanked first and geminiApiKey comes
  // back empty. This has to stay after SealedKey, which reads it.
  req->geminiApiKey.clear();
  nlohmann::ordered_json out;
  out["message"] = "Settings saved successfully";
  out["data"] = req->ToJSON();
  c.JSON(200, out);
}

}  // namespace

// The handler keeps copies of the two pointers, not of deps, so the database and the cipher must
// outlive the route.
http::HandlerFunc MakeGetSettings(const Deps& deps) {
  return [db = deps.db, cipher = deps.cipher](http::Context& c) { GetSettings(c, db, cipher); };
}

http::HandlerFunc MakeUpdateSettings(const Deps& deps) {
  return [db = deps.db, cipher = deps.cipher](http::Context& c) { UpdateSettings(c, db, cipher); };
}

}  // namespace qv::api
