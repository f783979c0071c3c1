// Tests of typed body binding: the envelope for every bad body, the request type's own cap,
// and the engine's 413 left alone.
#include "api/bind.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "api_test_util.h"

namespace qv::api {
namespace {

using testing::Req;

// Each request goes through http::Engine::Handle in process, so the checks see the status and body
// text a client would get. Echo is the handler under the first test: BindOrReply turns the body
// into a request type, and the name comes back as proof that it was read. The request types share
// one field list and differ in the cap. The second test leaves binding out and calls RespondError
// with each kind in its table.
struct NameRequest {
  static constexpr http::FieldSpec kFields[] = {{"name", http::JSONType::kString, true}};
  // This counts on kFields having been checked first: body is const, so operator[] on a missing
  // key is undefined, and get throws on a number.
  static NameRequest FromJSON(const nlohmann::ordered_json& body) {
    return {body["name"].get<std::string>()};
  }
  std::string name;
};

// The cap is 32 bytes: {"name":"abc"} has 14 and binds, while big_name has 9 + 40 + 2 = 51 and is
// refused.
struct CappedNameRequest : NameRequest {
  static constexpr uint64_t kBodyLimit = 32;
  // Hides the inherited FromJSON, which would return the base type and not this one.
  static CappedNameRequest FromJSON(const nlohmann::ordered_json& body) {
    return {NameRequest::FromJSON(body)};
  }
};

template <typename T>
http::HandlerFunc Echo(ErrorKind kind) {
  // The kind is captured by value because the handler runs long after Echo has returned.
  return [kind](http::Context& c) {
    auto req = BindOrReply<T>(c, kind);
    // An empty result means the error answer is already written, so the handler must not write a
    // second one.
    if (!req) return;
    c.JSON(200, nlohmann::ordered_json{{"name", req->name}});
  };
}

TEST(ApiBindTest, BadBodiesGetTheKindsEnvelope) {
  http::Engine e;
  // 64 lies between the two oversized bodies: big_name's 51 bytes get past the engine, the 100
  // spaces do not.
  e.SetDefaultBodyLimit(64);
  e.POST("/plain", Echo<NameRequest>(ErrorKind::kBadRequest));
  e.POST("/capped", Echo<CappedNameRequest>(ErrorKind::kValidation));
  struct Case {
    std::string name;
    std::string path;
    std::string body;
    int status;
    std::string code;  // "" for a non-envelope answer
  };
  const std::string big_name = R"({"name":")" + std::string(40, 'x') + R"("})";
  // An empty string does not satisfy the required field: {"name":""} is refused although its type
  // is right.
  const std::vector<Case> cases = {
      {"valid", "/plain", R"({"name":"a"})", 200, ""},
      {"empty", "/plain", "  ", 400, "BAD_REQUEST"},
      {"not JSON", "/plain", "{", 400, "BAD_REQUEST"},
      {"missing field", "/plain", R"({"other":1})", 400, "BAD_REQUEST"},
      {"wrong type", "/plain", R"({"name":5})", 400, "BAD_REQUEST"},
      {"not an object", "/plain", "[1]", 400, "BAD_REQUEST"},
      {"validation kind", "/capped", R"({"name":""})", 400, "VALIDATION_ERROR"},
      {"under the type's cap", "/capped", R"({"name":"abc"})", 200, ""},
      // Over the type's own cap, under the route's: the envelope, not the engine's 413.
      {"over the type's cap", "/capped", big_name, 400, "VALIDATION_ERROR"},
      // Over the route's limit without a cap of its own: the engine's 413 stands alone.
      {"over the route limit", "/plain", std::string(100, ' '), 413, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    http::Request req = Req("POST", tc.path);
    req.body = tc.body;
    http::Response r = e.Handle(std::move(req));
    EXPECT_EQ(r.status, tc.status);
    if (!tc.code.empty()) {
      auto j = nlohmann::json::parse(r.BodyText());
      EXPECT_EQ(j["code"], tc.code);
      EXPECT_TRUE(j["message"].is_string() && !j["message"].get<std::string>().empty());
    }
    if (tc.status == 413) {
      EXPECT_EQ(r.BodyText().find("\"code\""), std::string::npos);
    }
  }
}

TEST(ApiBindTest, EveryKindHasItsStatusAndCode) {
  http::Engine e;
  // The kind travels as its enum number in the path, so one route serves the whole table.
  e.GET("/k/:n", [](http::Context& c) {
    RespondError(c, static_cast<ErrorKind>(std::stoi(c.Param("n"))), "m");
  });
  struct Case {
    ErrorKind kind;
    int status;
    std::string code;
  };
  // The loop covers just the kinds listed here, so a new ErrorKind needs its own row.
  const std::vector<Case> cases = {
      {ErrorKind::kBadRequest, 400, "BAD_REQUEST"},
      {ErrorKind::kValidation, 400, "VALIDATION_ERROR"},
      {ErrorKind::kUnauthorized, 401, "UNAUTHORIZED"},
      {ErrorKind::kSessionExpired, 401, "SESSION_EXPIRED"},
      {ErrorKind::kSessionHijacked, 401, "SESSION_HIJACKED"},
      {ErrorKind::kWSMissingTicket, 401, "WS_MISSING_TICKET"},
      {ErrorKind::kWSInvalidTicket, 401, "WS_INVALID_TICKET"},
      {ErrorKind::kForbidden, 403, "FORBIDDEN"},
      {ErrorKind::kWSIPMismatch, 403, "WS_IP_MISMATCH"},
      {ErrorKind::kNotFound, 404, "NOT_FOUND"},
      {ErrorKind::kConflict, 409, "CONFLICT"},
      {ErrorKind::kUnsatisfiableRange, 416, "RANGE_NOT_SATISFIABLE"},
      {ErrorKind::kInternal, 500, "INTERNAL_ERROR"},
      {ErrorKind::kServiceUnavailable, 503, "SERVICE_UNAVAILABLE"},
      {ErrorKind::kBadGateway, 502, "BAD_GATEWAY"},
      {ErrorKind::kGatewayTimeout, 504, "GATEWAY_TIMEOUT"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.code);
    http::Response r = e.Handle(Req("GET", "/k/" + std::to_string(static_cast<int>(tc.kind))));
    EXPECT_EQ(r.status, tc.status);
    // Comparing raw text also pins the key order, code before message, and the lack of spaces.
    EXPECT_EQ(r.BodyText(), R"({"code":")" + tc.code + R"(","message":"m"})");
  }
}

}  // namespace
}  // namespace qv::api
