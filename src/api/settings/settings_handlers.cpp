// The settings endpoints' handlers and their payload of 13 members. Kept alone in its unit
// because the other program, whose schema has only the Gemini key, replaces them.
#include "api/settings/settings_handlers.h"

#include <array>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "api/bind.h"
#include "api/errors.h"
#include "crypto/secrets.h"
#include "db/database.h"
#include "db/settings.h"
#include "http/json_bind.h"
#include "logging/logger.h"

namespace qv::api {
namespace {

using http::FieldSpec;
using http::JSONType;

// SettingsPayload is the API view of the settings row.
struct SettingsPayload {
  // FromJSON reads each member with the type declared here, and its get calls throw on another
  // type, so the two must agree. A new setting also needs its line in ToJSON, PayloadFromRow and
  // UpdateSettings.
  static constexpr FieldSpec kFields[] = {
      {"aiModel", JSONType::kString},          {"systemPrompt", JSONType::kString},
      {"language", JSONType::kString},         {"timezone", JSONType::kString},
      {"updateChannel", JSONType::kString},    {"defaultDashboard", JSONType::kString},
      {"setupCompleted", JSONType::kBoolean},  {"geminiApiKey", JSONType::kString},
      {"openaiApiKey", JSONType::kString},     {"lmStudioEndpoint", JSONType::kString},
      {"ollamaEndpoint", JSONType::kString},   {"anthropicApiKey", JSONType::kString},
      {"anthropicEndpoint", JSONType::kString}};

  static SettingsPayload FromJSON(const nlohmann::ordered_json& body) {
    // A missing member and an explicit null both become "", so later code cannot tell them apart
    // from an empty text that was sent.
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
    // Missing or null leaves the default, false.
    if (auto it = body.find("setupCompleted"); it != body.end() && !it->is_null()) {
      p.setupCompleted = it->get<bool>();
    }
    p.geminiApiKey = text("geminiApiKey");
    p.openaiApiKey = text("openaiApiKey");
    p.lmStudioEndpoint = text("lmStudioEndpoint");
    p.ollamaEndpoint = text("ollamaEndpoint");
    p.anthropicApiKey = text("anthropicApiKey");
    p.anthropicEndpoint = text("anthropicEndpoint");
    return p;
  }

  // An ordered_json keeps insertion order, so the order of these assignments is the order of the
  // members in the answer.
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
    j["openaiApiKey"] = openaiApiKey;
    j["lmStudioEndpoint"] = lmStudioEndpoint;
    j["ollamaEndpoint"] = ollamaEndpoint;
    j["anthropicApiKey"] = anthropicApiKey;
    j["anthropicEndpoint"] = anthropicEndpoint;
    return j;
  }

