// The libcurl client: one easy handle per request, limits and protocols set on every handle.
#include "base/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <utility>

namespace qv::base {
namespace {

using EasyHandle = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
using URLHandle = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

using HeaderList = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

// DiscardSink counts the dropped bytes of an answer whose body nobody reads. Past
// kMaxAnswerBody the transfer ends there (the status is known by then), so an endless answer
// is not read until the time-out.
struct DiscardSink {
  size_t seen = 0;
  bool cut = false;
};

size_t DiscardBody(char*, size_t size, size_t nmemb, void* user) {
  auto* sink = static_cast<DiscardSink*>(user);
  const size_t n = size * nmemb;
  if (sink->seen + n > kMaxAnswerBody) {
    sink->cut = true;
    return 0;  // libcurl ends the transfer with CURLE_WRITE_ERROR
  }
  sink->seen += n;
  return n;
}

// BodySink collects the answer's bytes up to `limit`. Past it, a refusing sink fails the call
// ("answer body too large"); a truncating one keeps the first `limit` bytes and ends the
// transfer there as a success.
struct BodySink {
  std::string body;
  bool too_large = false;
  size_t limit = kMaxAnswerBody;
  bool truncate = false;
};

size_t KeepBody(char* data, size_t size, size_t nmemb, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  const size_t n = size * nmemb;
  if (sink->body.size() + n > sink->limit) {
    sink->too_large = true;
    if (sink->truncate) sink->body.append(data, sink->limit - sink->body.size());
    return 0;  // libcurl ends the transfer with CURLE_WRITE_ERROR
  }
  sink->body.append(data, n);
  return n;
}

// HeaderSink collects the header lines of the last answer (a new status line starts over).
size_t KeepHeader(char* data, size_t size, size_t nmemb, void* user) {
  auto* headers = static_cast<std::vector<std::pair<std::string, std::string>>*>(user);
  const size_t n = size * nmemb;
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    headers->clear();
    return n;
  }
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  auto trim = [](std::string_view v) {
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() &&
           (v.back() == '\r' || v.back() == '\n' || v.back() == ' ' || v.back() == '\t')) {
      v.remove_suffix(1);
    }
    return v;
  };
  headers->emplace_back(std::string(trim(line.substr(0, colon))),
                        std::string(trim(line.substr(colon + 1))));
  return n;
}

// URLPart returns one part of a parsed URL, "" when it is absent.
std::string URLPart(CURLU* u, CURLUPart part) {
  char* text = nullptr;
  if (curl_url_get(u, part, &text, 0) != CURLUE_OK || text == nullptr) return "";
  std::string out(text);
  curl_free(text);
  return out;
}

// SecretParts returns the path and query of `url` (the parts that may carry a token), without
// a lone "/" path, which tells nothing.
std::pair<std::string, std::string> SecretParts(const std::string& url) {
  URLHandle u(curl_url(), curl_url_cleanup);
  if (!u ||
      curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return {};
  }
  std::string path = URLPart(u.get(), CURLUPART_PATH);
  if (path == "/") path.clear();
  return {path, URLPart(u.get(), CURLUPART_QUERY)};
}

// ErrorText is libcurl's text for a failed request, or the code's generic text when the
// detailed one is empty or names a secret part of the URL.
std::string ErrorText(CURLcode rc, const char* detail, const std::string& url) {
  std::string text = detail[0] != '\0' ? std::string(detail) : std::string(curl_easy_strerror(rc));
  auto [path, query] = SecretParts(url);
  if ((!path.empty() && text.find(path) != std::string::npos) ||
      (!query.empty() && text.find(query) != std::string::npos)) {
    return curl_easy_strerror(rc);
  }
  return text;
}

// Request is one call's method-specific parts.
struct Request {
  const std::string& url;
  const std::string* post_body = nullptr;  // null: GET
  curl_slist* headers = nullptr;
  BodySink* sink = nullptr;  // null: the body is dropped
  std::vector<std::pair<std::string, std::string>>* answer_headers = nullptr;  // null: not kept
};

// Perform runs `req` on a fresh handle with the client's limits and returns the status code.
std::expected<long, std::string> Perform(const HttpClientOptions& options, const Request& req) {
  EasyHandle curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return std::unexpected("could not create an HTTP client");
  char errbuf[CURL_ERROR_SIZE] = {0};
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout.count()));
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(options.connect_timeout.count()));
  curl_easy_setopt(h, CURLOPT_USERAGENT, options.user_agent.c_str());
  if (req.post_body != nullptr) {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.post_body->data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(req.post_body->size()));
  } else {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  }
  if (req.headers != nullptr) curl_easy_setopt(h, CURLOPT_HTTPHEADER, req.headers);
  DiscardSink dropped;
  if (req.sink != nullptr) {
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, KeepBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, req.sink);
  } else {
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, DiscardBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &dropped);
  }
  if (req.answer_headers != nullptr) {
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, KeepHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, req.answer_headers);
  }
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  const CURLcode rc = curl_easy_perform(h);
  const bool cut = (req.sink != nullptr && req.sink->too_large) || dropped.cut;
  if (cut && req.sink != nullptr && !req.sink->truncate) {
    return std::unexpected("answer body too large");
  }
  if (rc != CURLE_OK && !(cut && rc == CURLE_WRITE_ERROR)) {
    return std::unexpected(ErrorText(rc, errbuf, req.url));
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

// FormEncode writes one name or value of a form body: unreserved bytes as they are, a blank as
// "+", every other byte as %XX.
void FormEncode(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char ch : s) {
    if (std::isalnum(ch) || ch == '-' || ch == '.' || ch == '_' || ch == '~') {
      out.push_back(static_cast<char>(ch));
    } else if (ch == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[ch >> 4]);
      out.push_back(kHex[ch & 0xf]);
    }
  }
}

