// Fuzz target for the web layer's request path: the input is the raw bytes a
// client sends on one connection (one or more pipelined requests, bodies,
// chunking, WebSocket frames after an upgrade).
//
// The first byte picks the way in; the rest is the connection's bytes:
//   - bit 0 clear: the server's own Connection reads them from one end of a
//     socketpair (no network) and writes its answers to the other, with a
//     worker pool as in the server; so the header parser, limits, 100-continue,
//     body reads and discards, keep-alive and upgrades all run as served;
//   - bit 0 set: Beast's parser reads one request from the bytes, which then
//     goes through Engine::Handle with a peer address chosen by bits 1-2, so
//     forwarded-address handling is reached too, and the answer's header
//     fields are checked for bytes that could split them.
// Both use one engine whose routes touch every request accessor of the
// framework: path parameters and wildcards, queries, cookies, Basic
// credentials, JSON binding, URL-encoded and multipart forms, streamed and
// capped bodies, ranged file serving, redirects, CORS, the access logger,
// recovery and API-version negotiation.
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "api/middleware/api_version.h"
#include "http/access_log.h"
#include "http/cors.h"
#include "http/engine.h"
#include "http/recovery.h"
#include "http/server.h"
#include "http/server_state.h"
#include "http/connection.h"
#include "http/websocket.h"
#include "http/worker_pool.h"
#include "logging/logger.h"

