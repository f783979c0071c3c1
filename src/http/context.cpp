// The request context: request accessors, body reading within the route's
// limit, the middleware chain, the key/value store and answer rendering.
#include "http/context.h"

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "http/body_source.h"
#include "http/client_ip.h"
#include "http/engine.h"
#include "logging/logger.h"

namespace qv::http {
namespace {

// Far above any chain length, yet far from overflow. Each Next still on the stack adds one after
// an abort, so IsAborted tests for at least this value and not for equality.
constexpr std::ptrdiff_t kAbortIndex = std::ptrdiff_t{1} << 40;
constexpr size_t kReadPiece = 64 * 1024;
constexpr int kJSONDepth = 128;

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() &&
         (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n')) {
    s.remove_prefix(1);
  }
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

std::string LowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Changes A to Z alone and ignores the locale, so bytes of other characters pass through
    // unchanged.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool AnyHeaderHasToken(const Headers& h, std::string_view name, std::string_view token) {
  // A header may be repeated, and the token counts in whichever field it appears.
  for (auto v : h.Values(name)) {
    if (HasToken(v, token)) return true;
  }
  return false;
}

// SameOrigin accepts a request without Origin, or whose Origin names the
// request's own Host.
bool SameOrigin(const Context& c) {
  auto origin = c.RequestHeader("Origin");
  if (!origin) return true;
  size_t scheme = origin->find("://");
  // An Origin of "null" has no "://" and is refused here.
  if (scheme == std::string_view::npos) return false;
  std::string_view host = origin->substr(scheme + 3);
  // Cuts off a path if there is one. A port stays in place, so it takes part in the comparison
  // with Host.
  host = host.substr(0, host.find('/'));
  return !host.empty() && EqualFold(host, c.Host());
}

bool IsPlainASCII(std::string_view s) {
  for (unsigned char ch : s) {
    // Control characters fail too, so a name holding a line break takes the encoded form and never
    // enters the header raw.
    if (ch < 0x20 || ch >= 0x7f) return false;
  }
  return true;
}

std::string ContentDisposition(std::string_view filename) {
  if (IsPlainASCII(filename)) {
    std::string quoted;
    for (char ch : filename) {
      // A quote or backslash would end or alter the quoted string: a"b is written as a\"b.
      if (ch == '"' || ch == '\\') quoted += '\\';
      quoted += ch;
    }
    return "attachment; filename=\"" + quoted + "\"";
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string enc;
  for (unsigned char ch : filename) {
    // The percent sign, quotes and blanks are not in the kept set, so they are encoded and cannot
    // be taken for the header's own syntax.
    bool keep =
        (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
        std::string_view("!#$&+-.^_`|~").find(static_cast<char>(ch)) != std::string_view::npos;
    if (keep) {
      enc += static_cast<char>(ch);
    } else {
      enc += '%';
      // Byte 0xC3 gives index 12 and then 3, so it becomes %C3. ch must be unsigned, or the shift
      // of a high byte would give a negative index.
      enc += kHex[ch >> 4];
      enc += kHex[ch & 15];
    }
  }
  return "attachment; filename*=UTF-8''" + enc;
}

}  // namespace

Context::Context(Engine& engine, const Request& request, Target target, BodySource& body)
    : engine_(engine), request_(request), target_(std::move(target)), body_source_(body) {}

Context::~Context() = default;

// ---- Request ----------------------------------------------------------------

const std::string& Context::FullPath() const {
  // A static string gives the returned reference something to refer to when no route matched.
  static const std::string kEmpty;
  return route_ ? route_->pattern : kEmpty;
}

std::string Context::Param(std::string_view key) const {
  // The first parameter with this key wins. A missing key also gives "", so the caller cannot tell
  // it from an empty value.
  for (const auto& p : params_) {
    if (p.key == key) return p.value;
  }
  return "";
}

const Values& Context::QueryValues() {
  // Parsed on first use and kept, so a request whose query is never asked for costs nothing, and
  // later calls return the same object.
  if (!query_) query_ = ParseQuery(target_.raw_query);
  return *query_;
}

std::optional<std::string> Context::Query(std::string_view key) { return QueryValues().Get(key); }

std::string Context::DefaultQuery(std::string_view key, std::string_view def) {
  auto v = Query(key);
  // The default stands in only for a missing key; a value that was found is returned as it is.
  return v ? *v : std::string(def);
}

std::vector<std::string> Context::QueryArray(std::string_view key) {
  return QueryValues().All(key);
}

std::string Context::GetHeader(std::string_view name) const { return request_.headers.Value(name); }

std::optional<std::string_view> Context::RequestHeader(std::string_view name) const {
  return request_.headers.Get(name);
}

std::string Context::ContentType() const {
  std::string_view v = request_.headers.Get("Content-Type").value_or("");
  // Leaves the bare media type for ParseForm to compare: "Text/HTML; charset=x" gives "text/html".
  // Without a semicolon find returns npos and substr keeps the whole value.
  return LowerASCII(TrimBlanks(v.substr(0, v.find(';'))));
}

std::optional<uint64_t> Context::ContentLength() const { return body_source_.DeclaredLength(); }

std::optional<std::string> Context::Cookie(std::string_view name) const {
  for (auto header : request_.headers.Values("Cookie")) {
    for (auto& [k, v] : ParseCookieHeader(header)) {
      // The first cookie with the name wins, across all Cookie headers.
      if (k != name) continue;
      auto decoded = PercentDecode(v, true);
      // A value that does not decode is returned as the client sent it, not treated as missing.
      return decoded ? std::move(*decoded) : v;
    }
  }
  return std::nullopt;
}

const std::string& Context::ClientIP() {
  // Worked out once per request, so every later caller sees the same address even if it is asked
  // for often.
  if (!client_ip_) {
    // The forwarding headers are consulted only with this engine setting on, and even then
    // ResolveClientIP ignores them unless the peer is loopback.
    if (engine_.ForwardedByClientIP()) {
      client_ip_ = ResolveClientIP(request_.remote_ip, request_.headers.Get("X-Forwarded-For"),
                                   request_.headers.Get("X-Real-IP"));
    } else {
      client_ip_ = request_.remote_ip;
    }
  }
  return *client_ip_;
}

std::optional<BasicCredentials> Context::BasicAuth() const {
  auto h = request_.headers.Get("Authorization");
  if (!h) return std::nullopt;
  return ParseBasicAuth(*h);
}

// ---- Body -------------------------------------------------------------------

uint64_t Context::RouteLimit() const {
  // A limit on the route replaces the engine's default, whether it is larger or smaller.
  if (route_ && route_->options.body_limit) return *route_->options.body_limit;
  return engine_.DefaultBodyLimit();
}

BodyError Context::TooLarge(uint64_t limit, bool answer) {
  // With answer set, the client is told here and the chain stops. Without it the caller gets the
  // error alone and chooses the answer itself. An answer already written is left as it is.
  if (answer) {
    if (!written_) engine_.WriteBodyTooLarge(*this, limit);
    Abort();
  }
  response_.close = true;  // the rest of the body is not read
  return BodyError{BodyErrorKind::kTooLarge,
                   "request body too large: the limit is " + std::to_string(limit) + " bytes"};
}

std::expected<std::string_view, BodyError> Context::ReadAll(uint64_t cap, bool answer) {
  // A body read earlier is returned again, but held to the cap of this call: after Body() has read
  // 5000 bytes, ReadBody(1000) still fails.
  if (body_) {
    if (body_->size() > cap) return std::unexpected(TooLarge(cap, answer));
    return std::string_view(*body_);
  }
  // Reached when the body was streamed, parsed as a form or lost to a failed read. Its bytes are
  // gone from the source, so reading on would yield a partial body.
  if (body_started_) {
    return std::unexpected(
        BodyError{BodyErrorKind::kConsumed, "the request body was already read"});
  }
  auto declared = body_source_.DeclaredLength();
  // Refused before a single byte is read. body_started_ is still false, so a later call with a
  // larger cap can read the body.
  if (declared && *declared > cap) return std::unexpected(TooLarge(cap, answer));
  body_started_ = true;
  std::string data;
  // The declared length is the client's claim: reserve at most a little
  // ahead of the bytes that actually arrive.
  if (declared) data.reserve(static_cast<size_t>(std::min<uint64_t>(*declared, kReadPiece * 16)));
  std::vector<char> buf(kReadPiece);
  while (true) {
    auto n = body_source_.Read(buf.data(), buf.size());
    if (!n) {
      response_.close = true;
      return std::unexpected(
          BodyError{BodyErrorKind::kReadFailed, "failed to read the request body: " + n.error()});
    }
    if (*n == 0) break;
    // Tested before the append, so data never grows past the cap. The body counts as started from
    // here on, and a further read gives kConsumed.
    if (data.size() + *n > cap) return std::unexpected(TooLarge(cap, answer));
    data.append(buf.data(), *n);
  }
  body_ = std::move(data);
  // The view points into body_, so it must not be used after the context is gone.
  return std::string_view(*body_);
}

std::expected<std::string_view, BodyError> Context::Body() {
  uint64_t limit = RouteLimit();
  // A route without a limit is still bounded here, because this call holds the whole body in
  // memory. StreamBody keeps the route's limit unchanged, as it holds one piece at a time.
  if (limit == kNoBodyLimit) limit = static_cast<uint64_t>(engine_.MaxMultipartMemory());
  return ReadAll(limit, true);
}

std::expected<std::string_view, BodyError> Context::ReadBody(uint64_t max_bytes) {
  uint64_t limit = RouteLimit();
  if (limit == kNoBodyLimit) limit = static_cast<uint64_t>(engine_.MaxMultipartMemory());
  // A cap tighter than the route's is the handler's own choice, so exceeding it is left for the
  // handler to answer. With a route limit of 500 and max_bytes of 1000, the limit of 500 applies
  // and is answered here.
  if (max_bytes < limit) return ReadAll(max_bytes, false);
  return ReadAll(limit, true);
}

std::expected<uint64_t, BodyError> Context::StreamBody(
    const std::function<bool(std::string_view)>& sink) {
  auto refused = [] {
    return BodyError{BodyErrorKind::kSinkFailed, "the request body could not be stored"};
  };
  // A body already in memory goes to the sink in one call, even when it is empty. A body read from
  // the source comes in pieces of up to 64 KiB, and an empty one never calls the sink.
  if (body_) {
    if (!sink(*body_)) return std::unexpected(refused());
    return body_->size();
  }
  if (body_started_) {
    return std::unexpected(
        BodyError{BodyErrorKind::kConsumed, "the request body was already read"});
  }
  uint64_t limit = RouteLimit();
  auto declared = body_source_.DeclaredLength();
  if (declared && *declared > limit) return std::unexpected(TooLarge(limit, true));
  body_started_ = true;
  uint64_t total = 0;
  std::vector<char> buf(kReadPiece);
  while (true) {
    auto n = body_source_.Read(buf.data(), buf.size());
    if (!n) {
      response_.close = true;
      return std::unexpected(
          BodyError{BodyErrorKind::kReadFailed, "failed to read the request body: " + n.error()});
    }
    if (*n == 0) break;
    // Written as a subtraction because total plus the new bytes could overflow with a huge limit;
    // total never exceeds limit, so this cannot wrap. With limit 100 and total 90, a read of 11 is
    // refused.
    if (limit - total < *n) return std::unexpected(TooLarge(limit, true));
    total += *n;
    if (!sink(std::string_view(buf.data(), *n))) {
      // The sink stopped midway and the rest of the body is unread, so the connection is not
      // reused.
      response_.close = true;
      return std::unexpected(refused());
    }
  }
  return total;
}

std::expected<nlohmann::ordered_json, BindError> Context::ShouldBindJSON(
    std::span<const FieldSpec> fields, std::optional<uint64_t> max_bytes) {
  auto body = max_bytes ? ReadBody(*max_bytes) : Body();
  if (!body)
    return std::unexpected(
        BindError{BindErrorKind::kBody, body.error().message, body.error().kind});
  // A body of nothing but blanks and line breaks counts as empty and gets its own error, not a
  // syntax error.
  if (TrimBlanks(*body).empty()) {
    return std::unexpected(BindError{BindErrorKind::kEmpty, "request body is empty"});
  }
  std::string why;
  auto value = base::ParseJSON(*body, &why, kJSONDepth);
  if (!value) {
    return std::unexpected(BindError{BindErrorKind::kSyntax, "invalid JSON: " + why});
  }
  // Fields are checked only after the whole text has parsed; an empty span skips the check.
  if (!fields.empty()) {
    if (auto ok = ValidateFields(*value, fields); !ok) {
      return std::unexpected(BindError{BindErrorKind::kValidation, ok.error()});
    }
  }
  return std::move(*value);
}

std::expected<nlohmann::ordered_json, BindError> Context::BindJSON(
    std::span<const FieldSpec> fields) {
  auto r = ShouldBindJSON(fields);
  if (!r) {
    // A body over the route's limit was already answered while it was read, and that answer must
    // stand. The chain stops in either case.
    if (!written_) String(400, r.error().message);
    Abort();
  }
  return r;
}

std::expected<void, BodyError> Context::ParseForm() {
  if (form_) return {};
  std::string type = ContentType();
  if (type == "application/x-www-form-urlencoded") {
    auto body = Body();
    if (!body) {
      // form_ is set on the failure paths as well, because PostForm and PostFormArray ignore the
      // error and dereference it. As a result the error is reported once, and a second ParseForm
      // returns success with an empty form.
      form_ = Values();
      return std::unexpected(body.error());
    }
    form_ = ParseQuery(*body);
    return {};
  }
  if (type == "multipart/form-data") {
    auto f = MultipartForm();
    form_ = Values();
    if (!f) return std::unexpected(f.error());
    // Only the text values are copied; uploaded files are reached through MultipartForm or
    // FormFile.
    for (const auto& [k, vs] : (*f)->values) {
      for (const auto& v : vs) form_->Add(k, v);
    }
    return {};
  }
  // Any other content type gives an empty form without an error and leaves the body unread for
  // another method.
  form_ = Values();
  return {};
}

std::optional<std::string> Context::PostForm(std::string_view key) {
  (void)ParseForm();
  return form_->Get(key);
}

std::string Context::DefaultPostForm(std::string_view key, std::string_view def) {
  auto v = PostForm(key);
  return v ? *v : std::string(def);
}

std::vector<std::string> Context::PostFormArray(std::string_view key) {
  (void)ParseForm();
  return form_->All(key);
}

std::expected<const Form*, BodyError> Context::MultipartForm() {
  return ParseMultipart(RouteLimit(), true);
}

std::expected<const Form*, BodyError> Context::ReadMultipartForm(uint64_t max_bytes) {
  uint64_t limit = RouteLimit();
  // Follows the same rule as ReadBody: the caller's tighter cap is reported but not answered, the
  // route's own limit is answered.
  if (max_bytes < limit) return ParseMultipart(max_bytes, false);
  return ParseMultipart(limit, true);
}

std::expected<const Form*, BodyError> Context::ParseMultipart(uint64_t limit, bool answer) {
  if (multipart_) {
    // The body is known by now: a cached form is held to this call's cap as a body would be.
    if (consumed_form_bytes_ > limit) {
      return std::unexpected(TooLarge(limit, answer));
    }
    return multipart_.get();
  }
  auto boundary = BoundaryFromContentType(GetHeader("Content-Type"));
  if (!boundary) {
    return std::unexpected(BodyError{BodyErrorKind::kBadForm, boundary.error().message});
  }
  MultipartOptions options;
  options.max_memory = engine_.MaxMultipartMemory();
  // max_body is signed, so a limit too large for it is passed as -1 instead of being cast to some
  // negative number.
  options.max_body = limit >= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
                         ? -1
                         : static_cast<int64_t>(limit);
  MultipartParser parser(*boundary, options);
  // Turns a parser error into a body error. Each branch also marks the connection for closing,
  // since the parser may stop with part of the body unread; TooLarge does so itself.
  auto fail = [&](const MultipartError& e) -> BodyError {
    switch (e.kind) {
      case MultipartErrorKind::kBodyTooLarge:
        return TooLarge(limit, answer);
      case MultipartErrorKind::kIo:
        response_.close = true;
        return BodyError{BodyErrorKind::kStorage, e.message};
      default:
        response_.close = true;
        return BodyError{BodyErrorKind::kBadForm, e.message};
    }
  };
  // A body read earlier by Body() can still be parsed as a form, because its bytes are kept. A
  // streamed body cannot, and falls to the kConsumed error below.
  if (body_) {
    if (auto ok = parser.Feed(*body_); !ok) return std::unexpected(fail(ok.error()));
    consumed_form_bytes_ = body_->size();
  } else {
    if (body_started_) {
      return std::unexpected(
          BodyError{BodyErrorKind::kConsumed, "the request body was already read"});
    }
    auto declared = body_source_.DeclaredLength();
    if (declared && *declared > limit) return std::unexpected(TooLarge(limit, answer));
    body_started_ = true;
    std::vector<char> buf(kReadPiece);
    while (true) {
      auto n = body_source_.Read(buf.data(), buf.size());
      if (!n) {
        response_.close = true;
        return std::unexpected(
            BodyError{BodyErrorKind::kReadFailed, "failed to read the request body: " + n.error()});
      }
      if (*n == 0) break;
      if (auto ok = parser.Feed(std::string_view(buf.data(), *n)); !ok) {
        return std::unexpected(fail(ok.error()));
      }
      // Counts the raw bytes, boundaries and part headers included, so that a later call can
      // compare the cached form with its limit as it would a body.
      consumed_form_bytes_ += *n;
    }
  }
  auto form = parser.Finish();
  if (!form) return std::unexpected(fail(form.error()));
  // Stored only once Finish has succeeded. After a failed parse from the source multipart_ stays
  // empty while body_started_ is set, so another attempt gives kConsumed.
  multipart_ = std::make_unique<Form>(std::move(*form));
  return multipart_.get();
}

const FileHeader* Context::FormFile(std::string_view name) {
  auto f = MultipartForm();
  // A missing file and a failed parse both give nullptr. If the body was over the route's limit,
  // the answer has already been written and the chain aborted, so the caller should test IsAborted
  // before answering.
  if (!f) return nullptr;
  return (*f)->File(name);
}

// ---- Chain ------------------------------------------------------------------

void Context::Next() {
  // index_ is shared by nested calls, so no handler runs twice. If handler 0 of 3 calls Next, the
  // inner loop runs 1 and 2 and leaves index_ at 3; the outer loop then raises it to 4 and ends. A
  // handler that does not call Next is still followed by the next one.
  ++index_;
  while (index_ < static_cast<std::ptrdiff_t>(chain_.size())) {
    (*chain_[static_cast<size_t>(index_)])(*this);
    ++index_;
  }
}

// Keeps later handlers from starting but does not leave the current one, which has to return by
// itself.
void Context::Abort() { index_ = kAbortIndex; }

bool Context::IsAborted() const { return index_ >= kAbortIndex; }

void Context::AbortWithStatus(int status) {
  // Must come before MarkWritten, because Status does nothing once an answer is written.
  Status(status);
  MarkWritten();
  Abort();
}

void Context::AbortWithStatusJSON(int status, const nlohmann::ordered_json& body) {
  // The chain is stopped even when an answer already exists and JSON therefore does nothing.
  Abort();
  JSON(status, body);
}

// ---- Store ------------------------------------------------------------------

void Context::Set(std::string key, std::any value) { keys_[std::move(key)] = std::move(value); }

const std::any* Context::Get(std::string_view key) const {
  auto it = keys_.find(key);
  // The pointer leads into the store; a later Set on the same key replaces the value behind it.
  return it == keys_.end() ? nullptr : &it->second;
}

std::optional<int64_t> Context::GetInt64(std::string_view key) const {
  const std::any* v = Get(key);
  if (!v) return std::nullopt;
  // any_cast matches the exact stored type and converts nothing, so each accepted type is tried in
  // turn. A value stored as uint64_t, for one, gives nullopt.
  if (const auto* p = std::any_cast<int64_t>(v)) return *p;
  if (const auto* p = std::any_cast<int>(v)) return *p;
  if (const auto* p = std::any_cast<uint32_t>(v)) return *p;
  return std::nullopt;
}

std::optional<std::string> Context::GetString(std::string_view key) const {
  const std::any* v = Get(key);
  if (!v) return std::nullopt;
  if (const auto* p = std::any_cast<std::string>(v)) return *p;
  // A string literal put into std::any is stored as const char*, so that type is accepted too; a
  // null pointer gives "".
  if (const auto* p = std::any_cast<const char*>(v)) return std::string(*p ? *p : "");
  return std::nullopt;
}

// ---- Answer -----------------------------------------------------------------

void Context::MarkWritten() { written_ = true; }

bool Context::BeginWrite() {
  // The first answer wins: later ones are logged and dropped, so a handler and a middleware can
  // both try to answer without mixing their bodies.
  if (written_) {
    logging::Default().Debug("response already written", {{"method", Method()}, {"path", Path()}});
    return false;
  }
  written_ = true;
  return true;
}

void Context::Status(int status) {
  if (!written_) response_.status = status;
}

void Context::Header(std::string_view name, std::string_view value) {
  // An empty value removes the header. written_ is not consulted, so headers can still be changed
  // after the body was set, until the response is taken.
  if (value.empty()) {
    response_.headers.Del(name);
  } else {
    response_.headers.Set(name, value);
  }
}

void Context::AddHeader(std::string_view name, std::string_view value) {
  response_.headers.Add(name, value);
}

void Context::SetCookie(http::Cookie cookie) {
  // Callers pass the plain value; escaping it here as well as before the call would encode it
  // twice.
  cookie.value = QueryEscape(cookie.value);
  if (cookie.path.empty()) cookie.path = "/";
  std::string text = FormatSetCookie(cookie);
  // Empty text means the cookie could not be formatted, and the answer goes out without it.
  if (text.empty()) {
    logging::Default().Warn("cookie not set: invalid name", {{"name", cookie.name}});
    return;
  }
  response_.headers.Add("Set-Cookie", text);
}

void Context::ClearCookie(std::string_view name, std::string_view path, std::string_view domain,
                          bool secure, bool http_only, SameSite same_site) {
  http::Cookie c;
  c.name = std::string(name);
  c.path = std::string(path);
  c.domain = std::string(domain);
  // Tells the browser to drop the cookie. Browsers match it by name, domain and path, so these
  // must equal the ones it was set with; SetCookie turns an empty path into "/".
  c.max_age = -1;
  c.secure = secure;
  c.http_only = http_only;
  c.same_site = same_site;
  SetCookie(std::move(c));
}

void Context::JSON(int status, const nlohmann::ordered_json& body) {
  if (!BeginWrite()) return;
  response_.status = status;
  response_.headers.Set("Content-Type", "application/json; charset=utf-8");
  response_.body.clear();
  response_.body.emplace_back(base::DumpJSON(body));
}

// This overload writes object keys in sorted order, since nlohmann::json keeps them sorted; the
// ordered_json one keeps the order of insertion.
void Context::JSON(int status, const nlohmann::json& body) {
  if (!BeginWrite()) return;
  response_.status = status;
  response_.headers.Set("Content-Type", "application/json; charset=utf-8");
  response_.body.clear();
  response_.body.emplace_back(base::DumpJSON(body));
}

void Context::String(int status, std::string_view text) {
  Data(status, "text/plain; charset=utf-8", text);
}

void Context::Data(int status, std::string_view content_type, std::string_view data) {
  if (!BeginWrite()) return;
  response_.status = status;
  // An empty content_type leaves alone any Content-Type set earlier through Header.
  if (!content_type.empty()) response_.headers.Set("Content-Type", content_type);
  response_.body.clear();
  response_.body.emplace_back(std::string(data));
}

void Context::FileData(int status, std::string_view content_type, FileRange range) {
  if (!BeginWrite()) return;
  response_.status = status;
  if (!content_type.empty()) response_.headers.Set("Content-Type", content_type);
  response_.body.clear();
  response_.body.emplace_back(std::move(range));
}

void Context::Redirect(int status, std::string_view location) {
  if (!BeginWrite()) return;
  response_.status = status;
  response_.headers.Set("Location", location);
  response_.body.clear();
}

void Context::ApplyPlan(const ServePlan& plan, const std::shared_ptr<BodyFile>& file) {
  if (!BeginWrite()) return;
  response_.status = plan.status;
  for (const auto& [k, v] : plan.headers) response_.headers.Set(k, v);
  response_.body.clear();
  // An error text takes the place of file content, whatever parts the plan lists.
  if (!plan.error_body.empty()) {
    response_.body.emplace_back(plan.error_body);
  } else if (plan.send_body) {
    for (const auto& part : plan.parts) {
      // With several parts, each has its prefix sent just before its bytes, and the trailer closes
      // the list. A part of length 0 adds no file segment.
      if (!part.prefix.empty()) response_.body.emplace_back(part.prefix);
      if (part.length > 0) {
        response_.body.emplace_back(
            FileRange{file, static_cast<uint64_t>(part.start), static_cast<uint64_t>(part.length)});
      }
    }
    if (!plan.trailer.empty()) response_.body.emplace_back(plan.trailer);
  }
  // Connection::DoWrite uses this header for HEAD: a GET of 5000 bytes is announced as 5000 while
  // the body stays empty. Statuses that allow no body, such as 304, get no length.
  if (Method() == "HEAD" && BodyAllowed(plan.status)) {
    // No body is sent for HEAD; announce the length a GET would get.
    response_.headers.Set("Content-Length", std::to_string(plan.content_length));
    response_.body.clear();
  }
}

std::expected<void, FileServeError> Context::ServeFile(const std::filesystem::path& path,
                                                       std::string_view content_type) {
  ServeRequest sr{Method(), [this](std::string_view n) { return GetHeader(n); }};
  auto plan = PlanServeFile(sr, path, content_type);
  // Nothing has been written at this point, so the caller can still send its own error answer, as
  // File does.
  if (!plan) return std::unexpected(plan.error());
  // release() hands the descriptor over to the BodyFile, which the segments then share.
  auto file = std::make_shared<BodyFile>(plan->file.release());
  ApplyPlan(plan->plan, file);
  return {};
}

std::expected<void, FileServeError> Context::ServeContent(
    std::shared_ptr<BodyFile> file, int64_t size,
    std::optional<std::chrono::system_clock::time_point> mod_time, std::string_view name,
    std::string_view content_type) {
  ServeRequest sr{Method(), [this](std::string_view n) { return GetHeader(n); }};
  auto plan = PlanServeFd(sr, file->fd(), size, mod_time, name, content_type);
  if (!plan) return std::unexpected(plan.error());
  ApplyPlan(*plan, file);
  return {};
}

void Context::File(const std::filesystem::path& path) {
  auto ok = ServeFile(path);
  if (ok) return;
  switch (ok.error().kind) {
    case FileServeError::Kind::kNotFound:
    // A directory or other special file is answered like a missing one.
    case FileServeError::Kind::kNotRegular:
      String(404, "404 page not found");
      break;
    case FileServeError::Kind::kPermission:
      String(403, "403 Forbidden");
      break;
    default:
      String(500, "500 Internal Server Error");
      break;
  }
}

void Context::FileAttachment(const std::filesystem::path& path, std::string_view filename) {
  Header("Content-Disposition", ContentDisposition(filename));
  File(path);
}

// ---- WebSocket --------------------------------------------------------------

std::expected<void, std::string> Context::UpgradeWebSocket(const WebSocketOptions& options,
                                                           WebSocketHandler on_open) {
  // Answers the client unless an answer exists already, and gives the detailed reason to the
  // caller alone; the client sees just the status text.
  auto refuse = [&](int status, std::string why) -> std::expected<void, std::string> {
    if (!written_) String(status, StatusText(status));
    return std::unexpected(std::move(why));
  };
  // Connection is a list, so "keep-alive, Upgrade" has to count as well as a lone token.
  if (!AnyHeaderHasToken(request_.headers, "Connection", "upgrade")) {
    return refuse(400, "websocket: the Connection header does not ask for an upgrade");
  }
  if (!AnyHeaderHasToken(request_.headers, "Upgrade", "websocket")) {
    return refuse(400, "websocket: the Upgrade header does not name websocket");
  }
  if (Method() != "GET") return refuse(405, "websocket: the handshake method must be GET");
  if (GetHeader("Sec-WebSocket-Version") != "13") {
    // Tells the client which version to retry with. It is set before refuse so that it goes out
    // with the 400.
    Header("Sec-WebSocket-Version", "13");
    return refuse(400, "websocket: unsupported protocol version");
  }
  // A check given in the options replaces the same-origin test; the two are not combined.
  bool origin_ok = options.check_origin ? options.check_origin(*this) : SameOrigin(*this);
  if (!origin_ok) return refuse(403, "websocket: origin not allowed");
  if (TrimBlanks(GetHeader("Sec-WebSocket-Key")).empty()) {
    return refuse(400, "websocket: the Sec-WebSocket-Key header is missing");
  }
  if (!on_open) return refuse(500, "websocket: no connection handler given");
  // Tested after the checks above, so a bad handshake reports its own reason even when an answer
  // was written before.
  if (written_) return std::unexpected(std::string("websocket: an answer was already written"));
  written_ = true;
  response_.status = 101;
  // The handler is only stored; no handshake is sent from here, and the rest of the chain still
  // runs before the connection is handed over.
  upgrade_ = std::move(on_open);
  return {};
}

// Moves the response out, so it is meant to be taken once, after the chain has finished.
Response Context::TakeResponse() { return std::move(response_); }

WebSocketHandler Context::TakeWebSocketHandler() { return std::move(upgrade_); }

}  // namespace qv::http