// HeaderLines builds a libcurl header list of `first` (when not empty) and `lines`.
std::expected<HeaderList, std::string> HeaderLines(const std::vector<std::string>& lines,
                                                   const char* first = nullptr) {
  HeaderList list(nullptr, curl_slist_free_all);
  auto add = [&list](const char* line) {
    curl_slist* next = curl_slist_append(list.get(), line);
    if (next == nullptr) return false;
    (void)list.release();
    list.reset(next);
    return true;
  };
  if (first != nullptr && !add(first)) return std::unexpected("could not create an HTTP client");
  for (const auto& line : lines) {
    if (!add(line.c_str())) return std::unexpected("could not create an HTTP client");
  }
  return list;
}

}  // namespace

HttpClient::HttpClient(HttpClientOptions options) : options_(std::move(options)) {
  if (options_.user_agent.empty()) options_.user_agent = "quorvelane/" QV_VERSION;
}

std::expected<long, std::string> HttpClient::PostJSON(const std::string& url,
                                                      std::string_view body) const {
  HeaderList headers(curl_slist_append(nullptr, "Content-Type: application/json"),
                     curl_slist_free_all);
  const std::string text(body);
  return Perform(options_, {.url = url, .post_body = &text, .headers = headers.get()});
}

std::expected<HttpAnswer, std::string> HttpClient::PostJSONAnswer(
    const std::string& url, std::string_view body, const std::vector<std::string>& headers) const {
  auto list = HeaderLines(headers, "Content-Type: application/json");
  if (!list) return std::unexpected(list.error());
  const std::string text(body);
  BodySink sink;
  auto status =
      Perform(options_, {.url = url, .post_body = &text, .headers = list->get(), .sink = &sink});
  if (!status) return std::unexpected(status.error());
  return HttpAnswer{*status, std::move(sink.body)};
}

std::expected<HttpAnswer, std::string> HttpClient::PostForm(
    const std::string& url, const std::vector<std::pair<std::string, std::string>>& fields) const {
  std::string body;
  for (const auto& [name, value] : fields) {
    if (!body.empty()) body.push_back('&');
    FormEncode(body, name);
    body.push_back('=');
    FormEncode(body, value);
  }
  HeaderList headers(curl_slist_append(nullptr, "Content-Type: application/x-www-form-urlencoded"),
                     curl_slist_free_all);
  BodySink sink;
  auto status =
      Perform(options_, {.url = url, .post_body = &body, .headers = headers.get(), .sink = &sink});
  if (!status) return std::unexpected(status.error());
  return HttpAnswer{*status, std::move(sink.body)};
}

std::expected<HttpExchange, std::string> HttpClient::PostBounded(
    const std::string& url, std::string_view body, const std::vector<std::string>& headers,
    size_t max_body) const {
  HeaderList list(nullptr, curl_slist_free_all);
  for (const auto& line : headers) {
    curl_slist* next = curl_slist_append(list.get(), line.c_str());
    if (next == nullptr) return std::unexpected("could not create an HTTP client");
    (void)list.release();
    list.reset(next);
  }
  const std::string text(body);
  BodySink sink;
  sink.limit = max_body;
  sink.truncate = true;
  HttpExchange out;
  auto status = Perform(options_, {.url = url,
                                   .post_body = &text,
                                   .headers = list.get(),
                                   .sink = &sink,
                                   .answer_headers = &out.headers});
  if (!status) return std::unexpected(status.error());
  out.status = *status;
  out.body = std::move(sink.body);
  return out;
}

std::string HttpExchange::Header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (n.size() == name.size() && std::equal(n.begin(), n.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) ==
                 std::tolower(static_cast<unsigned char>(b));
        })) {
      return v;
    }
  }
  return "";
}

std::expected<HttpAnswer, std::string> HttpClient::Get(
    const std::string& url, const std::vector<std::string>& headers) const {
  auto list = HeaderLines(headers);
  if (!list) return std::unexpected(list.error());
  BodySink sink;
  auto status = Perform(options_, {.url = url, .headers = list->get(), .sink = &sink});
  if (!status) return std::unexpected(status.error());
  return HttpAnswer{*status, std::move(sink.body)};
}

std::string URLSchemeHost(const std::string& url) {
  URLHandle u(curl_url(), curl_url_cleanup);
  if (!u ||
      curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return "(invalid url)";
  }
  const std::string scheme = URLPart(u.get(), CURLUPART_SCHEME);
  const std::string host = URLPart(u.get(), CURLUPART_HOST);
  if (scheme.empty()) return "(invalid url)";
  return scheme + "://" + host;
}

}  // namespace qv::base