namespace {

namespace net = boost::asio;
namespace bhttp = boost::beast::http;
using qv::http::Context;

constexpr qv::http::FieldSpec kFields[] = {
    {"name", qv::http::JSONType::kString, true}, {"count", qv::http::JSONType::kInteger},
    {"ratio", qv::http::JSONType::kNumber},      {"on", qv::http::JSONType::kBoolean},
    {"tags", qv::http::JSONType::kArray},        {"meta", qv::http::JSONType::kObject}};

std::string OptText(const std::optional<std::string>& v) { return v ? "=" + *v : "-"; }

void AddRoutes(qv::http::Engine& e, const std::filesystem::path& file) {
  e.Use(qv::http::AccessLogger({.sink = [](std::string_view) {}}));
  e.Use(qv::http::Recovery());
  auto cors = qv::http::Cors({.allow_origins = {"https://*.example", "http://localhost:3000"},
                              .allow_methods = {"GET", "POST", "PUT"},
                              .allow_headers = {"Content-Type", "X-API-Version"},
                              .expose_headers = {"X-API-Version"},
                              .allow_credentials = true,
                              .max_age = std::chrono::seconds(600)});
  if (!cors) std::abort();
  e.Use(*cors);

  e.GET("/health", [](Context& c) { c.String(200, "ok"); }).Inline();
  e.GET("/users/:id", [](Context& c) {
    std::string out = c.Param("id") + "|" + OptText(c.Query("q")) + "|" +
                      c.DefaultQuery("sort", "asc") + "|" + c.FullPath() + "|" + c.ClientIP() +
                      "|" + c.ContentType() + "|" + OptText(c.Cookie("sid"));
    for (const auto& t : c.QueryArray("tag")) out += "," + t;
    if (auto b = c.BasicAuth()) out += "|" + b->user + ":" + b->password;
    if (auto n = c.ContentLength()) out += "|" + std::to_string(*n);
    c.String(200, out);
  });
  e.GET("/users/:id/posts/:post", [](Context& c) {
    c.JSON(200, nlohmann::ordered_json{{"id", c.Param("id")}, {"post", c.Param("post")}});
  });
  e.GET("/users/me", [](Context& c) { c.String(200, c.Host()); });
  e.GET("/files/*path", [](Context& c) { c.String(200, c.Param("path")); });
  e.POST("/json", [](Context& c) {
    auto v = c.ShouldBindJSON(kFields);
    if (!v) return c.String(400, v.error().message);
    c.JSON(200, *v);
  });
  e.POST("/bind", [](Context& c) {
    if (auto v = c.BindJSON()) c.JSON(200, *v);
  });
  e.POST("/form", [](Context& c) {
    std::string out = OptText(c.PostForm("a")) + "|" + c.DefaultPostForm("b", "none");
    for (const auto& v : c.PostFormArray("c")) out += "," + v;
    if (const auto* f = c.FormFile("file")) {
      auto data = f->ReadAll();
      out += "|" + f->filename + ":" + std::to_string(data ? data->size() : 0);
    }
    c.String(200, out);
  });
  e.POST("/multipart", [](Context& c) {
    auto form = c.MultipartForm();
    if (!form) return c.String(400, form.error().message);
    size_t total = 0;
    for (const auto& [name, files] : (*form)->files) {
      for (const auto& f : files) {
        auto r = f.Open();
        if (!r) continue;
        char buf[512];
        while (true) {
          auto n = r->Read(buf);
          if (!n || *n == 0) break;
          total += *n;
        }
      }
    }
    c.String(200, std::to_string(total));
  });
  e.PUT("/upload/:name", [](Context& c) {
     auto n = c.StreamBody([](std::string_view) { return true; });
     if (!n) return c.String(400, n.error().message);
     c.String(201, c.Param("name") + ":" + std::to_string(*n));
   }).BodyLimit(4096);
  e.POST("/small",
         [](Context& c) {
           auto b = c.Body();
           if (b) c.Data(200, "application/octet-stream", *b);
         })
      .BodyLimit(64)
      .Inline();
  e.POST("/capped", [](Context& c) {
    auto b = c.ReadBody(100);
    c.String(b ? 200 : 413, b ? std::string(*b) : b.error().message);
  });
  e.GET("/file", [file](Context& c) { c.File(file); });
  e.GET("/download", [file](Context& c) { c.FileAttachment(file, c.DefaultQuery("n", "x")); });
  e.GET("/redirect", [](Context& c) { c.Redirect(302, c.DefaultQuery("to", "/")); });
  e.GET("/cookie", [](Context& c) {
    c.SetCookie({.name = c.DefaultQuery("n", "sid"),
                 .value = c.DefaultQuery("v", ""),
                 .path = c.DefaultQuery("p", ""),
                 .max_age = 60,
                 .http_only = true,
                 .same_site = qv::http::SameSite::kLax});
    c.ClearCookie("old");
    c.Status(204);
  });
  e.GET("/abort", [](Context& c) { c.AbortWithStatus(403); });
  e.GET("/throw", [](Context&) -> void { throw std::runtime_error("handler failed on purpose"); });
  e.GET("/ws", [](Context& c) {
    (void)c.UpgradeWebSocket({}, [](qv::http::WebSocketStream ws) {
      // Read one message (the fuzz bytes after the handshake), then drop.
      auto s = std::make_shared<qv::http::WebSocketStream>(std::move(ws));
      auto buf = std::make_shared<boost::beast::flat_buffer>();
      s->read_message_max(4096);
      s->async_read(*buf, [s, buf](boost::beast::error_code, size_t) {});
    });
  });
  auto legacy = e.Group("/api", {qv::api::APIVersionMiddleware("v1")});
  legacy.GET("/items/:id", [](Context& c) { c.String(200, c.Param("id")); });
  auto v1 = e.Group("/api/v1", {qv::api::ForceAPIVersion("v1")});
  v1.GET("/items/:id", [](Context& c) { c.String(200, c.Param("id")); });
  v1.POST("/items", [](Context& c) {
    auto v = c.ShouldBindJSON();
    c.String(v ? 201 : 400, v ? "created" : v.error().message);
  });
  if (!e.RouteErrors().empty()) std::abort();
}

// Harness is built once per process: the engine, a worker pool of one
// thread, the server state and an I/O context run on the fuzzing thread.
struct Harness {
  qv::http::Engine engine;
  qv::http::ServerOptions options;
  std::unique_ptr<qv::http::WorkerPool> pool;
  std::shared_ptr<qv::http::ServerState> state;
  net::io_context ioc{1};

