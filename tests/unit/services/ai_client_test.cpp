// The shared AI client: key and model resolution from the settings row and the environment,
// the life of the one shared client across key changes, and the answer-cleaning helpers.
#include "services/ai_client.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "../db/db_test_util.h"
#include "../fake_gemini.h"
#include "../scoped_env.h"
#include "../test_support.h"
#include "crypto/secrets.h"
#include "services/gemini_key.h"

namespace qv::services {
namespace {

// Changes the base URL alone, so the other options keep their defaults.
GeminiOptions WithBase(std::string base) {
  GeminiOptions o;
  o.base_url = std::move(base);
  return o;
}

using qv::testing::FakeGemini;
using qv::testing::LogCapture;
using qv::testing::ScopedEnv;

// The tests change the settings row through the setters and then ask the client, which has to
// notice the change by itself. The environment key starts out unset, so a test that needs the
// fallback must set it.
class SharedAIClientTest : public ::testing::Test {
 protected:
  // Takes a whole statement with one placeholder, to which the value is bound, so NULL can be
  // stored as well as text. An UPDATE that matches no row also succeeds, so the settings row has
  // to exist for a setter to have an effect.
  void SetColumn(std::string_view column_sql, const db::Value& v) {
    ASSERT_TRUE(db().Exec(column_sql, {v}).has_value());
  }
  void SetKey(const db::Value& v) {
    SetColumn("UPDATE settings SET gemini_api_key = ? WHERE id = 1", v);
  }
  void SetModel(const db::Value& v) {
    SetColumn("UPDATE settings SET ai_model = ? WHERE id = 1", v);
  }
  db::Database& db() { return fixture_.db(); }

