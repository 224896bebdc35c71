#include "server/listener.h"

#include <sys/stat.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/base/text.h"
#include "server/operations.h"

namespace server {

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr auto kHeadTime = std::chrono::seconds(10);  // from the first byte of a request to the end of its head
constexpr auto kBodyTime = std::chrono::seconds(10);  // for the whole body
constexpr auto kWriteTime = std::chrono::seconds(10);
constexpr auto kIdleTime = std::chrono::seconds(5);    // between the requests of a kept connection
constexpr auto kLingerTime = std::chrono::seconds(2);  // reading what a refused client still sends
constexpr auto kCutTime = std::chrono::seconds(2);     // after the drain's bound, for the connections to close
constexpr size_t kLingerBytes = 1 << 20;
constexpr int kIoThreads = 2;

constexpr std::string_view kBadRequest = "Päringut ei saa lugeda: see ei ole korrektne HTTP/1.1 päring.";
constexpr std::string_view kTooLarge = "Päringu sisu on liiga suur: lubatud on kuni 64 KiB.";

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return (x >= 'A' && x <= 'Z' ? x + 32 : x) == (y >= 'A' && y <= 'Z' ? y + 32 : y);
         });
}

std::string_view trimSpace(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

HeadCheck refusal(int status, std::string_view detail) { return HeadCheck{status, std::string(detail)}; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string decode(std::string_view s, bool plusIsSpace) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2])));
      i += 2;
    } else if (plusIsSpace && s[i] == '+') {
      out.push_back(' ');
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// ---------------------------------------------------------------------------
// The access log

std::mutex log_mu;

// text as it may appear in the log: printable ASCII kept, everything else
// %XX, at most `cap` bytes and then "…".
std::string logField(std::string_view text, size_t cap) {
  if (text.empty()) return "-";
  std::string out;
  for (unsigned char c : text) {
    if (out.size() + 3 > cap) {
      out += "…";
      break;
    }
    if (c > 0x20 && c < 0x7f && c != '%' && c != '"' && c != '\\') {
      out.push_back(static_cast<char>(c));
    } else {
      static const char* hex = "0123456789ABCDEF";
      out += {'%', hex[c >> 4], hex[c & 15]};
    }
  }
  return out;
}

// text cut to at most `cap` bytes, as valid UTF-8 without control characters.
std::string cleanField(std::string_view text, size_t cap) {
  std::string out = core::base::text::Sanitize(text.substr(0, cap));
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  return out;
}

core::base::Time wallNow() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return core::base::FromUnix(ms / 1000, static_cast<std::int32_t>(ms % 1000) * 1000000);
}

// ---------------------------------------------------------------------------
// Connections

struct Conn;

struct Listener {
  Service& s;
  const Options& options;
  bool json_log = false;
  std::atomic<bool> stopping{false};
  std::mutex mu;  // guards open, per_address and conns
  int open = 0;
  int max_open = 1024;
  std::unordered_map<std::string, int> per_address;
  std::unordered_map<Conn*, std::weak_ptr<Conn>> conns;
  // Declared after the counts, which connections still queued in the
  // context update when it is destroyed.
  net::io_context ioc{kIoThreads};
  net::thread_pool workers;
  tcp::acceptor acceptor{ioc};
  tcp::acceptor metrics_acceptor{ioc};        // open with --metrics-listen
  std::vector<std::string> metrics_hosts;     // the Host values that name it

  Listener(Service& service, const Options& o)
      : s(service), options(o), json_log(o.access_log_json), workers(static_cast<size_t>(std::max(1, o.threads))) {}
};

