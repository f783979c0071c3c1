// The shared Gemini client, its key and model, and the answer-cleaning helpers.
#include "services/ai_client.h"

#include <utility>

#include "db/settings.h"
#include "logging/logger.h"
#include "services/gemini_key.h"

namespace qv::services {
namespace {

constexpr std::string_view kFence = "```";
constexpr std::string_view kWhite = " \t\n\r\v\f";

// The result is a view into `s`, so it must not outlive the text behind it. Input of nothing but
// white space gives an empty view, since the first search then finds no position to cut from.
std::string_view Trim(std::string_view s) {
  const size_t b = s.find_first_not_of(kWhite);
  if (b == std::string_view::npos) return {};
  const size_t e = s.find_last_not_of(kWhite);
  return s.substr(b, e - b + 1);
}

}  // namespace

SharedAIClient::SharedAIClient(db::Database& db, const crypto::SecretCipher& cipher,
                               GeminiOptions options)
    : db_(db), cipher_(cipher), options_(std::move(options)) {}

std::expected<std::string, std::string> SharedAIClient::ResolveGeminiKey() const {
  std::string key = StoredOrEnvGeminiKey(db_, cipher_);
  if (key.empty()) return std::unexpected(std::string(kGeminiKeyMissing));
  return key;
}

std::string SharedAIClient::ResolveAIModelName() const {
  auto model = db::SettingsStore(db_).AIModel();
  // Three cases fall back to the default: the read failed, the column holds no value, or it holds
  // an empty text.
  if (!model || !model->has_value() || (*model)->empty()) return std::string(kDefaultAIModel);
  return std::move(**model);
}

std::expected<std::shared_ptr<GeminiClient>, AIClientError> SharedAIClient::GetAIClient() {
  auto key = ResolveGeminiKey();
  if (!key) return std::unexpected(AIClientError{key.error(), std::nullopt});
  std::lock_guard lock(mu_);
  if (client_ && client_key_ == *key) return client_;
  if (client_) {
    client_->Close();
    client_.reset();
    // The key is cleared together with the client, so if Create fails below, no old key stays
    // behind to match a client that is gone.
    client_key_.clear();
    logging::Default().Info("AI client: API key changed, recreating client");
  }
  auto made = GeminiClient::Create(*key, options_);
  if (!made) {
    return std::unexpected(
        AIClientError{"failed to create Gemini client: " + made.error().message, made.error()});
  }
  // Client and key are stored as a pair after Create has succeeded; the comparison at the top of
  // the next call relies on the two belonging together.
  client_ = std::move(*made);
  client_key_ = std::move(*key);
  logging::Default().Info("AI client: initialized shared Gemini client");
  return client_;
}

GenerativeModel SharedAIClient::GetAIModel(std::shared_ptr<const GeminiClient> client,
                                           std::string_view model_name) const {
  std::string name = model_name.empty() ? ResolveAIModelName() : std::string(model_name);
  return GenerativeModel(std::move(client), std::move(name));
}

std::string ExtractTextFromResponse(const GenerateContentResponse* response) {
  if (response == nullptr || response->candidates.empty()) return "";
  const auto& first = response->candidates.front();
  if (!first.content) return "";
  std::string out;
  for (const auto& part : first.content->parts) {
    if (part.text) out += *part.text;
  }
  return out;
}

std::string CleanJSONResponse(std::string_view raw) {
  std::string_view s = Trim(raw);
  // The longer prefix goes first: removing the bare fence first would leave "json" in front of the
  // object. For "```json\n{}\n```" this step leaves "\n{}\n```", the suffix step "\n{}\n", and the
  // last trim "{}".
  if (s.starts_with("```json")) s.remove_prefix(7);
  if (s.starts_with(kFence)) s.remove_prefix(kFence.size());
  if (s.ends_with(kFence)) s.remove_suffix(kFence.size());
  return std::string(Trim(s));
}

}  // namespace qv::services
