// The outgoing client against a local receiver: status codes come back whatever they are, the
// request form, the refused schemes, and error texts that never carry a URL's path or query.
#include "base/http_client.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "../fake_receiver.h"
#include "../test_support.h"

namespace qv::base {
namespace {

using qv::testing::ClosedPort;

// Drives HttpClient against a local FakeReceiver that answers with chosen statuses and records
// what it was sent, so both the returned value and the request on the wire can be checked. An HTTP
// status such as 404 or 500 is a value; refused schemes, failed transport and an oversized answer
// are errors, so tests look at has_value() before they dereference. The status loops build a new
// receiver per status, which makes the recorded request counts start from zero. URLSchemeHost is
// checked alone, as the reduction of a URL to the part that may be shown.
TEST(BaseHttpClientTest, PostsJSONAndReturnsEveryStatus) {
  qv::testing::LogCapture logs;
  for (int status : {200, 204, 404, 500}) {
    SCOPED_TRACE(status);
    qv::testing::FakeReceiver receiver({status});
    HttpClient client;
    auto got = client.PostJSON(receiver.URL("/hook?k=v"), R"({"a":1})");
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(*got, status);
    auto seen = receiver.Received();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].path, "/hook?k=v");
    EXPECT_EQ(seen[0].body, R"({"a":1})");
    EXPECT_EQ(seen[0].content_type, "application/json");
    EXPECT_EQ(seen[0].user_agent, "quorvelane/" QV_VERSION);
  }
}

TEST(BaseHttpClientTest, PostsFormsAndGetsWithHeadersReturningStatusAndBody) {
  for (int status : {200, 400, 500}) {
    SCOPED_TRACE(status);
    qv::testing::FakeReceiver receiver({status});
    receiver.SetAnswerBody(R"({"access_token":"t"})");
    HttpClient client;
    // The value "a b&c=d" holds the characters that form encoding itself uses, so a client that
    // joined fields without escaping would send extra fields.
    auto posted = client.PostForm(receiver.URL("/token"),
                                  {{"code", "a b&c=d"}, {"redirect_uri", "http://h/cb?x=1"}});
    ASSERT_TRUE(posted.has_value()) << posted.error();
    EXPECT_EQ(posted->status, status);
    EXPECT_EQ(posted->body, R"({"access_token":"t"})");
    // The receiver was given a single status, and it has to answer this second request with that
    // status too.
    auto got = client.Get(receiver.URL("/userinfo"), {"Authorization: Bearer t"});
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(got->status, status);
    EXPECT_EQ(got->body, R"({"access_token":"t"})");
    auto seen = receiver.Received();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].method, "POST");
    // A space becomes +, & becomes %26 and = becomes %3D, so the first field stays one value; the
    // fields keep the order in which they were passed.
    EXPECT_EQ(seen[0].body, "code=a+b%26c%3Dd&redirect_uri=http%3A%2F%2Fh%2Fcb%3Fx%3D1");
    EXPECT_EQ(seen[0].content_type, "application/x-www-form-urlencoded");
    EXPECT_EQ(seen[1].method, "GET");
    EXPECT_EQ(seen[1].path, "/userinfo");
    EXPECT_EQ(seen[1].body, "");
    EXPECT_EQ(seen[1].authorization, "Bearer t");
    EXPECT_EQ(seen[1].user_agent, "quorvelane/" QV_VERSION);
  }
}

TEST(BaseHttpClientTest, PostJSONAnswerSendsExtraHeadersAndReturnsStatusAndBody) {
  for (int status : {200, 400, 503}) {
    SCOPED_TRACE(status);
    qv::testing::FakeReceiver receiver({status});
    receiver.SetAnswerBody(R"({"candidates":[]})");
    HttpClient client;
    // Unlike PostJSON, which yields the bare status, this call also hands back the body, and does
    // so for 400 and 503 as well as for 200.
    auto got =
        client.PostJSONAnswer(receiver.URL("/v1/x"), R"({"q":1})", {"Authorization: Bearer k"});
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(got->status, status);
    EXPECT_EQ(got->body, R"({"candidates":[]})");
    auto seen = receiver.Received();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].body, R"({"q":1})");
    EXPECT_EQ(seen[0].content_type, "application/json");
    EXPECT_EQ(seen[0].authorization, "Bearer k");
  }
}

TEST(BaseHttpClientTest, AnOversizedAnswerFails) {
  qv::testing::FakeReceiver receiver;
  // One byte over the limit is the smallest body that has to fail. The call gives an error instead
  // of a body cut to size.
  receiver.SetAnswerBody(std::string(kMaxAnswerBody + 1, 'x'));
  auto got = HttpClient().Get(receiver.URL("/big"));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), "answer body too large");
}

TEST(BaseHttpClientTest, OnlyHttpAndHttpsAreSpoken) {
  qv::testing::TempDir dir("http-client");
  const std::string file = dir.File("target");
  { std::ofstream(file) << "secret"; }
  HttpClient client;
  for (std::string url : {"file://" + file, std::string("gopher://127.0.0.1:1/x"),
                          std::string("ftp://127.0.0.1/x"), std::string("")}) {
    SCOPED_TRACE(url);
    auto got = client.PostJSON(url, "{}");
    ASSERT_FALSE(got.has_value());
    EXPECT_FALSE(got.error().empty());
    EXPECT_FALSE(client.PostForm(url, {{"a", "b"}}).has_value());
    EXPECT_FALSE(client.Get(url).has_value());
  }
  // Nothing was written to the file either.
  std::ifstream in(file);
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "secret");
}

TEST(BaseHttpClientTest, TransportErrorsNameNeitherPathNorQuery) {
  HttpClient client;
  // Nothing listens on the port, so the URL is accepted and the failure comes from connecting. The
  // path and the query each carry a marker word to search for in the error.
  const std::string url = "http://127.0.0.1:" + std::to_string(ClosedPort()) +
                          "/bot123456:SECRETTOKEN/sendMessage?key=hidden";
  auto got = client.PostJSON(url, "{}");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().find("SECRETTOKEN"), std::string::npos) << got.error();
  EXPECT_EQ(got.error().find("hidden"), std::string::npos) << got.error();
  // Both requests run while the list is built, and the list lives until the loop ends, so the
  // reference stays valid.
  for (const auto& other : {client.PostForm(url, {}), client.Get(url)}) {
    ASSERT_FALSE(other.has_value());
    EXPECT_EQ(other.error().find("SECRETTOKEN"), std::string::npos) << other.error();
    EXPECT_EQ(other.error().find("hidden"), std::string::npos) << other.error();
  }

  // The .invalid domain is reserved and does not resolve, which exercises the name lookup failure
  // instead of the refused connection.
  auto unresolvable = client.PostJSON("http://no-such-host.invalid/tok/SECRET", "{}");
  ASSERT_FALSE(unresolvable.has_value());
  EXPECT_EQ(unresolvable.error().find("SECRET"), std::string::npos) << unresolvable.error();
}

TEST(BaseHttpClientTest, URLSchemeHostDropsEverythingSecret) {
  struct Case {
    const char* url;
    const char* want;
  } cases[] = {
      {"https://api.telegram.org/bot123:ABC/sendMessage", "https://api.telegram.org"},
      {"https://user:pw@hooks.slack.com:8443/services/T/B/X?x=1", "https://hooks.slack.com"},
      {"http://127.0.0.1:9/x", "http://127.0.0.1"},
      {"file:///etc/passwd", "file://"},
      {"", "(invalid url)"},
      {"not a url", "(invalid url)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(URLSchemeHost(c.url), c.want);
  }
}

}  // namespace
}  // namespace qv::base