// One reply in the access log (never a header but X-Zq-Actor, a query or a
// body), and in the metrics.
void accessLog(Listener& l, std::string_view remote, std::string_view method, std::string_view path, int status,
               size_t bytes, std::optional<Clock::time_point> start, std::string_view actor) {
  const double seconds = start ? std::chrono::duration<double>(Clock::now() - *start).count() : 0.0;
  const size_t route = RouteIndex(path);
  l.s.metrics->Record(route, method, status, seconds);
  AccessEntry e;
  e.Time = wallNow();
  e.Remote = remote;
  e.Method = method;
  e.Route = kRoutes[route];
  e.Path = path;
  e.Status = status;
  e.Bytes = static_cast<std::int64_t>(bytes);
  e.DurationMS = seconds * 1000;
  e.Actor = actor;
  std::string line = AccessLine(e, l.json_log);
  std::lock_guard lock(log_mu);
  std::fwrite(line.data(), 1, line.size(), stderr);
}

enum class Phase { kHead, kIdle, kBody, kBusy, kWrite, kLinger };

struct Conn {
  Listener& l;
  beast::tcp_stream stream;
  std::string remote;
  beast::flat_buffer buffer;
  Phase phase = Phase::kHead;
  int served = 0;
  bool line_ok = false;  // the request line of the head being read has been checked
  size_t scanned = 0;    // bytes of the buffer searched for the end of the head
  std::optional<http::request_parser<http::string_body>> parser;
  // The request under way.
  std::optional<Clock::time_point> start;
  std::string method, path;  // as received, for the log
  std::string actor;         // whom the request acted as (Reply::actor), for the log
  std::string client;        // the client's address behind a trusted proxy, for the log
  bool counted = false;      // among the requests under way
  bool metrics_port = false; // came to the metrics listener
  bool head = false, keep = true;
  unsigned version = 11;
  http::response<http::string_body> res;
  size_t res_bytes = 0;
  size_t drained = 0;

  Conn(Listener& listener, tcp::socket socket, std::string address)
      : l(listener), stream(std::move(socket)), remote(std::move(address)) {}
  ~Conn() {
    std::lock_guard lock(l.mu);
    --l.open;
    if (auto it = l.per_address.find(remote); it != l.per_address.end() && --it->second <= 0) l.per_address.erase(it);
    l.conns.erase(this);
  }
};
using ConnPtr = std::shared_ptr<Conn>;

std::string_view buffered(const Conn& c) {
  auto b = c.buffer.data();
  return {static_cast<const char*>(b.data()), b.size()};
}

void readHead(const ConnPtr& c);
void waitRequest(const ConnPtr& c);

void drop(const ConnPtr& c) {
  beast::error_code ec;
  c->stream.socket().close(ec);
}

// After a refusal: stops sending, reads (and drops) what the client still
// sends for a moment so that the reply is not lost to a reset, then closes.
void lingerClose(const ConnPtr& c) {
  c->phase = Phase::kLinger;
  beast::error_code ec;
  c->stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  if (ec) return drop(c);
  c->stream.expires_after(kLingerTime);
  c->buffer.clear();
  c->stream.async_read_some(c->buffer.prepare(16 * 1024), [c](beast::error_code ec, size_t n) {
    c->drained += n;
    if (ec || c->drained > kLingerBytes) return drop(c);
    lingerClose(c);
  });
}

// Writes out as the reply to the request under way; closes the connection
// afterwards when `close`, when the client asked for it or when stopping.
void reply(const ConnPtr& c, Reply out, bool close) {
  c->phase = Phase::kWrite;
  auto& res = c->res;
  res = {};
  res.version(c->version);
  res.result(static_cast<unsigned>(out.status));
  if (!out.content_type.empty()) res.set(http::field::content_type, out.content_type);
  for (const auto& [k, v] : out.headers) res.insert(k, v);
  res.body() = std::move(out.body);
  res.prepare_payload();
  c->res_bytes = res.body().size();
  if (c->head) res.body().clear();  // the length stays that of the GET reply
  const bool keep = !close && c->keep && !c->l.stopping.load();
  res.keep_alive(keep);
  c->stream.expires_after(kWriteTime);
  http::async_write(c->stream, res, [c, keep, close](beast::error_code ec, size_t) {
    accessLog(c->l, c->client.empty() ? c->remote : c->client, c->method, c->path, c->res.result_int(), c->head ? 0 : c->res_bytes, c->start,
              c->actor);
    if (c->counted) {
      c->counted = false;
      c->l.s.metrics->Ended();
    }
    c->res = {};
    if (ec) return drop(c);
    if (close) return lingerClose(c);
    if (!keep) {
      beast::error_code ignored;
      c->stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
      return drop(c);
    }
    ++c->served;
    waitRequest(c);
  });
}

