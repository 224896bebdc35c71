// The HTTP/1.1 listener of the service: sockets, limits, timeouts and the
// access log around Handle.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <tuple>
#include <string_view>

#include "core/base/json.h"
#include "core/base/time.h"
#include "server/config/options.h"
#include "server/service/service.h"

namespace server {

// Largest request head (request line and header fields), and the longest
// request line within it.
inline constexpr size_t kMaxHead = 64 * 1024;
inline constexpr size_t kMaxRequestLine = 8 * 1024;

// How long a request's body may take to arrive (--body-time); a body still
// missing then gets 408 and the connection is closed.
inline constexpr std::chrono::seconds kBodyTime{10};

// A reply must keep moving: it may take kReplyTime (--reply-time) to reach
// the client at any rate; after that it must have reached the client at
// kReplyMinRate bytes a second at least, counted from kReplyGrace (or from a
// third of a shorter --reply-time), else the connection is reset. What the
// client has acknowledged counts, not what the kernel has queued.
inline constexpr std::chrono::seconds kReplyTime{30};
inline constexpr std::chrono::seconds kReplyGrace{10};
inline constexpr size_t kReplyMinRate = 1024;

// The request bytes (heads and bodies) all connections may hold at once
// (--max-buffered-mib); over it a new request gets 503 with Retry-After.
inline constexpr size_t kMaxBufferedMiB = 256;

// Access-log lines waiting for their writer; more are counted as dropped
// (kaalukoda_access_log_dropped_total) rather than waited for.
inline constexpr size_t kLogQueueLines = 4096;

// What the listener makes of a request head before it is parsed further.
struct HeadCheck {
  int status = 0;      // 0: acceptable; else 400, 411, 413, 414 or 431
  std::string detail;  // the Estonian reason when refused
};

// Checks a request head: the bytes from the request line up to and including
// the empty line that ends it (CRLF line ends), or, when `complete` is false,
// the bytes of a head received so far. Refuses a request line over
// kMaxRequestLine (414), a head over kMaxHead (431), a bare line feed, a
// folded or colon-less field line, a repeated Host, Content-Type or
// Authorization field, a malformed, repeated-and-different or listed
// Content-Length, Transfer-Encoding other than "chunked" or together
// with Content-Length (400), a Content-Length over kMaxBody (413), and a
// POST, PUT or PATCH without either length (411). A partial head is refused
// only for what the rest of it cannot mend.
HeadCheck CheckHead(std::string_view head, bool complete);

// The path (percent-decoded) and the "owner" query value (percent-decoded,
// "+" as space) of a request target, in origin form ("/v1/analyses?…") or
// absolute form ("http://host:port/v1/analyses?…", scheme in any case).
struct Target {
  std::string path, owner;
  std::string query;      // the raw query, without "?" and any "#…"
  bool absolute = false;  // absolute form: authority stands in for the Host header
  std::string authority;  // its host and port as given
};
Target ParseTarget(std::string_view target);

// How long the requests under way get to finish after SIGINT or SIGTERM.
inline constexpr std::chrono::seconds kDrainTime{10};

// One reply as the access log records it. Only these fields: never the
// Authorization header, a cookie, the query or a body.
struct AccessEntry {
  core::base::Time Time;     // when the reply was sent (UTC)
  std::string Remote;        // the client's address
  std::string Method;        // as received ("-" when none was read)
  std::string Route;         // the path's template (RouteOf)
  std::string Path;          // percent-decoded, without the query
  std::int64_t Status = 0;
  std::int64_t Bytes = 0;    // of the body
  double DurationMS = 0;     // from the request's first byte to the reply's end
  std::string Actor;         // whom the request acted as (the user with users; else X-Zq-Actor), when known
};

constexpr auto JsonFields(const AccessEntry*) {
  namespace json = core::base::json;
  return std::tuple{json::F("time", &AccessEntry::Time),         json::F("remote", &AccessEntry::Remote),
                    json::F("method", &AccessEntry::Method),     json::F("route", &AccessEntry::Route),
                    json::F("path", &AccessEntry::Path),         json::F("status", &AccessEntry::Status),
                    json::F("bytes", &AccessEntry::Bytes),       json::F("duration_ms", &AccessEntry::DurationMS),
                    json::OmitEmpty("actor", &AccessEntry::Actor)};
}

// The access-log line of e, with its line feed. Text: time to the second,
// remote, the actor ("-" for none), "METHOD path", status, bytes and milliseconds, every byte outside
// printable ASCII as %XX. JSON (--access-log json): e as one object written
// with the project's JSON writer, texts cut (path 200 bytes, actor 200,
// method 16, remote 64) and made valid UTF-8 without control characters.
std::string AccessLine(const AccessEntry& e, bool json);

// Serves HTTP/1.1 on options.host:options.port (or the Unix socket
// options.unix_path) until SIGINT or SIGTERM, then
// stops accepting, finishes the requests under way within kDrainTime and
// returns 0; when they have not finished by then, closes their connections
// and returns 1 (or ends the process with status 1 when a handler still runs
// two seconds later). With options.metrics_host, /metrics is served on that
// loopback address alone (HandleMetrics). Socket work runs on two threads;
// Handle runs on options.threads others. Prints the listening address on
// standard output; one access-log line per reply on standard error (from a
// thread of its own, kLogQueueLines at most waiting). Returns 1 with a
// message when an address cannot be bound, the socket file cannot be made
// (see Options::unix_path; no port file is written for it) or the port file
// cannot be written.
int Serve(Service& s, const Options& options);

}  // namespace server
