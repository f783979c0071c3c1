// The per-request context handed to every middleware and handler: the
// request (path, parameters, query, headers, cookies, body), a key/value
// store, the chain controls (Next, Abort) and the answer being built.
//
//   void GetUser(Context& c) {
//     auto id = c.Param("id");
//     auto verbose = c.Query("verbose");        // nullopt when absent, "" when "?verbose"
//     auto body = c.ShouldBindJSON(kUserFields);
//     if (!body) return c.JSON(400, {{"error", body.error().message}});
//     c.JSON(200, nlohmann::ordered_json{{"id", id}});
//   }
//
// A Context lives for one request and is used by one thread at a time (the
// worker running the chain); it is not safe to share. Anything another thread
// needs must be copied out.
#pragma once

#include <any>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "http/basic_auth.h"
#include "http/cookie.h"
#include "http/file_serve.h"
#include "http/json_bind.h"
#include "http/multipart.h"
#include "http/request.h"
#include "http/response.h"
#include "http/router.h"
#include "http/url.h"

namespace qv::http {

class Context;
class Engine;
class BodySource;
struct RouteEntry;

// HandlerFunc is a middleware or a handler. A middleware calls c.Next() to run
// the rest of the chain (and may act after it returns) or c.Abort...() to stop
// it; a handler simply answers. Handlers after an abort do not run.
using HandlerFunc = std::function<void(Context&)>;
using HandlersChain = std::vector<HandlerFunc>;

// WebSocketStream is a server-side WebSocket over the connection's TCP stream
// (a boost::beast::websocket::stream<boost::beast::tcp_stream>); defined in
// http/websocket.h.
class WebSocketStream;

// WebSocketHandler takes ownership of an accepted WebSocket. It runs on the
// connection's I/O strand and must not block: start asynchronous work on the
// stream (whose executor is that strand) and return.
using WebSocketHandler = std::function<void(WebSocketStream)>;

// WebSocketOptions tune an upgrade. `check_origin` decides whether the
// request's Origin is acceptable; when empty, a request without Origin or with
// an Origin whose host[:port] equals the Host header is accepted.
struct WebSocketOptions {
  std::function<bool(const Context&)> check_origin;
};

enum class BodyErrorKind {
  kTooLarge,    // over the route's limit; the 413 answer has been written
  kReadFailed,  // the connection failed, timed out or sent malformed framing
  kConsumed,    // the body was already streamed by an earlier call
  kSinkFailed,  // StreamBody's sink refused a piece
  kBadForm,     // a form body that does not parse (wrong type, bad multipart)
  kStorage,     // a temporary file for a multipart form could not be written
};

struct BodyError {
  BodyErrorKind kind;
  std::string message;
};

enum class BindErrorKind {
  kBody,        // the body could not be read (see body_kind)
  kEmpty,       // no body at all
  kSyntax,      // not JSON, or nested too deeply
  kValidation,  // JSON that breaks the field schema
};

// BindError says why binding failed; `message` is a sentence that may be
// passed on to the client.
struct BindError {
  BindErrorKind kind;
  std::string message;
  BodyErrorKind body_kind = BodyErrorKind::kReadFailed;  // when kind == kBody
};

// kNoBodyLimit as a route's body limit lets the body be as large as the
// client sends (StreamBody, multipart forms); in-memory reads are then held to
// the engine's multipart memory limit.
inline constexpr uint64_t kNoBodyLimit = UINT64_MAX;

class Context {
 public:
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // ---- Request ------------------------------------------------------------

  const std::string& Method() const { return request_.method; }
  // Path is the percent-decoded path, without the query.
  const std::string& Path() const { return target_.path; }
  // RawPath is the path as sent.
  const std::string& RawPath() const { return target_.raw_path; }
  // RawQuery is the text after "?", as sent ("" when none).
  const std::string& RawQuery() const { return target_.raw_query; }
  // FullPath is the matched route's pattern ("/users/:id"), "" when no route
  // matched.
  const std::string& FullPath() const;
  const Request& GetRequest() const { return request_; }