  std::string aiModel;
  std::string systemPrompt;
  std::string language;
  std::string timezone;
  std::string updateChannel;
  std::string defaultDashboard;
  bool setupCompleted = false;
  // What the three API key members hold depends on the stage: the stored form after
  // PayloadFromRow, the masked form before a read is answered, and the client's text after binding
  // a save. They must be masked or cleared before ToJSON feeds a response.
  std::string geminiApiKey;
  std::string openaiApiKey;
  std::string lmStudioEndpoint;
  std::string ollamaEndpoint;
  std::string anthropicApiKey;
  std::string anthropicEndpoint;
};

// Clients get only these fixed texts; the detailed error goes to the log.
constexpr std::string_view kLoadFailed = "Failed to load settings";
constexpr std::string_view kSaveFailed = "Failed to save settings";

// PayloadFromRow fills the payload from the row; an error text when one of the first seven
// columns is NULL.
std::expected<SettingsPayload, std::string> PayloadFromRow(const db::Settings& s) {
  // This check must come first, because the seven dereferences below are valid only when those
  // columns hold a value.
  if (std::string null_column = NullGeneralColumn(s); !null_column.empty()) {
    return std::unexpected(std::move(null_column));
  }
  SettingsPayload p;
  p.aiModel = *s.ai_model;
  p.systemPrompt = *s.system_prompt;
  p.language = *s.language;
  p.timezone = *s.timezone;
  p.updateChannel = *s.update_channel;
  p.defaultDashboard = *s.default_dashboard;
  p.setupCompleted = *s.setup_completed;
  // From here on NULL is an accepted state and reads as "", so a provider that was never
  // configured does not make the load fail.
  p.geminiApiKey = s.gemini_api_key.value_or("");
  p.openaiApiKey = s.openai_api_key.value_or("");
  p.lmStudioEndpoint = s.lm_studio_endpoint.value_or("");
  p.ollamaEndpoint = s.ollama_endpoint.value_or("");
  p.anthropicApiKey = s.anthropic_api_key.value_or("");
  p.anthropicEndpoint = s.anthropic_endpoint.value_or("");
  return p;
}

// Answers with the settings row, or with one 500 text whether the database is absent, the read
// fails, the row is missing or a general column is NULL. The log entry tells these cases apart.
void GetSettings(http::Context& c, db::Database* db, const crypto::SecretCipher* cipher) {
  const logging::Logger& log = logging::Default();
  if (db == nullptr) {
    log.Error("fetching settings", {{"error", std::string(db::kClosedMessage)}});
    return InternalError(c, kLoadFailed);
  }
  // The result has two layers: the outer one says whether the read worked, the inner one whether a
  // row exists. Both are tested before the row is dereferenced twice for PayloadFromRow.
  auto row = db::SettingsStore(*db).Read();
  std::expected<SettingsPayload, std::string> payload =
      !row    ? std::unexpected(row.error().message)
      : !*row ? std::unexpected(std::string("no settings row"))
              : PayloadFromRow(**row);
  if (!payload) {
    log.Error("fetching settings", {{"error", payload.error()}});
    return InternalError(c, kLoadFailed);
  }
  // Each key is opened and then masked in place through its pointer, so the payload no longer
  // holds the stored form when it is serialised. A new key member must join this list.
  for (std::string* key :
       {&payload->geminiApiKey, &payload->openaiApiKey, &payload->anthropicApiKey}) {
    *key = MaskKey(OpenedKey(cipher, *key));
  }
  c.JSON(200, payload->ToJSON());
}

// A save carries the whole set of settings, not a patch. A body of {"language": "de"} hands the
// store "" for the other plain text settings and false for setupCompleted, so clients should send
// back every value they want to keep.
void UpdateSettings(http::Context& c, db::Database* db, const crypto::SecretCipher* cipher) {
  auto req = BindOrReply<SettingsPayload>(c);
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
  u.lm_studio_endpoint = req->lmStudioEndpoint;
  u.ollama_endpoint = req->ollamaEndpoint;
  u.anthropic_endpoint = req->anthropicEndpoint;
  // Each pair ties the text that was sent to the column it fills, so all three keys go through the
  // same sealing step.
  const std::array<std::pair<const std::string*, std::optional<std::string>*>, 3> keys = {{
      {&req->geminiApiKey, &u.gemini_api_key},
      {&req->openaiApiKey, &u.openai_api_key},
      {&req->anthropicApiKey, &u.anthropic_api_key},
  }};
  // Sealing finishes for all keys before the store is called. If the third key fails, the handler
  // returns with nothing written, not even the plain settings.
  for (const auto& [sent, column] : keys) {
    auto sealed = SealedKey(cipher, *sent);
    if (!sealed) {
      log.Error("updating settings", {{"error", sealed.error()}});
      return InternalError(c, kSaveFailed);
    }
    *column = std::move(*sealed);
  }
  // A null database becomes an ordinary error value here, so it shares the log and reply path of a
  // failed update. It is tested only now, so a malformed body is answered as such even without a
  // database.
  auto saved = db ? db::SettingsStore(*db).Update(u)
                  : std::unexpected(db::Error{std::string(db::kClosedMessage)});
  if (!saved) {
    log.Error("updating settings", {{"error", saved.error().message}});
    return InternalError(c, kSaveFailed);
  }
  // The answer echoes the request, so the keys are emptied first to keep them out of it. The
  // client sees "" for all three, unlike a read, which returns masks.
  req->geminiApiKey.clear();
  req->openaiApiKey.clear();
  req->anthropicApiKey.clear();
  nlohmann::ordered_json out;
  out["message"] = "Settings saved successfully";
  out["data"] = req->ToJSON();
  c.JSON(200, out);
}

}  // namespace

// The handler copies the two pointers, not deps itself, so the database and the cipher must
// outlive the registered route.
http::HandlerFunc MakeGetSettings(const Deps& deps) {
  return [db = deps.db, cipher = deps.cipher](http::Context& c) { GetSettings(c, db, cipher); };
}

// Uses the same cipher as the read handler, so keys sealed by a save can be opened by a later
// read.
http::HandlerFunc MakeUpdateSettings(const Deps& deps) {
  return [db = deps.db, cipher = deps.cipher](http::Context& c) { UpdateSettings(c, db, cipher); };
}

}  // namespace qv::api
