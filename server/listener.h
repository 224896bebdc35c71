// The HTTP/1.1 listener of the service: sockets, limits, timeouts and the
// access log around Handle.
#pragma once

#include "server/options.h"
#include "server/service.h"

namespace server {

// Serves HTTP/1.1 on options.host:options.port until SIGINT or SIGTERM, then
// finishes the requests under way and returns 0. Prints the listening
// address on standard output; one access-log line per request on standard
// error. Returns 1 with a message when the address cannot be bound.
int Serve(Service& s, const Options& options);

}  // namespace server
