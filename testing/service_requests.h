// A request as the desktop client sends it, for the tests and benchmarks that
// call the handler without sockets.
#pragma once

#include <string>

#include "server/service/service.h"

namespace server::fixtures {

// method and path to a service on 127.0.0.1:8787 from 127.0.0.1, with body
// declared as JSON.
inline Request ClientRequest(std::string method, std::string path, std::string body = "") {
  Request r;
  r.method = std::move(method);
  r.path = std::move(path);
  r.remote = "127.0.0.1";
  r.body = std::move(body);
  r.host = "127.0.0.1:8787";
  r.content_type = "application/json";
  return r;
}

}  // namespace server::fixtures
