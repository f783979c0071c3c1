// A client of Google's Gemini REST API ("generateContent") on the shared libcurl client: the
// records of a generation request and answer, a client made with one API key, and a model handle
// that carries a model name and an optional system instruction. A chat is a generation whose
// contents are the history followed by the new message.
//
//   auto client = GeminiClient::Create(key, GeminiOptionsFromSettings());
//   if (!client) return client.error();
//   GenerativeModel model(*client, "gemini-2.0-flash");
//   auto answer = model.GenerateContent("Reply with one word");
//   if (answer) use(ExtractTextFromResponse(&*answer));
//
// The key travels only in the "x-goog-api-key" request header: it is never part of a URL, and
// every error text has it replaced by "****" before it leaves this file. The model name is
// percent-encoded as one path segment, so a stored name holding "/", "?" or ":" cannot reach
// another path. A transport failure, a non-2xx status or an answer that is not a JSON object is
// an error value, never an exception.
//
// Lifetime: a client is shared (std::shared_ptr) by everyone that uses it. Close() marks it
// closed; later calls fail with "client is closed", a request already running finishes on its
// own. A client holds no connection between calls, so closing frees nothing a caller may still
// be using.
#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::services {

// GeminiContent is one turn: a role ("user" or "model") and its text parts.
struct GeminiContent {
  std::string role;
  std::vector<std::string> parts;
};

// GeminiPart is one part of an answer's content: text parts carry `text`, other kinds (inline
// data, function calls) have none.
struct GeminiPart {
  std::optional<std::string> text;
};

// GeminiCandidate is one candidate answer; `content` is absent when the API sent none (for
// example an answer blocked by a safety filter).
struct GeminiCandidate {
  struct Content {
    std::string role;
    std::vector<GeminiPart> parts;
  };
  std::optional<Content> content;
};

// GenerateContentResponse is a generation answer: its candidates in the order sent.
struct GenerateContentResponse {
  std::vector<GeminiCandidate> candidates;
};

// ParseGenerateContentResponse reads an answer body. Fails (with a message naming no secret)
// when the body is not a JSON object; unknown keys and wrongly typed members are skipped.
[[nodiscard]] std::expected<GenerateContentResponse, std::string> ParseGenerateContentResponse(
    std::string_view body);

// GeminiError is a failed call. `status` is the HTTP status of a non-2xx answer, 0 otherwise.
struct GeminiError {
  enum class Kind {
    kInvalidArgument,  // the client could not be made (empty key, unusable base URL)
    kClosed,           // the client was closed
    kTransport,        // no answer: connection, time-out, name resolution
    kStatus,           // a non-2xx answer
    kBadAnswer,        // a 2xx answer that is not a JSON object
  };
  Kind kind = Kind::kTransport;
  long status = 0;
  std::string message;  // for people; never holds the key
};

// GeminiOptions are the client's address and limits.
struct GeminiOptions {
  std::string base_url = "https://generativelanguage.googleapis.com";    // scheme, host, port
  std::chrono::milliseconds timeout = std::chrono::seconds(60);          // whole request
  std::chrono::milliseconds connect_timeout = std::chrono::seconds(10);  // connection set-up
  std::string user_agent;  // empty: "quorvelane/<version>"
};

// GeminiRequest is one generation: the model, an optional system instruction and the contents.
struct GeminiRequest {
  std::string model;
  std::optional<GeminiContent> system_instruction;
  std::vector<GeminiContent> contents;
};

// GenerateContentBody is the JSON body sent for `request` (the model is not part of it).
std::string GenerateContentBody(const GeminiRequest& request);

// GenerateContentURL is "<base>/v1beta/models/<model, percent-encoded>:generateContent"; a
// trailing "/" of the base is dropped.
std::string GenerateContentURL(std::string_view base_url, std::string_view model);

class GeminiClient {
 public:
  // Create makes a client for `api_key`. Fails with kInvalidArgument when the key is empty or
  // the base URL does not start with "http://" or "https://".
  [[nodiscard]] static std::expected<std::shared_ptr<GeminiClient>, GeminiError> Create(
      std::string api_key, GeminiOptions options = {});

  GeminiClient(const GeminiClient&) = delete;
  GeminiClient& operator=(const GeminiClient&) = delete;

  // GenerateContent sends `request` and returns the parsed answer. Thread-safe.
  [[nodiscard]] std::expected<GenerateContentResponse, GeminiError> GenerateContent(
      const GeminiRequest& request) const;

  // Close marks the client closed; later calls fail with kClosed. Idempotent, thread-safe.
  void Close() { closed_.store(true); }
  bool Closed() const { return closed_.load(); }

  const GeminiOptions& Options() const { return options_; }

 private:
  GeminiClient(std::string api_key, GeminiOptions options)
      : api_key_(std::move(api_key)), options_(std::move(options)) {}

  // Scrub replaces every occurrence of the key in `text` with "****".
  std::string Scrub(std::string text) const;

  std::string api_key_;
  GeminiOptions options_;
  std::atomic<bool> closed_{false};
};

// GenerativeModel is a model handle of a client: its name, its optional system instruction,
// and the client it sends through (shared, so the handle keeps the client alive).
class GenerativeModel {
 public:
  GenerativeModel(std::shared_ptr<const GeminiClient> client, std::string name)
      : client_(std::move(client)), name_(std::move(name)) {}

  const std::string& Name() const { return name_; }

  // SetSystemInstruction sets the instruction sent with every later call.
  void SetSystemInstruction(GeminiContent instruction) {
    system_instruction_ = std::move(instruction);
  }

  // GenerateContent sends one user turn of one text part.
  [[nodiscard]] std::expected<GenerateContentResponse, GeminiError> GenerateContent(
      std::string_view text) const;

  // SendMessage sends `history` followed by one user turn of one text part: a chat step.
  [[nodiscard]] std::expected<GenerateContentResponse, GeminiError> SendMessage(
      const std::vector<GeminiContent>& history, std::string_view text) const;

 private:
  std::shared_ptr<const GeminiClient> client_;
  std::string name_;
  std::optional<GeminiContent> system_instruction_;
};

}  // namespace qv::services