// Answers a request that cannot be read with a problem and closes.
void refuse(const ConnPtr& c, int status, std::string_view detail) {
  if (c->method.empty()) {  // the method and the target as far as they came
    std::string_view line = buffered(*c).substr(0, kMaxRequestLine);
    line = line.substr(0, line.find_first_of("\r\n"));
    auto sp = line.find(' ');
    c->method = std::string(line.substr(0, sp));
    if (sp != std::string_view::npos) {
      auto rest = line.substr(sp + 1);
      c->path = std::string(rest.substr(0, std::min(rest.find(' '), rest.find('?'))));
    }
  }
  c->head = false;
  Reply out = ProblemReply(status, detail);
  out.headers.emplace_back("Connection", "close");
  reply(c, std::move(out), true);
}

// Runs the request on a worker and posts the reply back to the connection.
void dispatch(const ConnPtr& c) {
  c->phase = Phase::kBusy;
  auto& req = c->parser->get();
  Target target = ParseTarget(req.target());
  Request r;
  r.method = c->head ? "GET" : std::string(req.method_string());
  r.path = std::move(target.path);
  r.owner = std::move(target.owner);
  r.query = std::move(target.query);
  r.actor = std::string(req["X-Zq-Actor"]);
  c->actor.clear();  // the reply says whom the request acted as
  r.authorization = std::string(req[http::field::authorization]);
  std::string forwarded;
  if (!c->l.s.trusted_proxies.empty()) {
    auto [first, last] = req.equal_range("X-Forwarded-For");
    for (auto it = first; it != last; ++it) forwarded += (forwarded.empty() ? "" : ",") + std::string(it->value());
  }
  r.remote = ClientAddress(c->remote, forwarded, c->l.s.trusted_proxies);
  c->client = r.remote;
  r.content_type = std::string(req[http::field::content_type]);
  r.origin = std::string(req[http::field::origin]);
  r.host = std::string(req[http::field::host]);
  r.if_match = std::string(req[http::field::if_match]);
  r.cookie = std::string(req[http::field::cookie]);
  r.body = std::move(req.body());
  c->keep = req.keep_alive();
  c->parser.reset();
  c->counted = true;
  c->l.s.metrics->Began();
  net::post(c->l.workers, [c, r = std::move(r), work = net::make_work_guard(c->l.ioc)]() mutable {
    Reply out;
    try {
      out = c->metrics_port ? HandleMetrics(c->l.s, r, c->l.metrics_hosts) : Handle(c->l.s, r);
    } catch (...) {
      out = ProblemReply(500, "Päringu töötlemine ebaõnnestus.");
    }
    net::post(c->stream.get_executor(), [c, out = std::move(out)]() mutable {
      c->actor = std::move(out.actor);
      reply(c, std::move(out), false);
    });
  });
}

void readBody(const ConnPtr& c) {
  http::async_read(c->stream, c->buffer, *c->parser, [c](beast::error_code ec, size_t) {
    if (ec == http::error::body_limit) return refuse(c, 413, kTooLarge);
    if (ec == beast::error::timeout || ec == http::error::end_of_stream || ec == net::error::eof ||
        ec == net::error::operation_aborted || ec == net::error::connection_reset) {
      return drop(c);
    }
    if (ec) return refuse(c, 400, kBadRequest);
    dispatch(c);
  });
}

