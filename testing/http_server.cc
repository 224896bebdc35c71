#include "testing/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace client::testing {

namespace {

// ASCII-only lowercasing; bytes outside A–Z, including UTF-8 bytes, compare unchanged.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

// Case-insensitive match used for header names and values, e.g. "Content-Length" equals
// "content-length"; different lengths fail at once.
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Reason phrase for the status line; an unlisted code gets the generic word, so 299 goes out as
// "HTTP/1.1 299 Status".
const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 418: return "I'm a teapot";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

// Waits until fd is ready for events (or the peer hung up), the server
// stops, or timeout_ms passes (-1: no timeout). fd -1 waits for the server only.
enum class Wait { kReady, kStopped, kTimeout };

// The wake pipe sits in slot 0, so when a stop and readiness arrive in the same poll, the stop
// wins. A hang-up or error on fd also sets revents and counts as ready, leaving the following recv
// or sendmsg to report it.
Wait waitFor(int fd, short events, int wake_fd, int timeout_ms) {
  pollfd fds[2] = {{wake_fd, POLLIN, 0}, {fd, events, 0}};
  for (;;) {
    // With fd < 0 only the wake pipe is polled, which turns this into a sleep that Stop can
    // interrupt.
    int n = ::poll(fds, fd < 0 ? 1 : 2, timeout_ms);
    // An interrupted poll restarts with the full timeout again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Wait::kTimeout;
    // Nothing ever reads the wake pipe, so once Stop writes to it every later call also returns
    // kStopped.
    if (fds[0].revents != 0) return Wait::kStopped;
    return Wait::kReady;
  }
}

// Sends all of the pieces; false when the peer is gone or the server stops.
bool sendAll(int fd, int wake_fd, std::string_view a, std::string_view b) {
  // Loops over partial sends until both pieces are gone, so the head and the body leave in one
  // sendmsg without being concatenated.
  while (!a.empty() || !b.empty()) {
    iovec iov[2] = {{const_cast<char*>(a.data()), a.size()}, {const_cast<char*>(b.data()), b.size()}};
    msghdr msg{};
    msg.msg_iov = a.empty() ? &iov[1] : iov;
    msg.msg_iovlen = a.empty() ? 1 : 2;
    // MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE; MSG_DONTWAIT makes a full
    // socket buffer return EAGAIN, so the wait happens in waitFor where Stop can end it.
    ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
      if (waitFor(fd, POLLOUT, wake_fd, -1) != Wait::kReady) return false;
      continue;
    }
    size_t sent = static_cast<size_t>(n);
    // Bytes are taken from a first. With a 100 bytes, b 1000 and 150 sent, a empties and the first
    // 50 bytes of b are dropped.
    size_t from_a = std::min(sent, a.size());
    a.remove_prefix(from_a);
    b.remove_prefix(std::min(sent - from_a, b.size()));
  }
  return true;
}

// Stays until the peer closes the connection or the server stops; whatever
// the peer sends meanwhile is dropped.
void holdUntilGone(int fd, int wake_fd) {
  char buf[4096];
  for (;;) {
    if (waitFor(fd, POLLIN, wake_fd, -1) != Wait::kReady) return;
    // Draining the data is required, since unread data would keep POLLIN set and make the loop
    // spin.
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    // Zero means the peer closed its side in order.
    if (n == 0) return;
    if (n < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return;
  }
}

}  // namespace

// First match wins. nullopt tells an absent header apart from one sent with an empty value.
std::optional<std::string> Request::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (equalFold(k, name)) return v;
  }
  return std::nullopt;
}

// Counts repeats, e.g. two "Cookie" lines give 2.
int Request::Count(std::string_view name) const {
  int n = 0;
  for (const auto& h : headers) n += equalFold(h.first, name) ? 1 : 0;
  return n;
}

// serve adds Content-Length when the reply is sent, so only the type is set here.
Reply JSONReply(int status, std::string body) {
  Reply r;
  r.status = status;
  r.headers.emplace_back("Content-Type", "application/json");
  r.body = std::move(body);
  return r;
}

// Has no body, so serve sends "Content-Length: 0".
Reply Redirect(int status, std::string location) {
  Reply r;
  r.status = status;
  r.headers.emplace_back("Location", std::move(location));
  return r;
}

Server::Server(Handler handler) : handler_(std::move(handler)) {
  // The pipe is created before the acceptor thread exists, because every wait polls it.
  if (::pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose; getsockname reads the chosen port back into addr.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 64) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error(std::string("bind: ") + std::strerror(errno));
  }
  port_ = ntohs(addr.sin_port);
  // Started last, once listen_fd_ and port_ are set.
  acceptor_ = std::thread([this] { acceptLoop(); });
}

Server::~Server() { Stop(); }

std::string Server::URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::string Server::LocalhostURL() const { return "http://localhost:" + std::to_string(port_); }

