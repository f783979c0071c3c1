// The assistant's chat, support and connection-test handlers.
#include "api/ai/ai_chat.h"

#include <nlohmann/json.hpp>
#include <string_view>
#include <utility>
#include <vector>

#include "api/actor.h"
#include "api/ai/chat_context.h"
#include "api/ai/proposals.h"
#include "api/ai/vocabulary.h"
#include "api/audit_event.h"
#include "api/bind.h"
#include "api/errors.h"
#include "api/middleware/auth_middleware.h"
#include "api/ws/hub.h"
#include "config/settings.h"
#include "crypto/secrets.h"
#include "db/action_gate.h"
#include "db/audit.h"
#include "db/settings.h"
#include "logging/logger.h"
#include "services/ai_client.h"
#include "services/gemini_key.h"
#include "services/system_metrics.h"

namespace qv::api {
namespace {

using http::FieldSpec;
using http::JSONType;
using nlohmann::ordered_json;

// Runs the assistant's chat, its support mode and the connection test against Gemini. Chat and
// support bind their bodies through ReadChat and meet in runChatSession, which picks prompt and
// model, replays the history, sends the message and queues an action when the reply proposes one.
// Support first builds a longer prompt from live logs and metrics. ResolveGeminiBundle gathers
// key, model, prompt and client: a missing key is an error, while unreadable settings fall back to
// defaults. Clients made for a request are closed when it ends.
constexpr std::string_view kEmptyReply = "I received an empty response. Please try again.";
constexpr std::string_view kTestModel = "gemini-2.0-flash";
constexpr std::string_view kTestPrompt = "Reply with the exact word: SUCCESS";

// ChatMessage is one earlier turn of the conversation.
struct ChatMessage {
  std::string role;  // "user" or "assistant"; others are left out
  std::string text;
};

// ReadChat fills the chat members shared by both request bodies; a history item that is not an
// object of texts leaves its problem in `history_error`.
template <typename T>
void ReadChat(T& r, const ordered_json& body) {
  r.message = body.value("message", "");
  if (auto m = body.find("model"); m != body.end() && m->is_string()) r.model = *m;
  auto h = body.find("history");
  if (h == body.end() || !h->is_array()) return;
  static constexpr FieldSpec kItem[] = {{"role", JSONType::kString}, {"text", JSONType::kString}};
  for (const auto& item : *h) {
    // Reading stops at the first bad item but keeps the turns before it: a valid turn followed by
    // the number 7 leaves one turn and an error. Callers must therefore test `history_error`
    // before using `history`.
    if (auto ok = http::ValidateFields(item, kItem); !ok) {
      r.history_error = "field \"history\": " + ok.error();
      return;
    }
    ChatMessage m;
    if (auto role = item.find("role"); role != item.end() && role->is_string()) m.role = *role;
    if (auto text = item.find("text"); text != item.end() && text->is_string()) m.text = *text;
    r.history.push_back(std::move(m));
  }
}

// ReadChat is a template that fills members by name, so both request types need `message`,
// `history`, `model` and `history_error` spelled alike.
struct ChatRequest {
  static constexpr FieldSpec kFields[] = {{"message", JSONType::kString, true},
                                          {"history", JSONType::kArray},
                                          {"model", JSONType::kString}};
  static ChatRequest FromJSON(ordered_json body) {
    ChatRequest r;
    ReadChat(r, body);
    return r;
  }
  std::string message;
  std::vector<ChatMessage> history;
  std::string model;
  std::string history_error;
};

struct SupportChatRequest {
  static constexpr FieldSpec kFields[] = {{"message", JSONType::kString, true},
                                          {"history", JSONType::kArray},
                                          {"model", JSONType::kString},
                                          {"context_mode", JSONType::kString}};
  static SupportChatRequest FromJSON(ordered_json body) {
    SupportChatRequest r;
    ReadChat(r, body);
    if (auto m = body.find("context_mode"); m != body.end() && m->is_string()) {
      // Only stored here; the handler supplies the default and checks the value.
      r.context_mode = *m;
    }
    return r;
  }
  std::string message;
  std::vector<ChatMessage> history;
  std::string model;
  std::string context_mode;
  std::string history_error;
};

// CloseAtEnd closes a request's own client when the request ends, whatever the outcome.
struct CloseAtEnd {
  // Shared ownership keeps the client alive until the destructor has closed it, even if other
  // holders let go earlier.
  std::shared_ptr<services::GeminiClient> client;
  ~CloseAtEnd() {
    if (client) client->Close();
  }
};

std::expected<std::string, std::string> DecryptedKey(const Deps& deps) {
  if (deps.db == nullptr) {
    // No database reads as a failed read: only the environment can give a key.
    std::string key = config::GeminiAPIKeyFromEnv();
    if (key.empty()) return std::unexpected(std::string(services::kGeminiKeyMissingSentence));
    return key;
  }
  // A default-built cipher is used when the server has none, so the lookup still runs.
  const crypto::SecretCipher off;
  return services::GetDecryptedGeminiKey(*deps.db, deps.cipher ? *deps.cipher : off);
}

// getSystemMetricsContext takes one live snapshot and writes it as the metrics block.
std::string getSystemMetricsContext(const Deps& deps) {
  // Without a metrics source the block is written from a default snapshot, so the prompt keeps its
  // shape.
  if (deps.metrics == nullptr) return MetricsContextText(models::SystemMetrics{});
  return MetricsContextText(services::GetSystemMetricsCore(*deps.metrics));
}

// QueueProposal queues `p`, announces and audits it, and sets its id.
void QueueProposal(http::Context& c, const Deps& deps, ProposedAction& p) {
  const db::QueueResult queued =
      db::QueueAction(deps.db, p.danger_level, "Veskari", p.title, p.description);
  // The store reports every warn or critical action as gated, with id 0 when the insert
  // failed: the answer, the broadcast and the audit entry then name id 0.
  p.action_id = queued.id;
  // The hub is optional: without one the action is still queued and audited, only not announced.
  if (deps.hub) deps.hub->BroadcastActionQueued(queued.id, p.danger_level, "Veskari", p.title);
  db::AuditEvent event =
      AuditEventFrom(deps.db, c, "ai_action_proposed", "pending_action", std::to_string(queued.id),
                     "classification=" + p.danger_level + " title=" + p.title);
  event.user_id = resolveActorID(c);
  event.username = resolveActorEmail(c, deps.db);
  db::RecordAudit(deps.db, event);
}

// Answers the request itself on each path, so callers return right after it. An empty
// `system_prompt` selects the bundle's prompt, and an empty `model_override` its default model.
void runChatSession(http::Context& c, const Deps& deps, const std::string& system_prompt,
                    const std::string& model_override, const std::vector<ChatMessage>& history,
                    const std::string& message) {
  auto bundle = getGeminiBundle(deps);
  if (!bundle) return InternalError(c, bundle.error());
  // Placed directly after the bundle check, so each later return, including the one for a refused
  // model, closes the client.
  CloseAtEnd closer{bundle->Client};

  std::string model_name = bundle->DefaultModel;
  if (!model_override.empty()) {
    // Only a model named by the request is checked against the allowed list; the stored default is
    // used as it is.
    if (!IsAllowedAIModel(model_override)) {
      return BadRequest(c, "Invalid AI model. Check settings for available models.");
    }
    model_name = model_override;
  }
  services::GenerativeModel model(bundle->Client, model_name);
  model.SetSystemInstruction(
      {"user", {system_prompt.empty() ? bundle->SystemPrompt : system_prompt}});

  std::vector<services::GeminiContent> turns;
  // The assistant's turns are renamed to "model", the role Gemini uses for its own side. A turn
  // with another role is skipped, so request history cannot add one under a different role.
  for (const ChatMessage& m : history) {
    if (m.role == "user") {
      turns.push_back({"user", {m.text}});
    } else if (m.role == "assistant") {
      turns.push_back({"model", {m.text}});
    }
  }
  auto answer = model.SendMessage(turns, message);
  if (!answer) return InternalError(c, "Generation error: " + answer.error().message);

  std::string reply = services::ExtractTextFromResponse(&*answer);
  // Replaced before the proposal search, so the client always gets a non-empty reply text.
  if (reply.empty()) reply = kEmptyReply;

  ordered_json out{{"reply", reply}};
  if (auto proposal = extractProposedAction(reply, message)) {
    // Must run before ToJSON, because it sets the action id that the answer carries.
    QueueProposal(c, deps, *proposal);
    out["proposed_action"] = proposal->ToJSON();
  }
  c.JSON(200, out);
}

// The empty prompt passed on makes the session use the bundle's own one.
void HandleAiChat(http::Context& c, const Deps& deps) {
  auto req = BindOrReply<ChatRequest>(c);
  if (!req) return;
  if (!req->history_error.empty()) return BadRequest(c, req->history_error);
  runChatSession(c, deps, "", req->model, req->history, req->message);
}

// The checks run from cheap to costly: body, history, mode, role, and only then the settings and
// live data. A caller who is not an admin but sends an unknown mode therefore gets 400, not 403.
void HandleAiSupport(http::Context& c, const Deps& deps) {
  auto req = BindOrReply<SupportChatRequest>(c);
  if (!req) return;
  if (!req->history_error.empty()) return BadRequest(c, req->history_error);
  std::string mode = req->context_mode.empty() ? "full" : req->context_mode;
  if (!IsAllowedContextMode(mode)) {
    return BadRequest(c, "Invalid context_mode. Allowed: logs, metrics, full");
  }
  // A context without a role reads as an empty text and is refused like any role other than
  // "admin".
  if (c.GetString(kUserRoleKey).value_or("") != "admin") {
    return Forbidden(c, "Forbidden: Admin access required for AI support diagnostics");
  }
  auto bundle = getGeminiBundle(deps);
  if (!bundle) return InternalError(c, bundle.error());
  // runChatSession resolves a bundle of its own later, so this client is never asked anything.
  bundle->Client->Close();  // only the stored prompt is used here

  std::string prompt = bundle->SystemPrompt;
  prompt += "\n\nYou are in SUPPORT MODE. The user is troubleshooting a server issue. ";
  prompt += "Use the following live system data to help diagnose problems:\n\n";
  // Full mode takes 30 log entries because the metrics share the prompt; logs mode takes 50. The
  // last branch can only be "metrics", since other values were refused above.
  if (mode == "full") {
    prompt += getRecentLogContext(deps.logs, 30);
    prompt += "\n";
    prompt += getSystemMetricsContext(deps);
  } else if (mode == "logs") {
    prompt += getRecentLogContext(deps.logs, 50);
  } else {
    prompt += getSystemMetricsContext(deps);
  }
  prompt += "\nAnalyze the above data in context of the user's question. ";
  prompt +=
      "Provide specific, actionable troubleshooting steps. Reference specific log entries or "
      "metrics when relevant.";
  runChatSession(c, deps, prompt, req->model, req->history, req->message);
}

// Tests a key with one small generation and saves nothing. Any failure of that call answers 401,
// whatever its cause.
void TestAiConnection(http::Context& c, const Deps& deps) {
  static constexpr FieldSpec kFields[] = {{"gemini_api_key", JSONType::kString}};
  std::string key;
  // An unreadable body leaves the key empty: the saved key is tested.
  if (auto body = c.ShouldBindJSON(kFields); body) key = body->value("gemini_api_key", "");
  // A value starting with four asterisks counts as no new key, so the stored one is tested
  // instead.
  if (key.empty() || key.starts_with("****")) {
    const crypto::SecretCipher off;
    // With no database there is no stored key and the answer is 400; unlike DecryptedKey, this
    // branch does not turn to the environment.
    key = deps.db == nullptr
              ? ""
              : services::OpenStoredGeminiKey(*deps.db, deps.cipher ? *deps.cipher : off);
    if (key.empty()) return BadRequest(c, "No API key saved. Please enter and save a key first.");
  }
  auto client = services::GeminiClient::Create(key, GeminiOptionsOf(deps));
  if (!client) return InternalError(c, "Initialization error: " + client.error().message);
  CloseAtEnd closer{*client};
  auto answer =
      services::GenerativeModel(*client, std::string(kTestModel)).GenerateContent(kTestPrompt);
  if (!answer) return Unauthorized(c, "API Key is invalid or quota exceeded");
  // Only the presence of a text part counts; the reply is not compared with the word the prompt
  // asks for. No candidates, or a first one without content, still means the key worked.
  bool has_text = false;
  if (!answer->candidates.empty() && answer->candidates.front().content) {
    for (const auto& part : answer->candidates.front().content->parts)
      has_text |= part.text.has_value();
  }
  c.JSON(200,
         ordered_json{{"message", has_text ? "Connection successful"
                                           : "Connection successful but unrecognized response"}});
}

}  // namespace

// Taking over the shared client's options makes per-request clients behave like it; without one,
// only the address is set and the rest stays at its defaults.
services::GeminiOptions GeminiOptionsOf(const Deps& deps) {
  if (deps.ai != nullptr) return deps.ai->Options();
  services::GeminiOptions options;
  options.base_url = config::GeminiAPIURL();
  return options;
}

// The key comes first because nothing works without it, so its failure ends the call before the
// settings are read. On success the client is open, and closing it is left to the caller.
std::expected<GeminiClientBundle, std::string> ResolveGeminiBundle(
    const Deps& deps, std::string_view fallback_model) {
  auto key = DecryptedKey(deps);
  if (!key) return std::unexpected(key.error());
  GeminiClientBundle bundle;
  bundle.APIKey = std::move(*key);

  // Each problem with the settings leaves a text here, and an empty text means both values were
  // read.
  std::string failure;
  if (deps.db == nullptr) {
    failure = std::string(db::kClosedMessage);
  } else {
    auto pair = db::SettingsStore(*deps.db).ReadModelAndPrompt();
    if (!pair) {
      failure = pair.error().message;
    } else if (!pair->has_value()) {
      // The read has three outcomes to separate: it failed, it found no row, or it found a row
      // whose columns may be NULL.
      failure = "settings row 1 not found";
    } else if (!(*pair)->ai_model || !(*pair)->system_prompt) {
      failure = (*pair)->ai_model ? "system_prompt is NULL" : "ai_model is NULL";
    } else {
      bundle.DefaultModel = *(*pair)->ai_model;
      bundle.SystemPrompt = *(*pair)->system_prompt;
    }
  }
  if (!failure.empty()) {
    // Model and prompt are replaced together: a row with a model but a NULL prompt loses its model
    // too, so the pair never mixes stored and fallback values.
    bundle.DefaultModel = std::string(fallback_model);
    bundle.SystemPrompt = std::string(kFallbackSystemPrompt);
    logging::Default().Warn("Using fallback AI settings. DB Error", {{"error", failure}});
  }

  auto client = services::GeminiClient::Create(bundle.APIKey, GeminiOptionsOf(deps));
  if (!client) {
    return std::unexpected("failed to initialize Gemini client: " + client.error().message);
  }
  bundle.Client = std::move(*client);
  return bundle;
}

// Each maker copies `deps` into its handler, so the caller's Deps object may go away, but what its
// pointers refer to must outlive the handler.
http::HandlerFunc MakeAiChat(const Deps& deps) {
  return [deps](http::Context& c) { HandleAiChat(c, deps); };
}

http::HandlerFunc MakeAiSupport(const Deps& deps) {
  return [deps](http::Context& c) { HandleAiSupport(c, deps); };
}

http::HandlerFunc MakeTestAiConnection(const Deps& deps) {
  return [deps](http::Context& c) { TestAiConnection(c, deps); };
}

}  // namespace qv::api