// The head is the first n bytes of the buffer.
void onHead(const ConnPtr& c, size_t n) {
  std::string_view head = buffered(*c).substr(0, n);
  HeadCheck check = CheckHead(head, true);
  if (check.status != 0) return refuse(c, check.status, check.detail);
  c->parser.emplace();
  c->parser->header_limit(static_cast<std::uint32_t>(kMaxHead + 1));
  c->parser->body_limit(kMaxBody);
  c->parser->eager(true);
  beast::error_code ec;
  size_t used = c->parser->put(net::buffer(head.data(), head.size()), ec);
  if (ec || !c->parser->is_header_done()) return refuse(c, 400, kBadRequest);
  c->buffer.consume(used);
  c->scanned = 0;
  c->line_ok = false;
  auto& req = c->parser->get();
  c->method = std::string(req.method_string());
  c->path = ParseTarget(req.target()).path;
  c->head = req.method() == http::verb::head;
  c->version = req.version() == 10 ? 10 : 11;
  if (c->parser->is_done()) return dispatch(c);
  c->phase = Phase::kBody;
  c->stream.expires_after(kBodyTime);
  if (iequals(trimSpace(req[http::field::expect]), "100-continue")) {
    static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    return net::async_write(c->stream, net::buffer(kContinue), [c](beast::error_code ec, size_t) {
      if (ec) return drop(c);
      readBody(c);
    });
  }
  readBody(c);
}

// Reads until the head is complete, within kHeadTime of its start.
void readHead(const ConnPtr& c) {
  std::string_view data = buffered(*c);
  size_t from = c->scanned >= 3 ? c->scanned - 3 : 0;
  if (auto end = data.find("\r\n\r\n", from); end != std::string_view::npos) return onHead(c, end + 4);
  for (size_t i = std::max<size_t>(from, 1); i < data.size(); ++i) {
    if (data[i] == '\n' && data[i - 1] != '\r') {
      return refuse(c, 400, "Päringut ei saa lugeda: read peavad lõppema märkidega CR LF.");
    }
  }
  c->scanned = data.size();
  if (!c->line_ok || data.size() > kMaxHead) {
    HeadCheck check = CheckHead(data, false);
    if (check.status != 0) return refuse(c, check.status, check.detail);
    c->line_ok = data.find('\n') != std::string_view::npos;
  }
  const size_t room = kMaxHead + 1 - data.size();
  c->stream.async_read_some(c->buffer.prepare(std::min<size_t>(room, 16 * 1024)),
                            [c](beast::error_code ec, size_t n) {
                              if (ec) return drop(c);  // closed, timed out or stopped: nothing to answer
                              c->buffer.commit(n);
                              readHead(c);
                            });
}

void startHead(const ConnPtr& c) {
  c->phase = Phase::kHead;
  c->start = Clock::now();
  c->method.clear();
  c->path.clear();
  c->actor.clear();
  c->head = false;
  c->stream.expires_after(kHeadTime);
  readHead(c);
}

// Waits for the next request of a kept connection; the head's time starts
// with its first byte.
void waitRequest(const ConnPtr& c) {
  if (c->l.stopping.load()) return drop(c);
  if (c->served == 0 || c->buffer.size() > 0) return startHead(c);
  c->phase = Phase::kIdle;
  c->stream.expires_after(kIdleTime);
  c->stream.async_read_some(c->buffer.prepare(16 * 1024), [c](beast::error_code ec, size_t n) {
    if (ec) return drop(c);
    c->buffer.commit(n);
    startHead(c);
  });
}

