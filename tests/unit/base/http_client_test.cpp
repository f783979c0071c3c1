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
  }
  // Nothing was written to the file either.
  std::ifstream in(file);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "secret");
}

TEST(BaseHttpClientTest, TransportErrorsNameNeitherPathNorQuery) {
  HttpClient client;
  const std::string url = "http://127.0.0.1:" + std::to_string(ClosedPort()) +
                          "/bot123456:SECRETTOKEN/sendMessage?key=hidden";
  auto got = client.PostJSON(url, "{}");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().find("SECRETTOKEN"), std::string::npos) << got.error();
  EXPECT_EQ(got.error().find("hidden"), std::string::npos) << got.error();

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
