// The Gemini REST client against a local fake: what a request carries (and where the key goes),
// how answers parse, and how every kind of failure comes back as an error value.
#include "services/gemini_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "../fake_gemini.h"
#include "../test_support.h"

namespace qv::services {
namespace {

// Most tests start a FakeGemini with scripted replies, point a client at its URL through
// MakeClient, wrap that client in a GenerativeModel and send a prompt. They then check either the
// returned value or the request the fake recorded. The base URL is what steers traffic to the
// fake, so the helpers are built around setting it. Answer parsing is also tested without a
// server, by handing literal text to ParseGenerateContentResponse. Each test owns its fake and its
// client, so no recorded call leaks into another test.
GeminiOptions WithBase(std::string base) {
  GeminiOptions o;
  o.base_url = std::move(base);
  return o;
}

using qv::testing::FakeGemini;

constexpr char kKey[] = "AIzaTESTKEY-1234567890";

// A failed Create is recorded by EXPECT_TRUE, which does not end the test, so the caller then gets
// a null pointer. The five second default only bounds a stuck call; the failure table passes 200
// ms so that its hanging reply ends soon.
std::shared_ptr<GeminiClient> MakeClient(
    const std::string& base, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  GeminiOptions o = WithBase(base);
  o.timeout = timeout;
  auto c = GeminiClient::Create(kKey, o);
  EXPECT_TRUE(c.has_value());
  return c ? *c : nullptr;
}

TEST(GeminiClientTest, TheKeyTravelsOnlyInItsHeaderAndTheModelIsOnePathSegment) {
  FakeGemini gemini({FakeGemini::Text("hi")});
  // The base ends in a slash, yet the path expected below starts with a single one, so the client
  // must join the two without doubling it. The model name holds characters that would change the
  // URL if sent raw.
  GenerativeModel model(MakeClient(gemini.URL() + "/"), "gem/../x?key=1:y #z");
  model.SetSystemInstruction({"user", {"be brief"}});
  auto got = model.SendMessage({{"user", {"earlier"}}, {"model", {"answer"}}}, "now");
  ASSERT_TRUE(got.has_value()) << got.error().message;

  auto calls = gemini.Received();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, "POST");
  // The slashes become %2F, so the two dots stay plain text inside one segment and cannot climb a
  // level. The colon in the name becomes %3A, while the one before generateContent stays literal
  // because it separates model and action.
  EXPECT_EQ(calls[0].raw_path, "/v1beta/models/gem%2F..%2Fx%3Fkey%3D1%3Ay%20%23z:generateContent");
  // An empty query shows that the "?key=1" in the model name did not start one.
  EXPECT_EQ(calls[0].query, "");
  EXPECT_EQ(calls[0].api_key, kKey);
  EXPECT_EQ(calls[0].authorization, "");
  EXPECT_EQ(calls[0].body.find(kKey), std::string::npos);
  EXPECT_EQ(calls[0].content_type, "application/json");
  EXPECT_EQ(calls[0].user_agent, "quorvelane/" QV_VERSION);
  const auto body = calls[0].Json();
  EXPECT_EQ(body["systemInstruction"],
            nlohmann::json::parse(R"({"role":"user","parts":[{"text":"be brief"}]})"));
  // The history comes first in its given order, and the new message is appended as the last user
  // turn.
  EXPECT_EQ(body["contents"], nlohmann::json::parse(R"([
      {"role":"user","parts":[{"text":"earlier"}]},
      {"role":"model","parts":[{"text":"answer"}]},
      {"role":"user","parts":[{"text":"now"}]}])"));
}

TEST(GeminiClientTest, APlainGenerationHasNoSystemInstruction) {
  FakeGemini gemini;
  GenerativeModel model(MakeClient(gemini.URL()), "gemini-2.0-flash");
  ASSERT_TRUE(model.GenerateContent("prompt").has_value());
  const auto body = gemini.Received().at(0).Json();
  EXPECT_FALSE(body.contains("systemInstruction"));
  EXPECT_EQ(body["contents"],
            nlohmann::json::parse(R"([{"role":"user","parts":[{"text":"prompt"}]}])"));
  EXPECT_EQ(gemini.Received()[0].path, "/v1beta/models/gemini-2.0-flash:generateContent");
}

TEST(GeminiClientTest, FailuresAreErrorValuesThatNeverHoldTheKey) {
  struct Case {
    const char* name;
    FakeGemini::Reply reply;
    GeminiError::Kind kind;
    // A 200 whose body cannot be used still reports 200; 0 means that no HTTP answer arrived.
    long status;
  };
  // The first reply repeats the key in the server's own message, so that case passes only if the
  // client takes the key out of text it received.
  const std::vector<Case> cases = {
      {"bad request", FakeGemini::Status(400, std::string("API key not valid: ") + kKey),
       GeminiError::Kind::kStatus, 400},
      {"quota", FakeGemini::Status(429, "Resource exhausted"), GeminiError::Kind::kStatus, 429},
      {"not json", FakeGemini::Raw(200, "<html>hi</html>"), GeminiError::Kind::kBadAnswer, 200},
      {"json array", FakeGemini::Raw(200, "[1,2]"), GeminiError::Kind::kBadAnswer, 200},
      {"hang", FakeGemini::Hang(), GeminiError::Kind::kTransport, 0},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    FakeGemini gemini({tc.reply});
    GenerativeModel model(MakeClient(gemini.URL(), std::chrono::milliseconds(200)), "m");
    auto got = model.GenerateContent("x");
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind, tc.kind);
    EXPECT_EQ(got.error().status, tc.status);
    EXPECT_FALSE(got.error().message.empty());
    EXPECT_EQ(got.error().message.find(kKey), std::string::npos) << got.error().message;
  }
}

