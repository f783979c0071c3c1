// The Gemini REST client: request bodies, answer parsing and the one POST per generation.
#include "services/gemini_client.h"

#include <cctype>
#include <utility>

#include "base/http_client.h"
#include "base/json.h"

namespace qv::services {
namespace {

using nlohmann::ordered_json;

ordered_json ContentJSON(const GeminiContent& content) {
  ordered_json parts = ordered_json::array();
  // The inner braces form a name and value pair, so each text becomes its own {"text": ...}
  // object. Content without parts still yields an empty array.
  for (const auto& text : content.parts) parts.push_back(ordered_json{{"text", text}});
  ordered_json out;
  out["role"] = content.role;
  out["parts"] = std::move(parts);
  return out;
}

// PercentEncodeSegment encodes every byte but the unreserved ones, so the text is one path
// segment whatever it holds.
std::string PercentEncodeSegment(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The bytes are taken as unsigned because isalnum is undefined for negative values and kHex must
  // not be indexed by one. For '/', 0x2f, the two halves are 2 and 15, giving "%2F".
  for (unsigned char ch : s) {
    if (std::isalnum(ch) || ch == '-' || ch == '.' || ch == '_' || ch == '~') {
      out.push_back(static_cast<char>(ch));
    } else {
      out.push_back('%');
      out.push_back(kHex[ch >> 4]);
      out.push_back(kHex[ch & 0xf]);
    }
  }
  return out;
}

// StatusMessage is the API's own error message of a non-2xx answer body, when it has one.
std::string StatusMessage(long status, std::string_view body) {
  // This sentence stands alone if the body is not JSON or has another shape. With status 404 and
  // {"error":{"message":"not found"}} it ends in "HTTP 404: not found".
  std::string text = "Gemini API answered HTTP " + std::to_string(status);
  auto parsed = base::ParseJSON(body);
  if (parsed && parsed->is_object()) {
    auto err = parsed->find("error");
    if (err != parsed->end() && err->is_object()) {
      auto msg = err->find("message");
      if (msg != err->end() && msg->is_string()) text += ": " + msg->get<std::string>();
    }
  }
  return text;
}

}  // namespace

// Only a body that is not a JSON object is an error. Missing or oddly typed members are passed
// over, so callers must expect an answer with no candidates, and candidates without content or
// text.
std::expected<GenerateContentResponse, std::string> ParseGenerateContentResponse(
    std::string_view body) {
  auto parsed = base::ParseJSON(body);
  if (!parsed || !parsed->is_object()) return std::unexpected("answer is not a JSON object");
  GenerateContentResponse out;
  auto cands = parsed->find("candidates");
  if (cands == parsed->end() || !cands->is_array()) return out;
  for (const auto& c : *cands) {
    GeminiCandidate cand;
    if (c.is_object()) {
      auto content = c.find("content");
      if (content != c.end() && content->is_object()) {
        GeminiCandidate::Content got;
        auto role = content->find("role");
        if (role != content->end() && role->is_string()) got.role = role->get<std::string>();
        auto parts = content->find("parts");
        if (parts != content->end() && parts->is_array()) {
          for (const auto& p : *parts) {
            GeminiPart part;
            if (p.is_object()) {
              auto text = p.find("text");
              if (text != p.end() && text->is_string()) part.text = text->get<std::string>();
            }
            // Added even when it has no text, so that positions in `parts` match those in the
            // answer.
            got.parts.push_back(std::move(part));
          }
        }
        // Assigned only when the answer holds a content object; otherwise the candidate keeps its
        // default. The candidate itself is added in either case.
        cand.content = std::move(got);
      }
    }
    out.candidates.push_back(std::move(cand));
  }
  return out;
}

std::string GenerateContentBody(const GeminiRequest& request) {
  ordered_json body;
  // When unset, the member is left out altogether and not sent as null. The model is not part of
  // the body either: it goes into the URL.
  if (request.system_instruction) {
    body["systemInstruction"] = ContentJSON(*request.system_instruction);
  }
  ordered_json contents = ordered_json::array();
  for (const auto& c : request.contents) contents.push_back(ContentJSON(c));
  body["contents"] = std::move(contents);
  return base::DumpJSON(body);
}

std::string GenerateContentURL(std::string_view base_url, std::string_view model) {
  std::string base(base_url);
  while (!base.empty() && base.back() == '/') base.pop_back();
  // The model is encoded as one segment, so a name like "models/x" becomes "models%2Fx" and does
  // not add a path level. Trailing slashes of the base are gone by now, which avoids a double
  // slash.
  return base + "/v1beta/models/" + PercentEncodeSegment(model) + ":generateContent";
}

std::expected<std::shared_ptr<GeminiClient>, GeminiError> GeminiClient::Create(
    std::string api_key, GeminiOptions options) {
  // The status in both of these errors is 0, as no HTTP answer exists yet.
  if (api_key.empty()) {
    return std::unexpected(GeminiError{GeminiError::Kind::kInvalidArgument, 0, "API key is empty"});
  }
  // The comparison regards case, so a scheme in capitals is refused.
  if (!options.base_url.starts_with("http://") && !options.base_url.starts_with("https://")) {
    return std::unexpected(GeminiError{GeminiError::Kind::kInvalidArgument, 0,
                                       "Gemini API address must start with http:// or https://"});
  }
  return std::shared_ptr<GeminiClient>(new GeminiClient(std::move(api_key), std::move(options)));
}

std::string GeminiClient::Scrub(std::string text) const {
  // An empty key would be found at every position, and the loop below would insert stars without
  // end.
  if (api_key_.empty()) return text;
  // The search resumes after the 4 stars just written, so the replacement is never searched again;
  // with a key of "*" it would otherwise go on forever.
  for (size_t at = text.find(api_key_); at != std::string::npos; at = text.find(api_key_, at + 4)) {
    text.replace(at, api_key_.size(), "****");
  }
  return text;
}

std::expected<GenerateContentResponse, GeminiError> GeminiClient::GenerateContent(
    const GeminiRequest& request) const {
  // Tested once, before the request is built; this method does not look at it again after the
  // POST.
  if (Closed()) {
    return std::unexpected(GeminiError{GeminiError::Kind::kClosed, 0, "client is closed"});
  }
  base::HttpClient http(base::HttpClientOptions{.timeout = options_.timeout,
                                                .connect_timeout = options_.connect_timeout,
                                                .user_agent = options_.user_agent});
  // The key travels in a header and not in the URL.
  auto answer = http.PostJSONAnswer(GenerateContentURL(options_.base_url, request.model),
                                    GenerateContentBody(request), {"x-goog-api-key: " + api_key_});
  if (!answer) {
    // The transport's error text comes from outside this class, so any copy of the key in it is
    // masked before it is passed on.
    return std::unexpected(GeminiError{GeminiError::Kind::kTransport, 0, Scrub(answer.error())});
  }
  // Any status outside 200 to 299 is an error, and its number is kept for the caller. The message
  // may quote the server's own words, hence the masking here too.
  if (answer->status < 200 || answer->status > 299) {
    return std::unexpected(GeminiError{GeminiError::Kind::kStatus, answer->status,
                                       Scrub(StatusMessage(answer->status, answer->body))});
  }
  // A parse error is a fixed phrase that holds nothing of the body, so it needs no masking.
  auto parsed = ParseGenerateContentResponse(answer->body);
  if (!parsed) {
    return std::unexpected(GeminiError{GeminiError::Kind::kBadAnswer, answer->status,
                                       "Gemini API answer unreadable: " + parsed.error()});
  }
  return std::move(*parsed);
}

std::expected<GenerateContentResponse, GeminiError> GenerativeModel::GenerateContent(
    std::string_view text) const {
  // An empty history makes this a conversation of one user message.
  return SendMessage({}, text);
}

std::expected<GenerateContentResponse, GeminiError> GenerativeModel::SendMessage(
    const std::vector<GeminiContent>& history, std::string_view text) const {
  GeminiRequest request;
  request.model = name_;
  request.system_instruction = system_instruction_;
  // The history is copied and the caller's vector stays as it was. To continue a conversation, the
  // caller has to add both the new message and the reply to it before the next call.
  request.contents = history;
  // The new text has to come last, after all earlier turns, since the order of `contents` is the
  // order in which they are sent.
  request.contents.push_back(GeminiContent{"user", {std::string(text)}});
  return client_->GenerateContent(request);
}

}  // namespace qv::services
