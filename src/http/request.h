// One request as the framework hands it to the engine, free of any socket.
// The server fills it from the wire (without the body, which is read on
// demand); tests build it by hand and pass the body in `body`.
#pragma once

#include <cstdint>
#include <string>

#include "http/headers.h"

namespace qv::http {

struct Request {
  std::string method = "GET";  // as sent, upper case by convention
  std::string target = "/";    // the request target as sent ("/a/b?x=1")
  unsigned version = 11;       // 10 or 11
  Headers headers;
  std::string remote_ip = "192.0.2.1";  // the connection's peer address, without port
  uint16_t remote_port = 0;
  // body is the whole body for Engine::Handle; the server leaves it empty and
  // streams the body from the connection instead.
  std::string body;
};

}  // namespace qv::http