// A connection over a bound gets a short 503 without being read, and is closed.
void turnAway(Listener& l, tcp::socket& socket, const std::string& remote, bool perAddress) {
  Reply out = ProblemReply(503, perAddress ? "Sellelt aadressilt on liiga palju avatud ühendusi, proovi hiljem uuesti."
                                           : "Teenusel on liiga palju avatud ühendusi, proovi hiljem uuesti.");
  std::string text = "HTTP/1.1 503 Service Unavailable\r\nContent-Type: " + out.content_type +
                     "\r\nContent-Length: " + std::to_string(out.body.size()) +
                     "\r\nRetry-After: 1\r\nConnection: close\r\n\r\n" + out.body;
  // One attempt without waiting; a client that cannot take it loses the reply.
  // What the client has sent already is read away first, so that the close
  // is not a reset that could cost it the reply.
  const int fd = socket.native_handle();
  (void)::send(fd, text.data(), text.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  char sink[4096];
  for (int i = 0; i < 16 && ::recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0; ++i) {
  }
  beast::error_code ec;
  socket.shutdown(tcp::socket::shutdown_send, ec);
  socket.close(ec);
  accessLog(l, remote, "-", "-", 503, out.body.size(), std::nullopt, "");
}

// Takes the connections of acceptor a (the main one, or the metrics
// listener's when metricsPort).
void accept(Listener& l, tcp::acceptor& a, bool metricsPort) {
  a.async_accept(net::make_strand(l.ioc), [&l, &a, metricsPort](beast::error_code ec, tcp::socket socket) {
    if (ec == net::error::operation_aborted || l.stopping.load()) return;
    if (ec) {  // out of descriptors or similar: try again a little later
      auto timer = std::make_shared<net::steady_timer>(l.ioc, std::chrono::milliseconds(50));
      timer->async_wait([&l, &a, metricsPort, timer](beast::error_code) { accept(l, a, metricsPort); });
      return;
    }
    beast::error_code aec;
    auto endpoint = socket.remote_endpoint(aec);
    if (aec) return accept(l, a, metricsPort);
    std::string remote = endpoint.address().to_string();
    ConnPtr c;
    bool perAddress = false;
    {
      std::lock_guard lock(l.mu);
      int& mine = l.per_address[remote];
      if (l.open < l.max_open && mine < l.options.max_per_address) {
        ++mine;
        ++l.open;
        socket.set_option(tcp::no_delay(true), aec);
        c = std::make_shared<Conn>(l, std::move(socket), remote);
        c->metrics_port = metricsPort;
        l.conns.emplace(c.get(), c);
      } else {
        perAddress = l.open < l.max_open;
        if (mine == 0) l.per_address.erase(remote);
      }
    }
    if (c) {
      net::dispatch(c->stream.get_executor(), [c] { waitRequest(c); });
    } else {
      turnAway(l, socket, remote, perAddress);
    }
    accept(l, a, metricsPort);
  });
}

// Stops taking connections, closes those that wait for a request and lets
// the others finish theirs.
void stop(Listener& l) {
  l.stopping.store(true);
  beast::error_code ec;
  l.acceptor.close(ec);
  l.metrics_acceptor.close(ec);
  std::vector<ConnPtr> all;
  {
    std::lock_guard lock(l.mu);
    for (auto& [p, w] : l.conns) {
      if (auto c = w.lock()) all.push_back(std::move(c));
    }
  }
  for (auto& c : all) {
    net::post(c->stream.get_executor(), [c] {
      if (c->phase == Phase::kHead || c->phase == Phase::kIdle) drop(c);
    });
  }
}

// Closes every connection still open, whatever it is doing.
void cut(Listener& l) {
  std::vector<ConnPtr> all;
  {
    std::lock_guard lock(l.mu);
    for (auto& [p, w] : l.conns) {
      if (auto c = w.lock()) all.push_back(std::move(c));
    }
  }
  for (auto& c : all) net::post(c->stream.get_executor(), [c] { drop(c); });
}

// Writes port and a line feed to path through a new file in the same folder,
// created without following links, then renamed over path.
bool writePortFile(const std::string& path, int port) {
  std::string tmp = path + ".XXXXXX";
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) {
    std::fprintf(stderr, "kaalukoda-server: pordifaili %s ei saa luua: %s\n", path.c_str(), std::strerror(errno));
    return false;
  }
  std::string text = std::to_string(port) + "\n";
  bool ok = ::fchmod(fd, 0644) == 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  int err = errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (ok && ::rename(tmp.c_str(), path.c_str()) != 0) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    ::unlink(tmp.c_str());
    std::fprintf(stderr, "kaalukoda-server: pordifaili %s ei saa kirjutada: %s\n", path.c_str(), std::strerror(err));
  }
  return ok;
}

