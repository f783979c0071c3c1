// Applying bandwidth limits to the torrent daemon (POST /admin/ai/bandwidth/apply): one
// Transmission RPC "session-set" that sets the alternative speed limits and switches the
// alternative speed mode on.
#pragma once

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "http/context.h"
#include "http/json_bind.h"

namespace qv::api {

// BandwidthApplyRequest is {"upload_kbps", "download_kbps"}: integers, 0 when absent.
struct BandwidthApplyRequest {
  static constexpr http::FieldSpec kFields[] = {
      {"upload_kbps", http::JSONType::kInteger, false},
      {"download_kbps", http::JSONType::kInteger, false},
  };
  static BandwidthApplyRequest FromJSON(const nlohmann::ordered_json& body);
  int64_t upload_kbps = 0;
  int64_t download_kbps = 0;
};

// SessionSetPayload is the RPC request body for `req`.
std::string SessionSetPayload(const BandwidthApplyRequest& req);

// TransmissionTarget is where and how patiently the daemon is asked.
struct TransmissionTarget {
  std::string url;                                              // the daemon's RPC address
  std::chrono::milliseconds timeout = std::chrono::seconds(5);  // per request
};

// TransmissionTargetFromConfig reads the address (config::TransmissionRPCURL) and the time limit
// (QV_TRANSMISSION_TIMEOUT, else 5 s).
TransmissionTarget TransmissionTargetFromConfig();

// MakeHandleBandwidthApply makes HandleBandwidthApply over `target`:
//   - a body that does not bind: 400 BAD_REQUEST with the binding error's text;
//   - the payload is POSTed with Content-Type application/json; a 409 answer is followed by one
//     resend carrying its X-Transmission-Session-Id, and the resend's answer counts;
//   - no answer (refused, time limit, any transport failure): 504 GATEWAY_TIMEOUT "Torrent
//     daemon RPC timeout or unreachable";
//   - status 200: 200 {"download_kbps", "message", "rpc_response" (the first 1 MiB of the
//     daemon's body, as text), "upload_kbps"};
//   - any other status: 502 BAD_GATEWAY "Torrent daemon rejected RPC request" with details
//     {"status"}.
http::HandlerFunc MakeHandleBandwidthApply(TransmissionTarget target);

}  // namespace qv::api
