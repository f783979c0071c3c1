// The notification endpoints' handlers and their request bodies.
#include "api/notifications/notification_handlers.h"

#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "api/bind.h"
#include "api/errors.h"
#include "api/middleware/auth_middleware.h"
#include "base/json.h"
#include "base/text.h"
#include "crypto/secrets.h"
#include "db/database.h"
#include "db/notifications.h"
#include "http/json_bind.h"
#include "logging/logger.h"
#include "services/notification_channel.h"
#include "services/notifications.h"

namespace qv::api {
namespace {

using http::FieldSpec;
using http::JSONType;

// Serves a user's notifications and manages the alert rules and delivery channels behind them. The
// Make functions at the end copy the pointers they need out of Deps into a lambda that calls the
// matching handler, so the objects pointed to must outlive the routes. A handler checks its input,
// opens a store over the database and answers with a fixed message on failure. Successful rule and
// channel writes then tell the notification engine to reload. Channel configurations are sealed
// before storage when a cipher is present, and masked before listing.
constexpr int64_t kDefaultLimit = 50;
constexpr int64_t kMaxLimit = 200;

// OptionalText reads an optional text member that the field check has let through (absent or
// null: nullopt).
std::optional<std::string> OptionalText(const nlohmann::ordered_json& body, const char* key) {
  // The type must have been checked before, since get throws when the member is not a text.
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return std::nullopt;
  return it->get<std::string>();
}

// CreateRuleRequest is the rule creation body.
struct CreateRuleRequest {
  // A trailing true marks a member as required; level has none, so it may be left out.
  static constexpr FieldSpec kFields[] = {{"name", JSONType::kString, true},
                                          {"condition_type", JSONType::kString, true},
                                          {"condition_value", JSONType::kString, true},
                                          {"level", JSONType::kString}};
  static CreateRuleRequest FromJSON(const nlohmann::ordered_json& body) {
    // The required members are indexed without a test, which is valid only after the kFields
    // check. A missing level becomes "", the same as one sent empty, and CreateNotificationRule
    // fills in the default for both.
    return {body["name"].get<std::string>(), body["condition_type"].get<std::string>(),
            body["condition_value"].get<std::string>(), OptionalText(body, "level").value_or("")};
  }
  std::string name;
  std::string condition_type;
  std::string condition_value;
  std::string level;
};

// UpdateRuleRequest is the rule update body: empty texts count as absent; `enabled` counts
// whenever it is present (false too).
struct UpdateRuleRequest {
  static constexpr FieldSpec kFields[] = {{"name", JSONType::kString},
                                          {"condition_type", JSONType::kString},
                                          {"condition_value", JSONType::kString},
                                          {"level", JSONType::kString},
                                          {"enabled", JSONType::kBoolean}};
  static UpdateRuleRequest FromJSON(const nlohmann::ordered_json& body) {
    // For {"name": "", "level": "info"} only the level is set, so the stored name is left alone
    // rather than blanked.
    auto non_empty = [&](const char* key) {
      auto v = OptionalText(body, key);
      return v && !v->empty() ? v : std::nullopt;
    };
    db::RuleChanges c;
    c.name = non_empty("name");
    c.condition_type = non_empty("condition_type");
    c.condition_value = non_empty("condition_value");
    c.level = non_empty("level");
    // A JSON null is treated like a missing member and sets no change.
    if (auto it = body.find("enabled"); it != body.end() && !it->is_null()) {
      c.enabled = it->get<bool>();
    }
    return {std::move(c)};
  }
  db::RuleChanges changes;
};

// CreateChannelRequest is the channel creation body; `config` is any JSON value but null, kept
// as its JSON text. `enabled` is checked for its type and otherwise ignored.
struct CreateChannelRequest {
  // The config entry is not marked required here; CreateNotificationChannel tests for it and words
  // the refusal itself.
  static constexpr FieldSpec kFields[] = {{"name", JSONType::kString, true},
                                          {"type", JSONType::kString, true},
                                          {"config", JSONType::kAny},
                                          {"enabled", JSONType::kBoolean}};
  static CreateChannelRequest FromJSON(const nlohmann::ordered_json& body) {
    CreateChannelRequest r{body["name"].get<std::string>(), body["type"].get<std::string>(),
                           std::nullopt};
    // The lookup uses find because config may be missing, and indexing a const object with an
    // absent key is undefined.
    if (auto it = body.find("config"); it != body.end() && !it->is_null()) {
      r.config = base::DumpJSON(*it);
    }
    return r;
  }
  std::string name;
  std::string type;
  std::optional<std::string> config;  // nullopt: missing or null
};

// The comparison is exact and case-sensitive. Keep the list in step with the error message in
// CreateNotificationRule, which spells out the same four names.
bool AllowedConditionType(std::string_view t) {
  return t == "disk_usage" || t == "cpu_usage" || t == "memory_usage" || t == "service_down";
}

// CreateNotificationChannel repeats these names in its error message, so a new type has to be
// added in both places.
bool AllowedChannelType(std::string_view t) {
  return t == "discord" || t == "telegram" || t == "slack" || t == "custom";
}

// CallerID is the session's user id, or nullopt after answering 401.
std::optional<int64_t> CallerIDOrReply(http::Context& c) {
  auto id = c.GetInt64(kUserIDKey);
  // The answer is written here, so a caller that gets nullopt must return without replying again.
  if (!id) Unauthorized(c, "Unauthorized");
  return id;
}

// StoreOrReply gives the notification store over deps.db, or answers 500 `message` (no
// database) and gives nullopt.
std::optional<db::NotificationStore> StoreOrReply(http::Context& c, db::Database* db,
                                                  std::string_view message) {
  // The caller supplies the message so that a missing database reads the same to the client as a
  // failed query in that handler.
  if (db == nullptr) {
    InternalError(c, message);
    return std::nullopt;
  }
  return db::NotificationStore(*db);
}

// Call this only after a write has succeeded, so that the engine reloads from the new state.
// Without an engine the stored change stands and there is nothing to notify.
void Reload(services::NotificationEngine* notifier) {
  if (notifier != nullptr) notifier->ReloadRules();
}

// MaskSecret is "****" and the last four characters (code points) of `value`, or "****" alone
// for a value of four characters or fewer.
std::string MaskSecret(const std::string& value) {
  // Walks back from the end until five characters are counted. The fifth shows that something
  // remains to hide once four are kept: for "abcdef" the walk stops at "b" and the result is
  // "****cdef".
  size_t start = value.size();
  int chars = 0;
  while (start > 0 && chars < 5) {
    --start;
    // UTF-8 continuation bytes have the top bits 10, so only a character's first byte is counted
    // and the cut never splits a valid multi-byte character.
    if ((static_cast<unsigned char>(value[start]) & 0xC0) != 0x80) ++chars;
  }
  // A value such as "abcd" would otherwise be shown whole.
  if (chars <= 4) return "****";
  // `start` is at the fifth character from the end; keep what follows it.
  size_t keep = start + 1;
  while (keep < value.size() && (static_cast<unsigned char>(value[keep]) & 0xC0) == 0x80) ++keep;
  // The mask has a fixed width, so it does not give away the length of the value.
  return "****" + value.substr(keep);
}

// The fields are filled by position, and the configuration is copied exactly as stored, which may
// be sealed. Code that shows the result to a client has to replace it first.
services::NotificationChannel ChannelOf(const db::ChannelRow& r) {
  return {r.id, r.name, r.type, r.config, r.enabled, r.created_at};
}

void GetNotifications(http::Context& c, db::Database* db) {
  // The caller is settled before the store is opened, so a request without a user id gets 401 even
  // when there is no database.
  auto user = CallerIDOrReply(c);
  if (!user) return;
  const ListWindow window = ParseListWindow(c.Query("limit"), c.Query("offset"));
  auto store = StoreOrReply(c, db, "Failed to query notifications");
  if (!store) return;
  auto rows = store->ListForUser(*user, window.limit, window.offset);
  if (!rows) return InternalError(c, "Failed to query notifications");
  // An explicit array makes an empty result serialize as [] instead of null.
  auto list = nlohmann::ordered_json::array();
  for (const db::NotificationRow& r : *rows) {
    services::Notification n{r.id, r.user_id, r.level, r.title, r.message, r.read, r.created_at};
    list.push_back(n.ToJSON());
  }
  // The count takes no window, so it is not limited to the page returned. If counting fails, the
  // list already read is still sent, with a count of 0.
  const int64_t unread = store->UnreadCount(*user).value_or(0);
  nlohmann::ordered_json out;
  out["notifications"] = std::move(list);
  out["unread_count"] = unread;
  c.JSON(200, out);
}

void MarkNotificationRead(http::Context& c, db::Database* db) {
  auto user = CallerIDOrReply(c);
  if (!user) return;
  auto store = StoreOrReply(c, db, "Failed to update notification");
  if (!store) return;
  // The user's id goes with the notification's id, so the match is asked for this caller and not
  // for the notification alone.
  auto matched = store->MarkRead(c.Param("id"), *user);
  if (!matched) return InternalError(c, "Failed to update notification");
  // The earlier test catches a failed query; this one catches a query that worked but matched no
  // row.
  if (*matched == 0) return NotFoundError(c, "Notification not found");
  c.JSON(200, nlohmann::ordered_json{{"message", "Notification marked as read"}});
}

void DismissAllNotifications(http::Context& c, db::Database* db) {
  auto user = CallerIDOrReply(c);
  if (!user) return;
  auto store = StoreOrReply(c, db, "Failed to dismiss notifications");
  if (!store) return;
  // Only failure is looked at here, so the reply carries no number of dismissed notifications.
  if (!store->DismissAll(*user)) return InternalError(c, "Failed to dismiss notifications");
  c.JSON(200, nlohmann::ordered_json{{"message", "All notifications dismissed"}});
}

void GetNotificationRules(http::Context& c, db::Database* db) {
  auto store = StoreOrReply(c, db, "Failed to query rules");
  if (!store) return;
  auto rows = store->ListRules();
  if (!rows) return InternalError(c, "Failed to query rules");
  auto list = nlohmann::ordered_json::array();
  for (const db::RuleRow& r : *rows) {
    // The record is filled by position and several neighbours are texts, so the order must follow
    // the fields of NotificationRule.
    services::NotificationRule rule{r.id,    r.name,    r.condition_type, r.condition_value,
                                    r.level, r.enabled, r.created_at};
    list.push_back(rule.ToJSON());
  }
  c.JSON(200, nlohmann::ordered_json{{"rules", std::move(list)}});
}

void CreateNotificationRule(http::Context& c, db::Database* db,
                            services::NotificationEngine* notifier) {
  auto req = BindOrReply<CreateRuleRequest>(c);
  if (!req) return;
  // Checked before the store is opened, so a wrong type gets 400 and not a database error.
  if (!AllowedConditionType(req->condition_type)) {
    return BadRequest(
        c, "Invalid condition_type. Allowed: disk_usage, cpu_usage, memory_usage, service_down");
  }
  // This covers both an omitted level and an empty one, as FromJSON gives "" for either.
  if (req->level.empty()) req->level = "warning";
  auto store = StoreOrReply(c, db, "Failed to create rule");
  if (!store) return;
  auto id = store->CreateRule(req->name, req->condition_type, req->condition_value, req->level);
  if (!id) return InternalError(c, "Failed to create rule");
  Reload(notifier);
  c.JSON(201, nlohmann::ordered_json{{"message", "Rule created"}, {"id", *id}});
}

void UpdateNotificationRule(http::Context& c, db::Database* db,
                            services::NotificationEngine* notifier) {
  auto req = BindOrReply<UpdateRuleRequest>(c);
  if (!req) return;
  // A body whose members are all absent, null or empty texts has nothing to write, so it is
  // refused before the store is touched.
  if (req->changes.Empty()) return BadRequest(c, "No fields to update");
  auto store = StoreOrReply(c, db, "Failed to update rule");
  if (!store) return;
  if (!store->UpdateRule(c.Param("id"), req->changes)) {
    return InternalError(c, "Failed to update rule");
  }
  // Reached only when the update succeeded; the failure path above returns and leaves the engine
  // as it was.
  Reload(notifier);
  c.JSON(200, nlohmann::ordered_json{{"message", "Rule updated"}});
}

void DeleteNotificationRule(http::Context& c, db::Database* db,
                            services::NotificationEngine* notifier) {
  auto store = StoreOrReply(c, db, "Failed to delete rule");
  if (!store) return;
  if (!store->DeleteRule(c.Param("id"))) return InternalError(c, "Failed to delete rule");
  // The reload follows the delete so that the engine does not keep working from the removed rule.
  Reload(notifier);
  c.JSON(200, nlohmann::ordered_json{{"message", "Rule deleted"}});
}

void GetNotificationChannels(http::Context& c, db::Database* db,
                             const crypto::SecretCipher* cipher) {
  auto store = StoreOrReply(c, db, "Failed to query channels");
  if (!store) return;
  auto rows = store->ListChannels();
  if (!rows) return InternalError(c, "Failed to query channels");
  auto list = nlohmann::ordered_json::array();
  for (const db::ChannelRow& r : *rows) {
    services::NotificationChannel channel = ChannelOf(r);
    // This must replace the copied configuration before ToJSON, or the stored text would be sent
    // to the client.
    channel.Config = MaskChannelConfig(cipher, r.config);
    list.push_back(channel.ToJSON());
  }
  c.JSON(200, nlohmann::ordered_json{{"channels", std::move(list)}});
}

void CreateNotificationChannel(http::Context& c, db::Database* db,
                               const crypto::SecretCipher* cipher,
                               services::NotificationEngine* notifier) {
  auto req = BindOrReply<CreateChannelRequest>(c);
  if (!req) return;
  // Because this comes before the type check, a body with neither a config nor a valid type is
  // told about the config.
  if (!req->config) return BadRequest(c, "field \"config\" is required");
  if (!AllowedChannelType(req->type)) {
    return BadRequest(c, "Invalid channel type. Allowed: discord, telegram, slack, custom");
  }
  const auto& log = logging::Default();
  // Without a cipher there is nothing to seal with; the configuration is stored as it is, as
  // a cipher without a master key would leave it.
  std::string stored = *req->config;
  if (cipher != nullptr) {
    // Sealing happens before any database work, so a failure here leaves no half-made channel.
    auto sealed = cipher->Encrypt(stored);
    if (!sealed) {
      // Nothing is stored: never the plain configuration in place of the sealed one.
      log.Error("failed to create notification channel", {{"error", sealed.error().message}});
      return InternalError(c, "Failed to create channel");
    }
    stored = std::move(*sealed);
  }
  // The result starts as the closed-database error, so a null database takes the same path as a
  // failed insert: one log entry with the cause and one general 500.
  std::expected<int64_t, db::Error> id =
      std::unexpected(db::Error{std::string(db::kClosedMessage)});
  if (db != nullptr)
    id = db::NotificationStore(*db).CreateChannel(req->name, req->type, stored, true);
  if (!id) {
    // The cause goes to the log only; the client gets the fixed message below.
    log.Error("failed to create notification channel", {{"error", id.error().message}});
    return InternalError(c, "Failed to create channel");
  }
  Reload(notifier);
  c.JSON(201, nlohmann::ordered_json{{"message", "Channel created"}, {"id", *id}});
}

void TestNotificationChannel(http::Context& c, db::Database* db,
                             services::NotificationEngine* notifier) {
  std::optional<db::ChannelRow> channel;
  if (db != nullptr) {
    auto found = db::NotificationStore(*db).FindChannel(c.Param("id"));
    // A missing database, a failed lookup and an unknown id all leave channel empty and end in the
    // same 404.
    if (found) channel = std::move(*found);
  }
  if (!channel) return NotFoundError(c, "Channel not found");
  // The engine gets the configuration as stored, not the masked form made for listings, which
  // could not be used for sending.
  if (notifier != nullptr) notifier->TestChannel(ChannelOf(*channel));
  c.JSON(200, nlohmann::ordered_json{{"message", "Test notification sent to " + channel->name}});
}

void DeleteNotificationChannel(http::Context& c, db::Database* db,
                               services::NotificationEngine* notifier) {
  auto store = StoreOrReply(c, db, "Failed to delete channel");
  if (!store) return;
  if (!store->DeleteChannel(c.Param("id"))) return InternalError(c, "Failed to delete channel");
  Reload(notifier);
  c.JSON(200, nlohmann::ordered_json{{"message", "Channel deleted"}});
}

}  // namespace

// A parameter that is absent keeps the default from ListWindow; one that is present but unusable
// is replaced below instead of causing an error.
ListWindow ParseListWindow(const std::optional<std::string>& limit,
                           const std::optional<std::string>& offset) {
  ListWindow w;
  if (limit) {
    auto n = base::ParseInt(*limit);
    // Values out of range fall back to the default and are not clamped: "200" gives 200, but
    // "201", "0" and "abc" give 50.
    w.limit = n && *n >= 1 && *n <= kMaxLimit ? *n : kDefaultLimit;
  }
  if (offset) {
    auto n = base::ParseInt(*offset);
    // A negative or unreadable offset starts from the first row.
    w.offset = n && *n >= 0 ? *n : 0;
  }
  return w;
}

std::string MaskChannelConfig(const crypto::SecretCipher* cipher, std::string_view config) {
  auto parsed = services::ReadChannelConfig(cipher, config);
  // A configuration that cannot be read is hidden as a whole, so one bad row does not stop the
  // channel list.
  if (!parsed) return "****";
  // This is the plain json type, which sorts its keys, so the members come out in alphabetical
  // order.
  nlohmann::json out = nlohmann::json::object();
  for (auto& [key, value] : *parsed) {
    // Webhook URLs commonly carry their credential in the path, so url is masked like the token.
    // Other keys are shown in full; a new secret key must be added to this test.
    out[key] = key == "bot_token" || key == "url" ? MaskSecret(value) : value;
  }
  return base::DumpJSON(out);
}

http::HandlerFunc MakeGetNotifications(const Deps& deps) {
  // The pointer is captured by value, so the handler does not depend on the Deps object staying
  // alive.
  return [db = deps.db](http::Context& c) { GetNotifications(c, db); };
}
http::HandlerFunc MakeMarkNotificationRead(const Deps& deps) {
  return [db = deps.db](http::Context& c) { MarkNotificationRead(c, db); };
}
http::HandlerFunc MakeDismissAllNotifications(const Deps& deps) {
  return [db = deps.db](http::Context& c) { DismissAllNotifications(c, db); };
}
http::HandlerFunc MakeGetNotificationRules(const Deps& deps) {
  return [db = deps.db](http::Context& c) { GetNotificationRules(c, db); };
}
http::HandlerFunc MakeCreateNotificationRule(const Deps& deps) {
  return [db = deps.db, n = deps.notifier](http::Context& c) { CreateNotificationRule(c, db, n); };
}
http::HandlerFunc MakeUpdateNotificationRule(const Deps& deps) {
  return [db = deps.db, n = deps.notifier](http::Context& c) { UpdateNotificationRule(c, db, n); };
}
http::HandlerFunc MakeDeleteNotificationRule(const Deps& deps) {
  return [db = deps.db, n = deps.notifier](http::Context& c) { DeleteNotificationRule(c, db, n); };
}
http::HandlerFunc MakeGetNotificationChannels(const Deps& deps) {
  // The cipher is needed to read sealed configurations before masking them; the engine is left out
  // because listing changes nothing.
  return [db = deps.db, cipher = deps.cipher](http::Context& c) {
    GetNotificationChannels(c, db, cipher);
  };
}
http::HandlerFunc MakeCreateNotificationChannel(const Deps& deps) {
  return [db = deps.db, cipher = deps.cipher, n = deps.notifier](http::Context& c) {
    CreateNotificationChannel(c, db, cipher, n);
  };
}
http::HandlerFunc MakeTestNotificationChannel(const Deps& deps) {
  // Here the engine is captured to send the test message, not to be reloaded.
  return [db = deps.db, n = deps.notifier](http::Context& c) { TestNotificationChannel(c, db, n); };
}
http::HandlerFunc MakeDeleteNotificationChannel(const Deps& deps) {
  return
      [db = deps.db, n = deps.notifier](http::Context& c) { DeleteNotificationChannel(c, db, n); };
}

}  // namespace qv::api