// The connections that the process's descriptors allow, after raising its
// soft limit as far as allowed.
int connectionBound() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return 1000;
  if (rl.rlim_cur != RLIM_INFINITY && (rl.rlim_max == RLIM_INFINITY || rl.rlim_cur < rl.rlim_max)) {
    rlimit raised = rl;
    raised.rlim_cur = rl.rlim_max == RLIM_INFINITY ? 65536 : std::min<rlim_t>(rl.rlim_max, 65536);
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) rl = raised;
  }
  rlim_t n = rl.rlim_cur == RLIM_INFINITY ? 65536 : rl.rlim_cur;
  return static_cast<int>(std::clamp<rlim_t>(n > 128 ? n - 64 : n / 2, 8, 16384));
}

}  // namespace

std::string AccessLine(const AccessEntry& e, bool json) {
  if (json) {
    AccessEntry clean = e;
    clean.Remote = cleanField(e.Remote, 64);
    clean.Method = cleanField(e.Method, 16);
    clean.Route = cleanField(e.Route, 64);
    clean.Path = cleanField(e.Path, 200);
    clean.Actor = cleanField(e.Actor, 200);
    if (!std::isfinite(clean.DurationMS) || clean.DurationMS < 0) clean.DurationMS = 0;
    clean.DurationMS = std::round(clean.DurationMS * 1000) / 1000;
    auto line = core::base::json::Write(clean);
    if (line.ok()) return *line + "\n";
    clean.Time = {};  // a clock beyond the year 9999
    line = core::base::json::Write(clean);
    return (line.ok() ? *line : std::string("{}")) + "\n";
  }
  char when[32] = "-";
  std::time_t t = static_cast<std::time_t>(e.Time.unix_seconds);
  std::tm tm{};
  if (gmtime_r(&t, &tm) != nullptr) std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%SZ", &tm);
  char tail[96];
  std::snprintf(tail, sizeof tail, "\" %d %lld %.3fms\n", static_cast<int>(e.Status),
                static_cast<long long>(e.Bytes), e.DurationMS);
  std::string line = when;
  line += ' ';
  line += logField(e.Remote, 64);
  line += ' ';
  line += logField(e.Actor, 200);  // the user the request acted as, "-" for none
  line += " \"";
  line += logField(e.Method, 16);
  line += ' ';
  line += logField(e.Path, 200);
  line += tail;
  return line;
}

