// The libcurl client: one easy handle per request, limits and protocols set on every handle.
#include "base/http_client.h"

#include <curl/curl.h>

#include <memory>
#include <utility>

namespace qv::base {
namespace {

using EasyHandle = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
using URLHandle = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

// DiscardBody takes the answer's bytes and drops them.
size_t DiscardBody(char*, size_t size, size_t nmemb, void*) { return size * nmemb; }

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

}  // namespace

HttpClient::HttpClient(HttpClientOptions options) : options_(std::move(options)) {
  if (options_.user_agent.empty()) options_.user_agent = "quorvelane/" QV_VERSION;
}

std::expected<long, std::string> HttpClient::PostJSON(const std::string& url,
                                                      std::string_view body) const {
  EasyHandle curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return std::unexpected("could not create an HTTP client");
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(
      curl_slist_append(nullptr, "Content-Type: application/json"), curl_slist_free_all);
  char errbuf[CURL_ERROR_SIZE] = {0};
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.timeout.count()));
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(options_.connect_timeout.count()));
  curl_easy_setopt(h, CURLOPT_USERAGENT, options_.user_agent.c_str());
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, DiscardBody);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  const CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK) return std::unexpected(ErrorText(rc, errbuf, url));
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  return status;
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
