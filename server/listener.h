// The HTTP/1.1 listener of the service: sockets, limits, timeouts and the
// access log around Handle.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "server/options.h"
#include "server/service.h"

namespace server {

// Largest request head (request line and header fields), and the longest
// request line within it.
inline constexpr size_t kMaxHead = 64 * 1024;
inline constexpr size_t kMaxRequestLine = 8 * 1024;

// What the listener makes of a request head before it is parsed further.
struct HeadCheck {
  int status = 0;      // 0: acceptable; else 400, 411, 413, 414 or 431
  std::string detail;  // the Estonian reason when refused
};

// Checks a request head: the bytes from the request line up to and including
// the empty line that ends it (CRLF line ends), or, when `complete` is false,
// the bytes of a head received so far. Refuses a request line over
// kMaxRequestLine (414), a head over kMaxHead (431), a bare line feed, a
// folded or colon-less field line, a malformed, repeated-and-different or
// listed Content-Length, Transfer-Encoding other than "chunked" or together
// with Content-Length (400), a Content-Length over kMaxBody (413), and a
// POST, PUT or PATCH without either length (411). A partial head is refused
// only for what the rest of it cannot mend.
HeadCheck CheckHead(std::string_view head, bool complete);

// The path (percent-decoded) and the "owner" query value (percent-decoded,
// "+" as space) of a request target.
struct Target {
  std::string path, owner;
  std::string query;  // the raw query, without "?" and any "#…"
};
Target ParseTarget(std::string_view target);

// Serves HTTP/1.1 on options.host:options.port until SIGINT or SIGTERM, then
// finishes the requests under way and returns 0. Socket work runs on two
// threads; Handle runs on options.threads others. Prints the listening
// address on standard output; one access-log line per reply on standard
// error. Returns 1 with a message when the address cannot be bound or the
// port file cannot be written.
int Serve(Service& s, const Options& options);

}  // namespace server