  db::testing::MigratedDB fixture_;
  crypto::SecretCipher cipher_{std::string(32, 'm')};
  ScopedEnv env_key_{"GEMINI_API_KEY", std::nullopt};
};

// Each row is resolved through both the shared client and GetDecryptedGeminiKey. The two must
// agree on the key and differ only in the error text. A stored value wins over the environment; an
// empty one, NULL or a missing row falls back to it.
TEST_F(SharedAIClientTest, ResolveGeminiKeyOpensTheStoredKeyOrFallsBackToTheEnvironment) {
  const std::string sealed = *cipher_.Encrypt("sealed-key");
  // Sealed with a different master key, so cipher_ cannot open it. The expected result is the
  // sealed text itself, handled like a key stored in plain form, and not an error.
  const std::string foreign = *crypto::SecretCipher(std::string(32, 'x')).Encrypt("other");
  struct Case {
    const char* name;
    std::optional<db::Value> stored;  // nullopt: no row at all
    std::optional<std::string> env;
    std::optional<std::string> want;  // nullopt: the missing-key error
  };
  const std::vector<Case> cases = {
      {"sealed", db::Value(sealed), "env-key", "sealed-key"},
      {"plain legacy key", db::Value("plain-key"), "env-key", "plain-key"},
      {"sealed under another key stays as stored", db::Value(foreign), std::nullopt, foreign},
      {"empty falls back", db::Value(""), "env-key", "env-key"},
      {"NULL falls back", db::Value(nullptr), "env-key", "env-key"},
      {"no row falls back", std::nullopt, "env-key", "env-key"},
      {"nothing anywhere", db::Value(""), std::nullopt, std::nullopt},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The "no row" case deletes the settings row, so it is put back before each case. OR IGNORE
    // leaves an existing row alone.
    ASSERT_TRUE(db().Exec("INSERT OR IGNORE INTO settings (id) VALUES (1)").has_value());
    if (tc.stored) {
      SetKey(*tc.stored);
    } else {
      ASSERT_TRUE(db().Exec("DELETE FROM settings").has_value());
    }
    // A nullopt unsets the variable, so no value is carried over from the row before.
    env_key_.Set(tc.env);
    SharedAIClient ai(db(), cipher_);
    auto got = ai.ResolveGeminiKey();
    auto decrypted = GetDecryptedGeminiKey(db(), cipher_);
    if (tc.want) {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, *tc.want);
      ASSERT_TRUE(decrypted.has_value());
      EXPECT_EQ(*decrypted, *tc.want);
    } else {
      ASSERT_FALSE(got.has_value());
      // The shared client's text has no final full stop; the assistant's has one.
      EXPECT_EQ(got.error(), "Gemini API key not configured. Set it in Settings → Veskari Engine");
      ASSERT_FALSE(decrypted.has_value());
      EXPECT_EQ(decrypted.error(),
                "Gemini API key not configured. Set it in Settings → Veskari Engine.");
    }
  }
}

// With the environment set and nothing stored, the result is an empty string. A caller can thus
// tell a stored key from one that comes only from the environment.
TEST_F(SharedAIClientTest, OpenStoredGeminiKeyNeverReadsTheEnvironment) {
  env_key_.Set("env-key");
  EXPECT_EQ(OpenStoredGeminiKey(db(), cipher_), "");
  SetKey(*cipher_.Encrypt("k1"));
  EXPECT_EQ(OpenStoredGeminiKey(db(), cipher_), "k1");
}

// An empty name, NULL, a missing row and a closed database all give the default model, so
// resolving the name has no failure for the caller to handle. The database is closed last because
// no setter works after that.
TEST_F(SharedAIClientTest, ResolveAIModelNameFallsBackOnlyWhenNothingIsStored) {
  SharedAIClient ai(db(), cipher_);
  SetModel("gemini-unknown-9");
  EXPECT_EQ(ai.ResolveAIModelName(), "gemini-unknown-9");  // passed on unchecked
  SetModel("");
  EXPECT_EQ(ai.ResolveAIModelName(), "gemini-2.0-flash");
  SetModel(nullptr);
  EXPECT_EQ(ai.ResolveAIModelName(), "gemini-2.0-flash");
  ASSERT_TRUE(db().Exec("DELETE FROM settings").has_value());
  EXPECT_EQ(ai.ResolveAIModelName(), "gemini-2.0-flash");
  db().Close();
  EXPECT_EQ(ai.ResolveAIModelName(), "gemini-2.0-flash");
}

// The client is kept as long as the resolved key stays the same. A new key closes the old client
// and builds another, and the log has to show this without showing a key.
TEST_F(SharedAIClientTest, TheSameKeyKeepsTheClientAndANewKeyReplacesIt) {
  SharedAIClient ai(db(), cipher_);
  SetKey(*cipher_.Encrypt("key-one"));
  LogCapture logs;
  auto first = ai.GetAIClient();
  ASSERT_TRUE(first.has_value()) << first.error().message;
  EXPECT_NE(logs.Text().find("AI client: initialized shared Gemini client"), std::string::npos);
  EXPECT_EQ(logs.Text().find("recreating"), std::string::npos);

  const size_t lines_before = logs.Lines().size();
  auto again = ai.GetAIClient();
  ASSERT_TRUE(again.has_value());
  // Comparing addresses shows that it is the same object and not an equal one built anew.
  EXPECT_EQ(again->get(), first->get());
  // Reuse must be silent, since otherwise each AI request would add a line to the log.
  EXPECT_EQ(logs.Lines().size(), lines_before);

  SetKey("key-two");
  auto replaced = ai.GetAIClient();
  ASSERT_TRUE(replaced.has_value());
  EXPECT_NE(replaced->get(), first->get());
  EXPECT_TRUE((*first)->Closed());  // closed, yet still alive for its holder
  EXPECT_FALSE((*replaced)->Closed());
  const auto lines = logs.Lines();
  // Exactly two new lines, in this order: the key change first, then the creation of the new
  // client. The first creation must not report a change, which is checked above.
  ASSERT_EQ(lines.size(), lines_before + 2);
  EXPECT_NE(lines[lines_before].find("AI client: API key changed, recreating client"),
            std::string::npos);
  EXPECT_NE(lines[lines_before + 1].find("AI client: initialized shared Gemini client"),
            std::string::npos);
  for (const auto& line : lines) {
    EXPECT_EQ(line.find("key-one"), std::string::npos);
    EXPECT_EQ(line.find("key-two"), std::string::npos);
  }
}

// Removing the key refuses new requests for a client but does not close the existing one, so a
// holder can finish its work. When the same key returns, the kept client is handed out again.
TEST_F(SharedAIClientTest, AMissingKeyLeavesTheSharedClientAsItIs) {
  SharedAIClient ai(db(), cipher_);
  SetKey("key-one");
  auto first = ai.GetAIClient();
  ASSERT_TRUE(first.has_value());
  SetKey("");
  auto missing = ai.GetAIClient();
  ASSERT_FALSE(missing.has_value());
  // A missing key is found before Gemini is involved, so there is no underlying Gemini error to
  // attach.
  EXPECT_FALSE(missing.error().cause.has_value());
  EXPECT_FALSE((*first)->Closed());
  SetKey("key-one");
  auto back = ai.GetAIClient();
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->get(), first->get());
}

