// A small outgoing HTTP client over libcurl for posting JSON to webhooks and chat services and
// for the sign-in provider's form POST and authorised GET, and the one rule for naming a target URL
// in a log line without its secret parts.
//
//   base::HttpClient client;                      // 5-s total and connect time-outs
//   auto status = client.PostJSON(url, R"({"text":"hi"})");
//   if (!status) log.Warn("post failed", {{"url", base::URLSchemeHost(url)}, {"error",
//                                         status.error()}});
//
// Only http and https are spoken: any other scheme (file, gopher, ftp, ...) is refused by
// libcurl before anything is read or written. Redirects are not followed. PostJSON reads the
// answer's body off the connection and drops it, returning only the status code (past
// kMaxAnswerBody bytes it stops reading and hangs up); PostForm, PostJSONAnswer and Get return
// the status code and the body (at most kMaxAnswerBody bytes).
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv::base {

// HttpClientOptions are the client's limits and its User-Agent.
struct HttpClientOptions {
  std::chrono::milliseconds timeout = std::chrono::seconds(5);          // whole request
  std::chrono::milliseconds connect_timeout = std::chrono::seconds(5);  // connection set-up
  std::string user_agent;  // empty: "quorvelane/<version>"
};

// HttpAnswer is an answer's status code and body.
struct HttpAnswer {
  long status = 0;
  std::string body;
};

// kMaxAnswerBody bounds the body PostForm and Get keep; a longer answer fails as a transport
// error ("answer body too large").
inline constexpr size_t kMaxAnswerBody = 1 << 20;

// HttpExchange is a PostBounded answer: its status code, the first bytes of its body and the
// headers of the final answer (names as sent, values trimmed), in arrival order.
struct HttpExchange {
  long status = 0;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;

  // Header returns the first value of header `name` (any letter case), "" when absent.
  std::string Header(std::string_view name) const;
};

// HttpClient makes one request per call on a fresh libcurl handle; it keeps no state between
// calls, so one client may be used from any number of threads at once.
class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions options = {});

  // PostJSON POSTs `body` to `url` with Content-Type "application/json" and returns the
  // answer's status code, whatever it is (2xx or not); an answer body longer than
  // kMaxAnswerBody is cut there, which is no failure. A transport failure (bad or unsupported
  // URL, name resolution, connection, time-out) returns libcurl's error text, which names the
  // host and port at most; when that text would contain the URL's path or query, the generic
  // text of the libcurl error code is returned instead, so a token in the URL never leaks.
  [[nodiscard]] std::expected<long, std::string> PostJSON(const std::string& url,
                                                          std::string_view body) const;

  // PostJSONAnswer POSTs `body` with Content-Type "application/json" and the extra request
  // `headers` ("Name: value" lines, for example an API key header) and returns the status code
  // and body, whatever the status. Transport failures as PostJSON.
  [[nodiscard]] std::expected<HttpAnswer, std::string> PostJSONAnswer(
      const std::string& url, std::string_view body,
      const std::vector<std::string>& headers = {}) const;

  // PostForm POSTs `fields` as an application/x-www-form-urlencoded body (names and values
  // encoded, in the given order) and returns the status code and body, whatever the status.
  // Transport failures as PostJSON, with the same error-text rule.
  [[nodiscard]] std::expected<HttpAnswer, std::string> PostForm(
      const std::string& url, const std::vector<std::pair<std::string, std::string>>& fields) const;

  // PostBounded POSTs `body` with the extra request `headers` ("Name: value" lines) and returns
  // the status code, the answer's headers and at most `max_body` bytes of its body; the rest is
  // never read (the transfer ends there, which is no failure). Transport failures as PostJSON.
  [[nodiscard]] std::expected<HttpExchange, std::string> PostBounded(
      const std::string& url, std::string_view body, const std::vector<std::string>& headers,
      size_t max_body) const;

  // Get GETs `url` with the extra request `headers` ("Name: value" lines) and returns the status
  // code and body, whatever the status. Transport failures as PostJSON.
  [[nodiscard]] std::expected<HttpAnswer, std::string> Get(
      const std::string& url, const std::vector<std::string>& headers = {}) const;

 private:
  HttpClientOptions options_;
};

// URLSchemeHost returns "scheme://host" of `url` (no user information, port, path or query),
// the form in which a target is named in log lines; "(invalid url)" when it cannot be parsed.
std::string URLSchemeHost(const std::string& url);

}  // namespace qv::base
