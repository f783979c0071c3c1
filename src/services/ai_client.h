// The host services' shared Gemini client: one client for the whole process, made with the key
// of the settings row (or GEMINI_API_KEY), and replaced when that key changes; the model name
// from the row; and the two helpers that turn an answer into clean text.
//
//   auto client = ai.GetAIClient();
//   if (!client) { log.Warn("AI unavailable", {{"error", client.error().message}}); return; }
//   auto model = ai.GetAIModel(*client, "");       // the stored model
//   auto answer = model.GenerateContent(prompt);
//   if (!answer) return;
//   auto json = base::ParseJSON(CleanJSONResponse(ExtractTextFromResponse(&*answer)));
//
// Design note: the App owns one SharedAIClient and hands it to every caller (the advisors, the
// backup scheduler, the media enricher). Key and model are read from the database on every
// call, outside the lock, so a key saved through the settings endpoints takes effect at the
// next request. `mu_` serialises the check, replacement and creation of the client, so at
// most one is made at a time and the stored key always belongs to the stored client. Callers
// receive shared ownership: a client replaced after a key change is closed but stays alive
// until its last caller lets go, and a request still running on it ends with its own error.
#pragma once

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "services/gemini_client.h"

namespace qv::crypto {
class SecretCipher;
}  // namespace qv::crypto

namespace qv::db {
class Database;
}  // namespace qv::db

namespace qv::services {

// The model used when the settings row names none.
inline constexpr std::string_view kDefaultAIModel = "gemini-2.0-flash";

// AIClientError is a failed GetAIClient: the message for people, and the client library's
// error when creating the client failed (nullopt for a missing key).
struct AIClientError {
  std::string message;
  std::optional<GeminiError> cause;
};

class SharedAIClient {
 public:
  // The database and the cipher must outlive the object; `options` are those of every client
  // it makes (address, time-outs).
  SharedAIClient(db::Database& db, const crypto::SecretCipher& cipher, GeminiOptions options = {});

  SharedAIClient(const SharedAIClient&) = delete;
  SharedAIClient& operator=(const SharedAIClient&) = delete;

  // ResolveGeminiKey returns the stored key opened with the cipher (the stored text when it
  // does not open), else GEMINI_API_KEY; fails with kGeminiKeyMissing when neither is set.
  [[nodiscard]] std::expected<std::string, std::string> ResolveGeminiKey() const;

  // ResolveAIModelName returns the stored model name, or kDefaultAIModel when the read fails
  // or the column is empty. Never empty; read afresh on every call; not checked.
  std::string ResolveAIModelName() const;

  // GetAIClient returns the shared client, creating it on first use and replacing it when the
  // resolved key differs from the one it was made with (logging "AI client: API key changed,
  // recreating client", then "AI client: initialized shared Gemini client"). A key error is
  // returned before the lock is taken and leaves the shared client as it is. A creation failure
  // returns "failed to create Gemini client: <cause>" and leaves no shared client, so the next
  // call tries again. Thread-safe.
  [[nodiscard]] std::expected<std::shared_ptr<GeminiClient>, AIClientError> GetAIClient();

  // GetAIModel returns a handle of `client` for `model_name`, or for ResolveAIModelName()
  // when the name is empty.
  GenerativeModel GetAIModel(std::shared_ptr<const GeminiClient> client,
                             std::string_view model_name) const;

  // Options are the options of every client made here (the chat handlers make their own
  // clients with them too).
  const GeminiOptions& Options() const { return options_; }

 private:
  db::Database& db_;
  const crypto::SecretCipher& cipher_;
  const GeminiOptions options_;

  std::mutex mu_;                         // the shared client's lock (aiClientMu)
  std::shared_ptr<GeminiClient> client_;  // guarded by mu_; null until the first success
  std::string client_key_;                // guarded by mu_; the key client_ was made with
};

// ExtractTextFromResponse joins, in order and with nothing between, the text parts of the
// first candidate's content; other parts and later candidates are skipped. A null response, no
// candidates or a first candidate without content give "".
std::string ExtractTextFromResponse(const GenerateContentResponse* response);

// CleanJSONResponse strips the Markdown code fence models put around JSON: trims white space,
// removes a leading "```json" (lower case only), then a leading "```", then a trailing "```",
// and trims again.
std::string CleanJSONResponse(std::string_view raw);

}  // namespace qv::services
