// The Transmission RPC call that applies bandwidth limits.
#include "api/advisors/bandwidth_apply.h"

#include <utility>
#include <vector>

#include "api/bind.h"
#include "api/errors.h"
#include "base/http_client.h"
#include "config/settings.h"
#include "config/timings.h"

namespace qv::api {
namespace {

// Turns a request with two integer limits into one Transmission RPC call and maps the daemon's
// answer to an API reply. BandwidthApplyRequest reads the body, SessionSetPayload writes the RPC
// text, and the handler posts it to the target it captured when it was made. No session id is kept
// between requests, so each one starts without it and may need the second post.
constexpr size_t kMaxRPCAnswer = 1 << 20;
constexpr std::string_view kSessionHeader = "X-Transmission-Session-Id";

// A missing key, a text or a fraction such as 1.5 all read as 0.
int64_t IntOr0(const nlohmann::ordered_json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || !it->is_number_integer()) return 0;
  return it->get<int64_t>();
}

}  // namespace

BandwidthApplyRequest BandwidthApplyRequest::FromJSON(const nlohmann::ordered_json& body) {
  BandwidthApplyRequest r;
  r.upload_kbps = IntOr0(body, "upload_kbps");
  r.download_kbps = IntOr0(body, "download_kbps");
  return r;
}

// Upload 100 and download 500 give
// {"method":"session-set","arguments":{"alt-speed-down":500,"alt-speed-enabled":true,"alt-speed-up":100}}.
// A limit missing from the request is sent as 0, not left out.
std::string SessionSetPayload(const BandwidthApplyRequest& req) {
  nlohmann::ordered_json args = nlohmann::ordered_json::object();
  args["alt-speed-down"] = req.download_kbps;
  args["alt-speed-enabled"] = true;
  args["alt-speed-up"] = req.upload_kbps;
  nlohmann::ordered_json payload = nlohmann::ordered_json::object();
  payload["method"] = "session-set";
  payload["arguments"] = std::move(args);
  return payload.dump();
}

TransmissionTarget TransmissionTargetFromConfig() {
  TransmissionTarget t;
  t.url = config::TransmissionRPCURL();
  // Without an override the struct's own default of 5 seconds stays.
  t.timeout = config::ReadTimingOverrides().transmission_timeout.value_or(t.timeout);
  return t;
}

http::HandlerFunc MakeHandleBandwidthApply(TransmissionTarget target) {
  return [target = std::move(target)](http::Context& c) {
    auto req = BindOrReply<BandwidthApplyRequest>(c);
    if (!req) return;
    const std::string payload = SessionSetPayload(*req);
    const base::HttpClient client(base::HttpClientOptions{
        .timeout = target.timeout, .connect_timeout = target.timeout, .user_agent = ""});
    std::vector<std::string> headers = {"Content-Type: application/json"};
    auto answer = client.PostBounded(target.url, payload, headers, kMaxRPCAnswer);
    if (answer && answer->status == 409) {
      // The session id is appended to the same header list, so the content type is sent again too.
      // This happens once: a second 409 falls through to the status check below and is reported as
      // 502 with status 409.
      headers.push_back(std::string(kSessionHeader) + ": " + answer->Header(kSessionHeader));
      answer = client.PostBounded(target.url, payload, headers, kMaxRPCAnswer);
    }
    // Tests whichever post came last, so a resend that gets no answer also ends in 504.
    if (!answer) {
      return RespondError(c, ErrorKind::kGatewayTimeout,
                          "Torrent daemon RPC timeout or unreachable");
    }
    if (answer->status != 200) {
      return RespondErrorWithDetails(c, ErrorKind::kBadGateway,
                                     "Torrent daemon rejected RPC request",
                                     nlohmann::ordered_json{{"status", answer->status}});
    }
    // Plain json sorts its keys by name, unlike the ordered_json used for the RPC payload.
    c.JSON(200, nlohmann::json{{"message", "Limits applied successfully to Torrent engine via RPC"},
                               {"upload_kbps", req->upload_kbps},
                               {"download_kbps", req->download_kbps},
                               {"rpc_response", answer->body}});
  };
}

}  // namespace qv::api