  // Param returns the decoded value of a path parameter or wildcard, "" when
  // the route has none of that name.
  std::string Param(std::string_view key) const;
  const Params& AllParams() const { return params_; }

  // Query returns the first value of a query key: nullopt when absent, ""
  // when present without a value ("?a" or "?a=").
  std::optional<std::string> Query(std::string_view key);
  // DefaultQuery returns the value, or `def` when the key is absent.
  std::string DefaultQuery(std::string_view key, std::string_view def);
  // QueryArray returns every value of a key in order.
  std::vector<std::string> QueryArray(std::string_view key);
  const Values& QueryValues();

  // GetHeader returns the first request header of that name, "" when absent.
  std::string GetHeader(std::string_view name) const;
  // RequestHeader returns it as an optional, telling absent from empty.
  std::optional<std::string_view> RequestHeader(std::string_view name) const;
  const Headers& RequestHeaders() const { return request_.headers; }
  // ContentType is the request's media type without parameters, lower-cased
  // ("application/json").
  std::string ContentType() const;
  // ContentLength is the body length the request declared (0 without a
  // body), nullopt when it is not known in advance (chunked).
  std::optional<uint64_t> ContentLength() const;
  // Host is the Host header as sent.
  std::string Host() const { return GetHeader("Host"); }

  // Cookie returns the query-unescaped value of the first cookie `name`.
  std::optional<std::string> Cookie(std::string_view name) const;

  // ClientIP is the client address: the peer, or, when the peer is a loopback
  // address and the engine reads forwarding headers, the address taken from
  // X-Forwarded-For / X-Real-IP (see ResolveClientIP).
  const std::string& ClientIP();
  // RemoteIP is the connection's peer address.
  const std::string& RemoteIP() const { return request_.remote_ip; }

  // BasicAuth returns the credentials of an "Authorization: Basic" header.
  std::optional<BasicCredentials> BasicAuth() const;

  // ---- Body ---------------------------------------------------------------
  // A body is read at most once, on demand: nothing is read from the client
  // before a handler asks (so a middleware can refuse a request before its
  // body is sent; a client that asked "Expect: 100-continue" is told to go on
  // only then). Every read is held to the route's body limit; going past it
  // writes the 413 answer (the engine's body-too-large responder), aborts the
  // chain and fails with kTooLarge. A body the handler leaves unread is
  // discarded after the answer, or the connection is closed.

  // Body reads the whole body into memory (cached for later calls).
  [[nodiscard]] std::expected<std::string_view, BodyError> Body();
  // ReadBody is Body with a lower cap of the handler's own: going past
  // `max_bytes` (when it is below the route limit) fails with kTooLarge and
  // writes nothing, so the handler answers as it likes.
  [[nodiscard]] std::expected<std::string_view, BodyError> ReadBody(uint64_t max_bytes);
  // StreamBody hands the body to `sink` piece by piece without keeping it
  // (chunk uploads); returns the number of bytes. The sink returns false to
  // stop (kSinkFailed). The body cannot be read again afterwards.
  [[nodiscard]] std::expected<uint64_t, BodyError> StreamBody(
      const std::function<bool(std::string_view)>& sink);

  // ShouldBindJSON reads the body as JSON (depth at most 128) and, when
  // `fields` is given, checks it against them. Writes no answer, except the
  // 413 of a body over the route's limit; with `max_bytes` below that limit
  // the body is read as ReadBody reads it, and going past it is a kBody
  // error with nothing written.
  [[nodiscard]] std::expected<nlohmann::ordered_json, BindError> ShouldBindJSON(
      std::span<const FieldSpec> fields = {}, std::optional<uint64_t> max_bytes = std::nullopt);
  // BindJSON is ShouldBindJSON that, on failure, answers 400 with the error
  // text as plain text and aborts the chain (unless an answer was written).
  [[nodiscard]] std::expected<nlohmann::ordered_json, BindError> BindJSON(
      std::span<const FieldSpec> fields = {});