HeadCheck CheckHead(std::string_view head, bool complete) {
  const size_t eol = head.find('\n');
  const size_t lineEnd = eol == std::string_view::npos ? head.size() : eol + 1;
  if (lineEnd > kMaxRequestLine) return refusal(414, "Päringu aadress on liiga pikk: päringurida võib olla kuni 8 KiB.");
  if (eol != std::string_view::npos && (eol == 0 || head[eol - 1] != '\r')) {
    return refusal(400, "Päringut ei saa lugeda: read peavad lõppema märkidega CR LF.");
  }
  if (head.size() > kMaxHead) return refusal(431, "Päringu päised on liiga suured: lubatud on kuni 64 KiB.");
  if (!complete) return {};
  if (eol == std::string_view::npos) return refusal(400, kBadRequest);

  std::string_view method = head.substr(0, head.find(' '));
  std::optional<std::string_view> length;
  bool chunked = false;
  size_t at = eol + 1;
  for (;;) {
    size_t e = head.find('\n', at);
    if (e == std::string_view::npos || e == at || head[e - 1] != '\r') {
      return refusal(400, "Päringut ei saa lugeda: read peavad lõppema märkidega CR LF.");
    }
    std::string_view line = head.substr(at, e - 1 - at);
    at = e + 1;
    if (line.empty()) break;
    if (line.front() == ' ' || line.front() == '\t') {
      return refusal(400, "Päringut ei saa lugeda: päise jätkuread ei ole lubatud.");
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return refusal(400, "Päringut ei saa lugeda: päiserida on ilma koolonita.");
    std::string_view name = line.substr(0, colon), value = trimSpace(line.substr(colon + 1));
    if (name.empty() || name.find_first_of(" \t\r") != std::string_view::npos) {
      return refusal(400, "Päringut ei saa lugeda: päise nimi on vigane.");
    }
    if (iequals(name, "Content-Length")) {
      if (value.empty() || value.find_first_not_of("0123456789") != std::string_view::npos) {
        return refusal(400, "Päringu sisu pikkus (Content-Length) ei ole kümnendarv.");
      }
      value.remove_prefix(std::min(value.find_first_not_of('0'), value.size() - 1));
      if (length && *length != value) {
        return refusal(400, "Päringul on mitu erinevat sisu pikkust (Content-Length).");
      }
      length = value;
    } else if (iequals(name, "Transfer-Encoding")) {
      if (chunked || !iequals(value, "chunked")) {
        return refusal(400, "Päringu edastusviis (Transfer-Encoding) saab olla ainult „chunked“.");
      }
      chunked = true;
    }
  }
  if (at != head.size()) return refusal(400, kBadRequest);
  if (length && chunked) {
    return refusal(400, "Päringul ei tohi olla korraga Content-Length ja Transfer-Encoding.");
  }
  if (length && (length->size() > 19 || std::stoull(std::string(*length)) > kMaxBody)) {
    return refusal(413, kTooLarge);
  }
  if (!length && !chunked && (method == "POST" || method == "PUT" || method == "PATCH")) {
    return refusal(411, "Päringu sisu pikkus puudub: saada päis Content-Length.");
  }
  return {};
}

Target ParseTarget(std::string_view target) {
  Target t;
  size_t q = target.find('?');
  t.path = decode(target.substr(0, q), false);
  if (q == std::string_view::npos) return t;
  std::string_view query = target.substr(q + 1);
  query = query.substr(0, query.find('#'));
  t.query = std::string(query);
  while (!query.empty()) {
    std::string_view pair = query.substr(0, query.find('&'));
    query.remove_prefix(std::min(pair.size() + 1, query.size()));
    size_t eq = pair.find('=');
    if (decode(pair.substr(0, eq), true) == "owner") {
      t.owner = eq == std::string_view::npos ? "" : decode(pair.substr(eq + 1), true);
      break;
    }
  }
  return t;
}

int Serve(Service& s, const Options& options) {
  auto failBind = [&] {
    std::fprintf(stderr, "kaalukoda-server: aadressil %s:%d ei saa kuulata (port on kasutusel või aadress vale)\n",
                 options.host.c_str(), options.port);
    return 1;
  };
  // SIGINT and SIGTERM are taken by a thread of their own; the others (blocked before
  // any is started) never see them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  Listener l(s, options);
  l.max_open = connectionBound();
  beast::error_code ec;
  auto resolved = tcp::resolver(l.ioc).resolve(options.host, std::to_string(options.port),
                                               tcp::resolver::numeric_service | tcp::resolver::passive, ec);
  if (ec || resolved.empty()) return failBind();
  // Address reuse lets a restart bind while old connections linger; it never
  // lets two listeners share the port (no SO_REUSEPORT).
  tcp::endpoint endpoint = resolved.begin()->endpoint();
  l.acceptor.open(endpoint.protocol(), ec);
  if (!ec) l.acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) l.acceptor.bind(endpoint, ec);
  if (!ec) l.acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return failBind();
  const int port = l.acceptor.local_endpoint().port();
  s.hosts = OwnHosts(options, port);  // before any request is read
  s.origins = OwnOrigins(options, port);
  std::string metricsAddress;
  if (!options.metrics_host.empty()) {
    auto failMetrics = [&] {
      std::fprintf(stderr,
                   "kaalukoda-server: mõõdikute aadressil %s:%d ei saa kuulata (port on kasutusel või aadress vale)\n",
                   options.metrics_host.c_str(), options.metrics_port);
      return 1;
    };
    auto at = tcp::resolver(l.ioc).resolve(options.metrics_host, std::to_string(options.metrics_port),
                                           tcp::resolver::numeric_service | tcp::resolver::passive, ec);
    if (ec || at.empty()) return failMetrics();
    tcp::endpoint me = at.begin()->endpoint();
    if (!IsLoopback(me.address().to_string())) return failMetrics();
    l.metrics_acceptor.open(me.protocol(), ec);
    if (!ec) l.metrics_acceptor.set_option(net::socket_base::reuse_address(true), ec);
    if (!ec) l.metrics_acceptor.bind(me, ec);
    if (!ec) l.metrics_acceptor.listen(net::socket_base::max_listen_connections, ec);
    if (ec) return failMetrics();
    Options mo;
    mo.host = options.metrics_host;
    const int mport = l.metrics_acceptor.local_endpoint().port();
    l.metrics_hosts = OwnHosts(mo, mport);
    metricsAddress = (mo.host.find(':') != std::string::npos ? "[" + mo.host + "]" : mo.host) + ":" +
                     std::to_string(mport);
  }

  if (!options.port_file.empty() && !writePortFile(options.port_file, port)) return 1;
  std::string host = options.host.find(':') != std::string::npos ? "[" + options.host + "]" : options.host;
  const bool loopback = options.host == "localhost" || options.host == "::1" || options.host.starts_with("127.");
  if (!loopback && s.token.empty()) {
    std::fprintf(stderr,
                 "kaalukoda-server: hoiatus: teenus on kättesaadav ka teistest arvutitest ja juurdepääsuvõtit pole "
                 "(sea KAALUKODA_SERVER_TOKEN)\n");
  }
  std::printf("kaalukoda-server kuulab aadressil http://%s:%d\n", host.c_str(), port);
  if (!metricsAddress.empty()) std::printf("mõõdikud aadressil http://%s/metrics\n", metricsAddress.c_str());
  std::fflush(stdout);

  // After a signal the requests under way get kDrainTime to finish; then
  // every connection is closed, and a request whose handler still runs
  // kCutTime later ends the process.
  std::mutex done_mu;
  std::condition_variable done_cv;
  bool done = false, cutOff = false;
  std::thread waiter([&] {
    int sig = 0;
    sigwait(&signals, &sig);
    std::fprintf(stderr, "kaalukoda-server: signaal %d, lõpetan pooleliolevad päringud (kuni %d s)\n", sig,
                 static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(kDrainTime).count()));
    net::post(l.ioc, [&l] { stop(l); });
    std::unique_lock lock(done_mu);
    if (done_cv.wait_for(lock, kDrainTime, [&] { return done; })) return;
    cutOff = true;
    std::fprintf(stderr, "kaalukoda-server: pooleliolevad päringud ei lõppenud %d s jooksul; sulgen ühendused\n",
                 static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(kDrainTime).count()));
    net::post(l.ioc, [&l] { cut(l); });
    if (done_cv.wait_for(lock, kCutTime, [&] { return done; })) return;
    std::fprintf(stderr, "kaalukoda-server: päringu töötlemine ei lõppenud; lõpetan kohe\n");
    std::fflush(stderr);
    std::_Exit(1);
  });

  accept(l, l.acceptor, false);
  if (l.metrics_acceptor.is_open()) accept(l, l.metrics_acceptor, true);
  std::vector<std::thread> io;
  for (int i = 0; i < kIoThreads; ++i) {
    io.emplace_back([&l] {
      for (;;) {
        try {
          l.ioc.run();
          return;
        } catch (const std::exception& e) {  // one connection's failure; the others go on
          std::fprintf(stderr, "kaalukoda-server: ühenduse viga: %s\n", e.what());
        }
      }
    });
  }
  for (auto& t : io) t.join();  // every connection has ended
  l.workers.join();
  {
    std::lock_guard lock(done_mu);
    done = true;
  }
  done_cv.notify_all();
  waiter.join();
  return cutOff ? 1 : 0;
}

}  // namespace server