  Harness() {
    qv::logging::SetOutput([](std::string_view) {});
    // Never destroyed, so that the exit handler can still read it.
    static const auto* dir = new std::filesystem::path(
        std::filesystem::temp_directory_path() / ("qv-fuzz-http-" + std::to_string(::getpid())));
    std::filesystem::create_directories(*dir);
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(*dir, ec);
    });
    auto file = *dir / "page.html";
    std::ofstream(file) << "<!doctype html><p>0123456789abcdefghijklmnopqrstuvwxyz</p>\n";
    AddRoutes(engine, file);
    engine.SetMaxMultipartMemory(1024);  // small files spill to the temporary file
    options.header_timeout = std::chrono::milliseconds(2000);
    options.idle_timeout = std::chrono::milliseconds(2000);
    options.body_timeout = std::chrono::milliseconds(2000);
    options.write_timeout = std::chrono::milliseconds(2000);
    options.linger_timeout = std::chrono::milliseconds(200);
    options.header_limit = 8 * 1024;
    pool = std::make_unique<qv::http::WorkerPool>(1, 16);
    state = std::make_shared<qv::http::ServerState>(engine, options, *pool);
  }
};

Harness& Get() {
  static Harness* h = new Harness();
  return *h;
}

// ServeOverSocketpair hands `bytes` to a Connection as one client connection that
// sends them and then shuts down its sending side, and collects the answers.
void ServeOverSocketpair(Harness& h, std::string_view bytes) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
  boost::system::error_code ec;
  net::ip::tcp::socket server_side(h.ioc);
  server_side.assign(net::ip::tcp::v4(), fds[0], ec);
  net::local::stream_protocol::socket client(h.ioc);
  client.assign(net::local::stream_protocol(), fds[1], ec);
  if (ec) std::abort();

  std::make_shared<qv::http::Connection>(std::move(server_side), h.state)->Start();

  std::string input(bytes);
  std::string output;
  net::async_write(client, net::buffer(input), [&client](boost::system::error_code, size_t) {
    boost::system::error_code ignored;
    client.shutdown(net::socket_base::shutdown_send, ignored);
  });
  net::async_read(client, net::dynamic_buffer(output, 8 << 20),
                  [](boost::system::error_code, size_t) {});
  // The last reference to the connection may be held by the worker thread, which
  // posts the connection's next step back to the I/O context: keep the context
  // waiting for that post (not polling on a timer) until the connection is gone,
  // then let the client's read see the close.
  {
    h.ioc.restart();
    auto guard = net::make_work_guard(h.ioc);
    while (true) {
      h.ioc.run_one_for(std::chrono::milliseconds(5));
      std::lock_guard lock(h.state->mu);
      if (h.state->connections.empty()) break;
    }
  }
  h.ioc.run();

  if (!output.empty() && !output.starts_with("HTTP/1.1 ") && !output.starts_with("HTTP/1.0 ")) {
    std::fprintf(stderr, "answer does not start with a status line\n");
    std::abort();
  }
}

bool SplitsHeader(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// ServeDirect reads one request from `bytes` with Beast's parser, fills a
// Request as the connection does and runs it through Engine::Handle.
void ServeDirect(Harness& h, std::string_view bytes, uint8_t selector) {
  static constexpr const char* kPeers[] = {"127.0.0.1", "::1", "203.0.113.9", "192.0.2.1"};
  bhttp::request_parser<bhttp::string_body> parser;
  parser.header_limit(h.options.header_limit);
  parser.body_limit(1 << 20);
  parser.eager(true);
  boost::system::error_code ec;
  parser.put(net::buffer(bytes.data(), bytes.size()), ec);
  if (ec == bhttp::error::need_more) parser.put_eof(ec);
  if (ec || !parser.is_header_done()) return;

  const auto& m = parser.get();
  qv::http::Request r;
  r.method = std::string(m.method_string());
  r.target = std::string(m.target());
  r.version = m.version();
  for (const auto& f : m) r.headers.Add(std::string(f.name_string()), std::string(f.value()));
  r.remote_ip = kPeers[(selector >> 1) & 3];
  r.remote_port = 40000;
  r.body = m.body();

  qv::http::Response resp = h.engine.Handle(std::move(r));
  if (resp.status < 100 || resp.status > 599) std::abort();
  for (const auto& [k, v] : resp.headers.Entries()) {
    if (k.empty() || SplitsHeader(k) || SplitsHeader(v)) {
      std::fprintf(stderr, "header field that splits the answer: %s\n", k.c_str());
      std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 64 * 1024) return 0;
  Harness& h = Get();
  const uint8_t selector = data[0];
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (selector & 1) {
    ServeDirect(h, bytes, selector);
  } else {
    ServeOverSocketpair(h, bytes);
  }
  return 0;
}