  // PostForm returns the first value of a form field of a URL-encoded or
  // multipart body (not the query): nullopt when absent or when the body is
  // not a form.
  std::optional<std::string> PostForm(std::string_view key);
  std::string DefaultPostForm(std::string_view key, std::string_view def);
  std::vector<std::string> PostFormArray(std::string_view key);

  // MultipartForm parses a multipart/form-data body, keeping file contents in
  // memory up to the engine's multipart memory limit and spilling the rest to
  // a private temporary file (removed with the form). The form lives as long
  // as the context; the pointer stays valid until then.
  [[nodiscard]] std::expected<const Form*, BodyError> MultipartForm();
  // ReadMultipartForm is MultipartForm with a lower cap of the handler's own, as ReadBody is
  // Body: a body (framing included) past `max_bytes` (when it is below the route limit) fails
  // with kTooLarge and writes nothing, so the handler answers as it likes.
  [[nodiscard]] std::expected<const Form*, BodyError> ReadMultipartForm(uint64_t max_bytes);
  // FormFile returns the first file of a multipart field, or null when absent
  // or the body is not a valid form.
  const FileHeader* FormFile(std::string_view name);

  // ---- Chain --------------------------------------------------------------

  // Next runs the remaining handlers of the chain, in order, then returns.
  void Next();
  // Abort stops the chain: no later handler runs. The current one finishes.
  void Abort();
  bool IsAborted() const;
  // AbortWithStatus writes an empty answer with `status` and aborts.
  void AbortWithStatus(int status);
  // AbortWithStatusJSON writes `body` with `status` and aborts.
  void AbortWithStatusJSON(int status, const nlohmann::ordered_json& body);

  // ---- Key/value store ----------------------------------------------------

  void Set(std::string key, std::any value);
  // Get returns the stored value, or null when the key is absent.
  const std::any* Get(std::string_view key) const;
  // GetInt64 returns an integer stored as int64_t, int or uint32_t; nullopt
  // when absent or of another type.
  std::optional<int64_t> GetInt64(std::string_view key) const;
  // GetString returns a text stored as std::string or const char*.
  std::optional<std::string> GetString(std::string_view key) const;

  // ---- Answer -------------------------------------------------------------
  // The render calls (JSON, String, Data, Redirect, File..., AbortWith...)
  // write the answer once: after that Written() is true and further render
  // calls are ignored. Headers may still be changed until the chain ends.

  // Status sets the answer's status without writing it (an empty answer with
  // that status is sent if nothing else is written).
  void Status(int status);
  int ResponseStatus() const { return response_.status; }
  bool Written() const { return written_; }

  // Header sets a response header, replacing earlier values; an empty value
  // removes it.
  void Header(std::string_view name, std::string_view value);
  // AddHeader appends a response header, keeping earlier values.
  void AddHeader(std::string_view name, std::string_view value);
  const Headers& ResponseHeaders() const { return response_.headers; }

  // SetCookie adds a Set-Cookie header; the value is query-escaped and an
  // empty path becomes "/".
  void SetCookie(http::Cookie cookie);
  // ClearCookie sets `name` to "" with Max-Age=0 and the given attributes.
  void ClearCookie(std::string_view name, std::string_view path = "/", std::string_view domain = "",
                   bool secure = false, bool http_only = false,
                   SameSite same_site = SameSite::kDefault);

  // JSON writes `body` through qv::base::DumpJSON with content type
  // "application/json; charset=utf-8". An ordered_json keeps member order; a
  // plain json writes object keys in ascending order.
  void JSON(int status, const nlohmann::ordered_json& body);
  void JSON(int status, const nlohmann::json& body);
  // String writes `text` as "text/plain; charset=utf-8".
  void String(int status, std::string_view text);
  // Data writes `data` with `content_type` (left out when empty).
  void Data(int status, std::string_view content_type, std::string_view data);
  // FileData writes a byte range of an open file with `content_type`.
  void FileData(int status, std::string_view content_type, FileRange range);
  // Redirect sets Location and writes `status` (3xx or 201) with no body.
  void Redirect(int status, std::string_view location);