// The ftp scheme makes creation fail without any network access. The second pass checks that a
// failure leaves nothing half-built behind: the next call must give the full error again, cause
// included, and not a client.
TEST_F(SharedAIClientTest, ACreationFailureIsWrappedAndRetriedOnTheNextCall) {
  SharedAIClient ai(db(), cipher_, WithBase("ftp://nowhere"));
  SetKey("key-one");
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    auto got = ai.GetAIClient();
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().message.starts_with("failed to create Gemini client: "));
    ASSERT_TRUE(got.error().cause.has_value());
    EXPECT_EQ(got.error().cause->kind, GeminiError::Kind::kInvalidArgument);
  }
}

// An empty model name stands for the stored model, and a given name overrides it for that call
// only. The fake gets one reply for two requests, so the test relies on it answering the second as
// well.
TEST_F(SharedAIClientTest, TheStoredModelAndTheOpenedKeyReachTheAPI) {
  FakeGemini gemini({FakeGemini::FencedJSON(R"({"window":"02:00"})")});
  SharedAIClient ai(db(), cipher_, WithBase(gemini.URL()));
  SetKey(*cipher_.Encrypt("sealed-key"));
  SetModel("gemini-2.5-pro");
  auto client = ai.GetAIClient();
  ASSERT_TRUE(client.has_value());
  auto answer = ai.GetAIModel(*client, "").GenerateContent("pick a window");
  ASSERT_TRUE(answer.has_value()) << answer.error().message;
  // The two helpers are used in this order: the first joins the text parts, the second removes the
  // fence around the JSON.
  EXPECT_EQ(CleanJSONResponse(ExtractTextFromResponse(&*answer)), R"({"window":"02:00"})");
  auto named = ai.GetAIModel(*client, "gemini-1.5-flash").GenerateContent("again");
  ASSERT_TRUE(named.has_value());

  auto calls = gemini.Received();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].path, "/v1beta/models/gemini-2.5-pro:generateContent");
  EXPECT_EQ(calls[1].path, "/v1beta/models/gemini-1.5-flash:generateContent");
  EXPECT_EQ(calls[0].api_key, "sealed-key");
  // No system instruction was set, so the request must leave the field out and not send it empty.
  EXPECT_FALSE(calls[0].Json().contains("systemInstruction"));
}

TEST(AIClientTextTest, ExtractTextFromResponseReadsTheFirstCandidatesTextParts) {
  // The parse result is dereferenced without a check, so every body in the table has to be one
  // that parses.
  auto parse = [](const char* body) { return *ParseGenerateContentResponse(body); };
  struct Case {
    const char* name;
    std::optional<GenerateContentResponse> response;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"absent", std::nullopt, ""},
      {"no candidates", parse("{}"), ""},
      {"candidate without content", parse(R"({"candidates":[{"finishReason":"SAFETY"}]})"), ""},
      {"joined without separator, other parts skipped",
       parse(R"({"candidates":[{"content":{"parts":[{"text":"a "},{"functionCall":{}},
                {"text":"b"}]}}]})"),
       "a b"},
      {"later candidates ignored", parse(R"({"candidates":[{"content":{"parts":[{"text":"one"}]}},
                {"content":{"parts":[{"text":"two"}]}}]})"),
       "one"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // An absent response is passed as a null pointer, which must give an empty string like a
    // response without candidates.
    EXPECT_EQ(ExtractTextFromResponse(tc.response ? &*tc.response : nullptr), tc.want);
  }
}

// The opening and closing fences are removed independently, so a cut-off answer with only one of
// them still comes out clean. The language tag is matched by case: for "```JSON" only the
// backticks go and "JSON" stays in the text. A lone fence leaves nothing.
TEST(AIClientTextTest, CleanJSONResponseStripsTheFence) {
  struct Case {
    const char* name;
    const char* raw;
    const char* want;
  };
  const std::vector<Case> cases = {
      {"fenced with json", "```json\n{\"a\":1}\n```", "{\"a\":1}"},
      {"fenced without language", "```\n{\"a\":1}\n```", "{\"a\":1}"},
      {"upper-case JSON keeps its letters", "```JSON\n{\"a\":1}\n```", "JSON\n{\"a\":1}"},
      {"unfenced only trimmed", "  \n{\"a\":1}\t\n", "{\"a\":1}"},
      {"white space around the fence", "\n  ```json {\"a\":1} ```  \n", "{\"a\":1}"},
      {"only an opening fence", "```json\n[1]", "[1]"},
      {"only a closing fence", "[1]\n```", "[1]"},
      {"empty", "", ""},
      {"just a fence", "```", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(CleanJSONResponse(tc.raw), tc.want);
  }
}

}  // namespace
}  // namespace qv::services