TEST(GeminiClientTest, AStatusErrorCarriesTheAPIsMessage) {
  FakeGemini gemini({FakeGemini::Status(400, "model not found")});
  GenerativeModel model(MakeClient(gemini.URL()), "m");
  auto got = model.GenerateContent("x");
  ASSERT_FALSE(got.has_value());
  EXPECT_NE(got.error().message.find("model not found"), std::string::npos);
  EXPECT_NE(got.error().message.find("400"), std::string::npos);
}

TEST(GeminiClientTest, NoServerAndAClosedClientFail) {
  auto refused = MakeClient("http://127.0.0.1:" + std::to_string(qv::testing::ClosedPort()));
  auto got = GenerativeModel(refused, "m").GenerateContent("x");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind, GeminiError::Kind::kTransport);

  FakeGemini gemini;
  auto client = MakeClient(gemini.URL());
  client->Close();
  EXPECT_TRUE(client->Closed());
  got = GenerativeModel(client, "m").GenerateContent("x");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind, GeminiError::Kind::kClosed);
  // The fake saw no request, so the closed state is checked before anything is sent.
  EXPECT_TRUE(gemini.Received().empty());
}

TEST(GeminiClientTest, CreateRefusesAnEmptyKeyAndANonHTTPBase) {
  EXPECT_EQ(GeminiClient::Create("", {}).error().kind, GeminiError::Kind::kInvalidArgument);
  EXPECT_EQ(GeminiClient::Create("k", WithBase("ftp://x")).error().kind,
            GeminiError::Kind::kInvalidArgument);
  EXPECT_TRUE(GeminiClient::Create("k", {}).has_value());
}

TEST(GeminiClientTest, AnswersParseCandidatesContentsAndTextParts) {
  auto got = ParseGenerateContentResponse(R"({"candidates":[
      {"content":{"role":"model","parts":[{"text":"a"},{"inlineData":{}},{"text":"b"}]}},
      {"finishReason":"SAFETY"},
      "junk"]})");
  ASSERT_TRUE(got.has_value());
  // Entries without usable content still count as candidates, so positions match the answer: the
  // "SAFETY" object and the "junk" string stay as items 1 and 2 with no content.
  ASSERT_EQ(got->candidates.size(), 3u);
  ASSERT_TRUE(got->candidates[0].content.has_value());
  EXPECT_EQ(got->candidates[0].content->role, "model");
  ASSERT_EQ(got->candidates[0].content->parts.size(), 3u);
  EXPECT_EQ(got->candidates[0].content->parts[0].text, "a");
  // A part without text is kept as an empty optional, which leaves "b" at index 2.
  EXPECT_EQ(got->candidates[0].content->parts[1].text, std::nullopt);
  EXPECT_FALSE(got->candidates[1].content.has_value());
  EXPECT_FALSE(got->candidates[2].content.has_value());

  // A missing or wrongly typed candidate list is a valid answer with no candidates; only text that
  // is not a JSON object gives an error.
  EXPECT_TRUE(ParseGenerateContentResponse("{}")->candidates.empty());
  EXPECT_TRUE(ParseGenerateContentResponse(R"({"candidates":"x"})")->candidates.empty());
  EXPECT_FALSE(ParseGenerateContentResponse("").has_value());
  EXPECT_FALSE(ParseGenerateContentResponse("\"text\"").has_value());
}

}  // namespace
}  // namespace qv::services
