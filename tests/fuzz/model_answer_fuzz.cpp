// Fuzz target for a Gemini answer on its way to an advisor's record: the answer body
// (ParseGenerateContentResponse), its text (ExtractTextFromResponse), the Markdown fence
// removal (CleanJSONResponse), the JSON reader, and the strict member readers of model_answer.
//
// Input: one option byte, then the text. Bit 0 clear: the text is the whole answer body. Bit 0
// set: the text is the model's text, wrapped here into a well-formed answer (split into parts
// at "\x01"), so that the cleaning and the readers see arbitrary model output. Checks: a
// wrapped text (valid UTF-8) comes back whole from ExtractTextFromResponse; the cleaning never
// grows a text; an object (or null) always passes model_answer::Object, a member read as text
// is that text, and a number with a fraction never reads as an integer.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "logging/logger.h"
#include "services/ai_client.h"
#include "services/gemini_client.h"
#include "services/model_answer.h"

namespace {

namespace ma = qv::services::model_answer;

[[noreturn]] void Fail(const char* what, std::string_view input) {
  std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(input.size()), input.data());
  std::abort();
}

void ReadRecord(std::string_view cleaned) {
  auto value = qv::base::ParseJSON(cleaned);
  if (!value) return;
  const nlohmann::ordered_json& obj = *value;
  auto shape = ma::Object(obj);
  if (!shape) {
    if (obj.is_object() || obj.is_null()) Fail("an object refused", cleaned);
    return;
  }
  if (!obj.is_object()) return;
  std::string text;
  int64_t whole = 0;
  double real = 0;
  std::optional<std::vector<std::string>> list;
  (void)ma::Describe(obj);
  for (const auto& [key, member] : obj.items()) {
    (void)ma::Describe(member);
    auto t = ma::Text(obj, key, text);
    if (t && member.is_string() && text != member.get<std::string>()) Fail("text misread", key);
    auto i = ma::Int(obj, key, whole);
    if (i && member.is_number_float()) Fail("a fraction read as an integer", cleaned);
    (void)ma::Double(obj, key, real);
    (void)ma::TextList(obj, key, list);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  qv::logging::SetOutput([](std::string_view) {});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t option = data[0];
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);

  std::string body;
  std::string wrapped;
  bool wrapped_whole = false;
  if ((option & 1) == 0) {
    body = std::string(text);
  } else {
    nlohmann::json parts = nlohmann::json::array();
    bool utf8 = true;  // every part valid UTF-8, so written as it is
    size_t start = 0;
    for (;;) {
      const size_t cut = text.find('\x01', start);
      const std::string_view piece = text.substr(start, cut - start);
      wrapped += piece;
      try {
        (void)nlohmann::json(std::string(piece)).dump();
      } catch (const nlohmann::json::exception&) {
        utf8 = false;
      }
      parts.push_back({{"text", std::string(piece)}});
      if (cut == std::string_view::npos) break;
      start = cut + 1;
    }
    nlohmann::json answer = {
        {"candidates", {{{"content", {{"parts", parts}, {"role", "model"}}}}}}};
    body = answer.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    // A text that is not valid UTF-8 was replaced while written; compare only the others.
    if (!qv::base::ParseJSON(body)) Fail("wrapped answer does not read", body);
    wrapped_whole = utf8;
  }

  auto response = qv::services::ParseGenerateContentResponse(body);
  const std::string extracted =
      qv::services::ExtractTextFromResponse(response ? &*response : nullptr);
  if (!response && !extracted.empty()) Fail("text from a failed answer", body);
  if ((option & 1) != 0) {
    if (!response) Fail("well-formed answer refused", body);
    if (wrapped_whole && extracted != wrapped) Fail("the parts did not come back whole", wrapped);
  }

  const std::string cleaned = qv::services::CleanJSONResponse(extracted);
  if (cleaned.size() > extracted.size()) Fail("cleaning grew the text", extracted);
  ReadRecord(cleaned);
  // The raw text too: the advisors read it the same way when it holds no fence.
  ReadRecord(qv::services::CleanJSONResponse(text));
  return 0;
}