// Returns a copy made under the lock, so callers can inspect it while workers keep appending.
std::vector<Request> Server::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void Server::Stop() {
  // exchange lets only the first call do the work, so the destructor after an explicit Stop does
  // nothing.
  if (stopping_.exchange(true)) return;
  char c = 1;
  // Retried on EINTR, because without this byte no wait would ever end.
  while (::write(wake_[1], &c, 1) < 0 && errno == EINTR) {
  }
  // The acceptor goes first, so workers_ can no longer grow once it is swapped out.
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mu_);
    // Workers are joined after the lock is released, because a worker recording a request takes
    // mu_ and would deadlock against a join made while holding it.
    workers.swap(workers_);
  }
  for (std::thread& t : workers) t.join();
  ::close(listen_fd_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

void Server::acceptLoop() {
  for (;;) {
    if (waitFor(listen_fd_, POLLIN, wake_[0], -1) != Wait::kReady) return;
    // A failed accept is skipped and waiting resumes.
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    connections_.fetch_add(1);
    // The lock also guards workers_ against the swap in Stop.
    std::lock_guard lock(mu_);
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

namespace {

// The request line and headers of head (without its blank line) into req;
// the body's Content-Length, and keep_alive cleared by "Connection: close".
size_t parseHead(std::string_view head, Request& req, bool& keep_alive) {
  // Stays 0 when no Content-Length header is present, so such requests have an empty body.
  size_t length = 0;
  size_t line_end = head.find("\r\n");
  std::string_view first = head.substr(0, line_end);
  // s1 is the first space and s2 the last, so "GET /a b HTTP/1.1" gives target "/a b". Without a
  // second space, target and version stay empty.
  size_t s1 = first.find(' '), s2 = first.rfind(' ');
  req.method = std::string(first.substr(0, s1));
  if (s1 != std::string_view::npos && s2 > s1) {
    req.target = std::string(first.substr(s1 + 1, s2 - s1 - 1));
    req.version = std::string(first.substr(s2 + 1));
  }
  // The last header line has no CRLF, because head excludes the blank line; npos then ends the
  // loop after that line.
  while (line_end != std::string_view::npos) {
    size_t start = line_end + 2;
    line_end = head.find("\r\n", start);
    std::string_view line = head.substr(start, line_end == std::string_view::npos ? head.npos : line_end - start);
    size_t colon = line.find(':');
    // Lines without a colon are not recorded.
    if (colon == std::string_view::npos) continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    req.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    // A later Content-Length overrides an earlier one.
    if (equalFold(line.substr(0, colon), "content-length")) length = std::stoul(std::string(value));
    // keep_alive is only ever cleared here, never set.
    if (equalFold(line.substr(0, colon), "connection") && equalFold(value, "close")) keep_alive = false;
  }
  return length;
}

}  // namespace

void Server::serve(int fd) {
  // Holds bytes across requests, so pipelined data read past one request carries over to the next.
  std::string in;
  char buf[65536];
  // Reads until `in` holds at least `want` bytes; false when the peer or the server is gone.
  auto fill = [&](size_t want) {
    while (in.size() < want) {
      if (waitFor(fd, POLLIN, wake_[0], -1) != Wait::kReady) return false;
      ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n == 0) return false;
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
        return false;
      }
      in.append(buf, static_cast<size_t>(n));
    }
    return true;
  };

  for (;;) {
    size_t end;
    while ((end = in.find("\r\n\r\n")) == std::string::npos) {
      // Asks for one more byte than held, then searches the whole buffer for the blank line again.
      if (!fill(in.size() + 1)) return (void)::close(fd);
    }
    Request req;
    bool keep_alive = true;
    const size_t length = parseHead(std::string_view(in.data(), end), req, keep_alive);
    // end excludes the blank line: with the head ending at 40 and a 5-byte body, total is 40 + 4 +
    // 5 = 49.
    size_t total = end + 4 + length;
    if (!fill(total)) return (void)::close(fd);
    req.body = in.substr(end + 4, length);
    req.raw = in.substr(0, total);
    in.erase(0, total);
    {
      std::lock_guard lock(mu_);
      // Recorded before the handler runs, so even held or dropped requests appear in Requests().
      requests_.push_back(req);
    }

    // Called without mu_ and possibly from several worker threads at once.
    Reply reply = handler_(req);
    // A stop during the delay closes the connection; a normal timeout goes on to answer.
    if (reply.delay.count() > 0 && waitFor(-1, 0, wake_[0], static_cast<int>(reply.delay.count())) == Wait::kStopped) {
      return (void)::close(fd);
    }
    if (reply.drop) return (void)::close(fd);
    if (reply.hold) {
      holdUntilGone(fd, wake_[0]);
      return (void)::close(fd);
    }
    bool ok;
    bool cut = false;
    if (!reply.raw.empty()) {
      ok = sendAll(fd, wake_[0], reply.raw, {});
    } else {
      // shared_body takes precedence over body when set.
      std::string_view body = reply.shared_body ? std::string_view(*reply.shared_body) : std::string_view(reply.body);
      std::string head_out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) + "\r\n";
      bool has_length = false;
      for (const auto& [k, v] : reply.headers) {
        head_out += k + ": " + v + "\r\n";
        // A handler-given Transfer-Encoding also suppresses the added Content-Length.
        has_length = has_length || equalFold(k, "content-length") || equalFold(k, "transfer-encoding");
      }
      // Uses the full body size before any cut. With a 100-byte body and cut_at 10, the head
      // promises 100 but only 10 bytes follow.
      if (!has_length) head_out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
      if (reply.close) head_out += "Connection: close\r\n";
      head_out += "\r\n";
      // The default cut_at of npos is never below the size, so nothing is cut.
      if (reply.cut_at < body.size()) {
        body = body.substr(0, reply.cut_at);
        cut = true;
      }
      ok = sendAll(fd, wake_[0], head_out, body);
    }
    if (ok && reply.stall) {
      holdUntilGone(fd, wake_[0]);
      return (void)::close(fd);
    }
    // Raw replies, cuts, failed sends, reply.close and the client's "Connection: close" all end
    // the connection; otherwise the loop reads the next request.
    if (!ok || cut || reply.close || !keep_alive || !reply.raw.empty()) {
      ::shutdown(fd, SHUT_WR);
      return (void)::close(fd);
    }
  }
}

int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // Stays 0 when the socket or the bind fails.
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

}  // namespace client::testing