  // ServeFile answers with the file at `path`, honouring Range, If-Range,
  // If-Modified-Since and the other conditional headers (200, 206, 304, 412,
  // 416; HEAD sends no body). The type comes from `content_type`, else the
  // extension, else sniffing. On failure nothing is written and the error
  // says why (not found, permission, not a regular file, I/O).
  [[nodiscard]] std::expected<void, FileServeError> ServeFile(const std::filesystem::path& path,
                                                              std::string_view content_type = "");
  // ServeContent is ServeFile for an open file of known size, modification
  // time and name (which gives the type by extension).
  [[nodiscard]] std::expected<void, FileServeError> ServeContent(
      std::shared_ptr<BodyFile> file, int64_t size,
      std::optional<std::chrono::system_clock::time_point> mod_time, std::string_view name,
      std::string_view content_type = "");
  // File is ServeFile that answers failures itself: 404 "404 page not found"
  // (also for a directory), 403 "403 Forbidden", else 500 "500 Internal
  // Server Error" (plain text).
  void File(const std::filesystem::path& path);
  // FileAttachment is File with "Content-Disposition: attachment" naming
  // `filename`.
  void FileAttachment(const std::filesystem::path& path, std::string_view filename);

  // UpgradeWebSocket checks the handshake (GET, "Connection: upgrade",
  // "Upgrade: websocket", version 13, a key) and the origin, and on success
  // arranges for the connection to be handed to `on_open` once the chain has
  // returned: the framework then answers 101 and `on_open` owns the stream.
  // On failure it writes the refusal itself (400, 405 for another method,
  // 403 for a refused origin; the status's standard text as plain text) and
  // returns an error text. Engine::Handle reports an accepted upgrade as a
  // Response with status 101 and `upgraded` set.
  [[nodiscard]] std::expected<void, std::string> UpgradeWebSocket(const WebSocketOptions& options,
                                                                  WebSocketHandler on_open);

  // ---- For the engine and the server --------------------------------------

  Response& MutableResponse() { return response_; }
  Engine& GetEngine() const { return engine_; }
  // TakeResponse moves the answer out once the chain is done.
  Response TakeResponse();
  // TakeWebSocketHandler moves the pending upgrade out (empty when none).
  WebSocketHandler TakeWebSocketHandler();
  ~Context();

 private:
  friend class Engine;
  Context(Engine& engine, const Request& request, Target target, BodySource& body);

  void MarkWritten();
  bool BeginWrite();
  std::expected<std::string_view, BodyError> ReadAll(uint64_t cap, bool answer_on_overflow);
  BodyError TooLarge(uint64_t limit, bool answer);
  uint64_t RouteLimit() const;
  std::expected<void, BodyError> ParseForm();
  std::expected<const Form*, BodyError> ParseMultipart(uint64_t limit, bool answer);
  void ApplyPlan(const ServePlan& plan, const std::shared_ptr<BodyFile>& file);

  Engine& engine_;
  const Request& request_;
  Target target_;
  BodySource& body_source_;

  const RouteEntry* route_ = nullptr;
  Params params_;
  std::vector<const HandlerFunc*> chain_;
  std::ptrdiff_t index_ = -1;

  std::map<std::string, std::any, std::less<>> keys_;
  std::optional<Values> query_;
  std::optional<std::string> client_ip_;

  bool body_started_ = false;  // some body bytes were taken from the source
  std::optional<std::string> body_;
  std::optional<Values> form_;
  std::unique_ptr<Form> multipart_;
  uint64_t consumed_form_bytes_ = 0;  // body bytes the form was parsed from

  Response response_;
  bool written_ = false;
  WebSocketHandler upgrade_;
};

}  // namespace qv::http
