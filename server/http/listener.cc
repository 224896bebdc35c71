#include "server/http/listener.h"

#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/local/stream_protocol.hpp>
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
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/base/digest.h"
#include "core/base/mutex.h"
#include "core/base/text.h"
#include "server/api/api.h"
#include "server/http/tcp_progress.h"
#include "server/ops/metrics.h"
#include "server/ops/operations.h"
#include "server/routes/routes.h"

namespace server {

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;
// TCP and the Unix socket alike.
using Proto = net::generic::stream_protocol;
using Socket = Proto::socket;
using Endpoint = Proto::endpoint;
using Acceptor = net::basic_socket_acceptor<Proto>;
using Stream = beast::basic_stream<Proto>;

constexpr auto kHeadTime = std::chrono::seconds(10);  // from the first byte of a request to the end of its head
constexpr auto kIdleTime = std::chrono::seconds(5);    // between the requests of a kept connection
constexpr auto kLingerTime = std::chrono::seconds(2);  // reading what a refused client still sends
constexpr auto kCutTime = std::chrono::seconds(2);     // after the drain's bound, for the connections to close
constexpr size_t kLingerBytes = 1 << 20;
constexpr size_t kWatchFrom = 64 * 1024;  // replies larger than this are watched while they are written
constexpr int kIoThreads = 2;

constexpr std::string_view kBadRequest = "Päringut ei saa lugeda: see ei ole korrektne HTTP/1.1 päring.";
constexpr std::string_view kTooLarge = "Päringu sisu on liiga suur: lubatud on kuni 64 KiB.";

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return (x >= 'A' && x <= 'Z' ? x + 32 : x) == (y >= 'A' && y <= 'Z' ? y + 32 : y);
         });
}

std::string_view trimSpace(std::string_view v) { return core::base::text::TrimBlanks(v); }

HeadCheck refusal(int status, std::string_view detail) { return HeadCheck{status, std::string(detail)}; }

std::string decode(std::string_view s, bool plusIsSpace) { return core::base::text::PercentDecode(s, plusIsSpace); }

// ---------------------------------------------------------------------------
// The access log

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
      out.push_back('%');
      core::base::AppendHex(out, c, true);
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

// Now to the millisecond, as the access log shows it.
core::base::Time wallNow() {
  core::base::Time t = core::base::Now();
  t.nanos -= t.nanos % 1000000;
  return t;
}

// ---------------------------------------------------------------------------
// Connections

struct Conn;

// Lines for the access log, written by a thread of its own so that a slow
// reader of standard error never stalls the sockets; when kLogQueueLines are
// waiting, a line is counted as dropped instead.
struct LogQueue {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> lines;
  bool closing = false;
  bool idle = true;  // the writer has written everything it took
};

void writeLog(LogQueue& q) {
  std::unique_lock lock(q.mu);
  for (;;) {
    q.cv.wait(lock, [&] { return q.closing || !q.lines.empty(); });
    if (q.lines.empty()) return;
    std::string batch;
    while (!q.lines.empty() && batch.size() < 64 * 1024) {
      batch += q.lines.front();
      q.lines.pop_front();
    }
    q.idle = false;
    lock.unlock();
    std::fwrite(batch.data(), 1, batch.size(), stderr);
    lock.lock();
    q.idle = true;
    q.cv.notify_all();
  }
}

struct Listener {
  Service& s;
  const Options& options;
  bool json_log = false;
  std::chrono::milliseconds body_time{kBodyTime}, reply_time{kReplyTime}, reply_grace{kReplyGrace};
  std::atomic<bool> stopping{false};
  core::base::Mutex mu;
  int open GUARDED_BY(mu) = 0;
  int max_open = 1024;
  std::unordered_map<std::string, int> per_address GUARDED_BY(mu);
  std::unordered_map<Conn*, std::weak_ptr<Conn>> conns GUARDED_BY(mu);
  // The request bytes held by all connections (heads and declared bodies), and the bound.
  std::atomic<size_t> buffered{0};
  size_t max_buffered = kMaxBufferedMiB << 20;
  // Through the Unix socket (--listen unix:) only the proxy connects: every
  // request's client is taken from X-Forwarded-For.
  bool unix_socket = false;
  std::vector<std::string> unix_trusted;  // the trusted proxies and "unix"
  std::shared_ptr<LogQueue> log = std::make_shared<LogQueue>();  // shared with its writer
  // Declared after the counts, which connections still queued in the
  // context update when it is destroyed.
  net::io_context ioc{kIoThreads};
  net::thread_pool workers;
  // The acceptors and stop() run on one strand, so that closing them never
  // races an accept handler that re-arms them.
  net::strand<net::io_context::executor_type> accept_strand{net::make_strand(ioc)};
  Acceptor acceptor{accept_strand};
  Acceptor metrics_acceptor{accept_strand};  // open with --metrics-listen
  std::vector<std::string> metrics_hosts;    // the Host values that name it

  Listener(Service& service, const Options& o)
      : s(service), options(o), json_log(o.access_log_json), workers(static_cast<size_t>(std::max(1, o.threads))) {
    if (o.body_time > 0) body_time = std::chrono::seconds(o.body_time);
    if (o.reply_time > 0) reply_time = std::chrono::seconds(o.reply_time);
    reply_grace = std::min<std::chrono::milliseconds>(kReplyGrace, reply_time / 3);
    if (o.max_buffered_mib > 0) max_buffered = static_cast<size_t>(o.max_buffered_mib) << 20;
  }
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
  {
    std::lock_guard lock(l.log->mu);
    if (l.log->lines.size() >= kLogQueueLines) {
      l.s.metrics->log_dropped.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    l.log->lines.push_back(std::move(line));
  }
  l.log->cv.notify_one();
}

enum class Phase { kHead, kIdle, kBody, kBusy, kWrite, kLinger };

struct Conn {
  Listener& l;
  Stream stream;
  std::string remote;
  bool unix_peer = false;  // came through the Unix socket (the proxy)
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
  std::string slot;          // the forwarded address counted in per_address (Unix socket)
  bool counted = false;      // among the requests under way
  bool metrics_port = false; // came to the metrics listener
  bool head = false, keep = true;
  unsigned version = 11;
  http::response<http::string_body> res;
  size_t res_bytes = 0;
  size_t drained = 0;
  size_t charged = 0;        // bytes of l.buffered this request holds
  // The deadline of the socket work under way: a timer of the connection's
  // own rather than the stream's, which would close the socket itself, so
  // that a late body can still be answered and a reply still on its way is
  // still watched.
  net::steady_timer timer;
  std::uint64_t deadline_gen = 0;
  bool timed_out = false;
  // The reply's progress: the bytes acknowledged when it began, and what it
  // must reach; watching while it has not reached the client whole.
  net::steady_timer progress;
  Clock::time_point reply_start;
  std::uint64_t acked_from = 0, reply_size = 0;
  bool tracked = false;  // the reply's progress is known (TCP)
  bool watching = false, close_when_sent = false;

  Conn(Listener& listener, Socket socket, std::string address, bool unixPeer)
      : l(listener),
        stream(std::move(socket)),
        remote(std::move(address)),
        unix_peer(unixPeer),
        timer(stream.get_executor()),
        progress(stream.get_executor()) {}
  ~Conn() {
    l.buffered.fetch_sub(charged);
    core::base::MutexLock lock(l.mu);
    --l.open;
    // The address's count, and the slot's when it holds one.
    for (const std::string* key : {unix_peer ? nullptr : &remote, slot.empty() ? nullptr : &slot}) {
      if (key == nullptr) continue;
      if (auto it = l.per_address.find(*key); it != l.per_address.end() && --it->second <= 0) l.per_address.erase(it);
    }
    l.conns.erase(this);
  }
};
using ConnPtr = std::shared_ptr<Conn>;

std::string_view buffered(const Conn& c) {
  auto b = c.buffer.data();
  return {static_cast<const char*>(b.data()), b.size()};
}

// Adds n bytes to what the request holds.
void charge(const ConnPtr& c, size_t n) {
  c->charged += n;
  c->l.buffered.fetch_add(n);
}

// Gives back what the request held.
void release(const ConnPtr& c) {
  c->l.buffered.fetch_sub(c->charged);
  c->charged = 0;
}

void readHead(const ConnPtr& c);
void waitRequest(const ConnPtr& c);

// The socket work started next must end within d: then it is cancelled and
// timed_out set.
void deadline(const ConnPtr& c, Clock::duration d) {
  const std::uint64_t gen = ++c->deadline_gen;
  c->timed_out = false;
  c->timer.expires_after(d);
  c->timer.async_wait([c, gen](beast::error_code ec) {
    if (ec || gen != c->deadline_gen) return;
    c->timed_out = true;
    beast::error_code ignored;
    c->stream.socket().cancel(ignored);
  });
}

void noDeadline(const ConnPtr& c) {
  ++c->deadline_gen;
  c->timed_out = false;
  c->timer.cancel();
}

void closeNow(const ConnPtr& c) {
  beast::error_code ec;
  noDeadline(c);
  c->progress.cancel();
  c->stream.socket().close(ec);
}

// Closes the connection; while a reply is still on its way to the client,
// only once it has arrived (or has been found too slow).
void drop(const ConnPtr& c) {
  if (c->watching) {
    c->close_when_sent = true;
    return;
  }
  closeNow(c);
}

// Ends the connection with a reset, so that the kernel keeps nothing of it.
void reset(const ConnPtr& c) {
  beast::error_code ec;
  c->stream.socket().set_option(net::socket_base::linger(true, 0), ec);
  c->watching = false;
  closeNow(c);
}

// Checks once a second whether the reply under way has reached the client,
// and resets a connection whose reply falls below the minimum rate.
void watchReply(const ConnPtr& c) {
  c->progress.expires_after(std::chrono::seconds(1));
  c->progress.async_wait([c](beast::error_code ec) {
    if (ec || !c->watching || !c->stream.socket().is_open()) return;
    const int fd = c->stream.socket().native_handle();
    const auto acked = BytesAcked(fd);
    const std::uint64_t got = acked && *acked > c->acked_from ? *acked - c->acked_from : 0;
    if (acked && got >= c->reply_size) {
      c->watching = false;
      if (c->close_when_sent) closeNow(c);
      return;
    }
    const auto elapsed = Clock::now() - c->reply_start;
    const double owed = std::chrono::duration<double>(elapsed - c->l.reply_grace).count() * kReplyMinRate;
    if (elapsed >= c->l.reply_time && static_cast<double>(got) < owed) return reset(c);
    watchReply(c);
  });
}

// After a refusal: stops sending, reads (and drops) what the client still
// sends for a moment so that the reply is not lost to a reset, then closes.
void lingerClose(const ConnPtr& c) {
  c->phase = Phase::kLinger;
  beast::error_code ec;
  c->stream.socket().shutdown(net::socket_base::shutdown_send, ec);
  if (ec) return drop(c);
  deadline(c, kLingerTime);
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
  // Over TCP the reply's progress is watched as the client acknowledges it;
  // the proxy on the Unix socket gets the reply's time for the whole.
  const int fd = c->stream.socket().native_handle();
  std::optional<std::uint64_t> acked = c->unix_peer ? std::nullopt : BytesAcked(fd);
  c->tracked = acked.has_value();
  if (acked) {
    noDeadline(c);
    c->reply_start = Clock::now();
    c->acked_from = *acked;
    c->reply_size = res.body().size() + 1;  // at least the body; set exactly once written
    // A reply that the socket's buffers take whole is watched only when it
    // has not reached the client by the time it is written.
    if (!c->watching && res.body().size() > kWatchFrom) {
      c->watching = true;
      watchReply(c);
    }
  } else {
    deadline(c, c->l.reply_time);
  }
  http::async_write(c->stream, res, [c, keep, close](beast::error_code ec, size_t n) {
    c->reply_size = n;
    accessLog(c->l, c->client.empty() ? c->remote : c->client, c->method, c->path, c->res.result_int(),
              c->head ? 0 : c->res_bytes, c->start, c->actor);
    if (c->counted) {
      c->counted = false;
      c->l.s.metrics->Ended();
    }
    release(c);
    if (!c->slot.empty()) {
      core::base::MutexLock lock(c->l.mu);
      if (auto it = c->l.per_address.find(c->slot); it != c->l.per_address.end() && --it->second <= 0) {
        c->l.per_address.erase(it);
      }
      c->slot.clear();
    }
    c->res = {};
    if (ec) {
      c->watching = false;
      return closeNow(c);
    }
    if (c->tracked) {  // over TCP: watched until it is there whole
      auto now = BytesAcked(c->stream.socket().native_handle());
      const bool whole = now && *now >= c->acked_from + c->reply_size;
      if (whole) {
        c->watching = false;
      } else if (!c->watching) {
        c->watching = true;
        watchReply(c);
      }
    }
    if (close) return lingerClose(c);
    if (!keep) {
      beast::error_code ignored;
      c->stream.socket().shutdown(net::socket_base::shutdown_send, ignored);
      return drop(c);
    }
    ++c->served;
    waitRequest(c);
  });
}

// Answers a request that cannot be read (or is refused from its head) with
// out and closes.
void refuseWith(const ConnPtr& c, Reply out) {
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
  out.headers.emplace_back("Connection", "close");
  reply(c, std::move(out), true);
}

void refuse(const ConnPtr& c, int status, std::string_view detail) { refuseWith(c, ProblemReply(status, detail)); }

// 503 for a request that would take the held request bytes over their bound.
void refuseBusy(const ConnPtr& c) {
  Reply out = ProblemReply(503, "Teenusel on praegu liiga palju pooleli olevaid päringuid, proovi mõne sekundi "
                                "pärast uuesti.");
  out.headers.emplace_back("Retry-After", "1");
  refuseWith(c, std::move(out));
}

// The request as the handler sees it, from the head read so far (the body
// is added by dispatch).
Request requestOf(const ConnPtr& c, const http::request<http::string_body>& req) {
  Target target = ParseTarget(req.target());
  Request r;
  r.method = c->head ? "GET" : std::string(req.method_string());
  r.path = std::move(target.path);
  r.owner = std::move(target.owner);
  r.query = std::move(target.query);
  r.actor = std::string(req["X-Zq-Actor"]);
  r.authorization = std::string(req[http::field::authorization]);
  std::string forwarded;
  if (c->unix_peer || !c->l.s.trusted_proxies.empty()) {
    auto [first, last] = req.equal_range("X-Forwarded-For");
    for (auto it = first; it != last; ++it) forwarded += (forwarded.empty() ? "" : ",") + std::string(it->value());
  }
  r.remote = ClientAddress(c->remote, forwarded, c->unix_peer ? c->l.unix_trusted : c->l.s.trusted_proxies);
  r.content_type = std::string(req[http::field::content_type]);
  r.origin = std::string(req[http::field::origin]);
  // In absolute form the target's authority is the host (RFC 9112, 3.2.2).
  r.host = target.absolute ? std::move(target.authority) : std::string(req[http::field::host]);
  r.if_match = std::string(req[http::field::if_match]);
  r.cookie = std::string(req[http::field::cookie]);
  return r;
}

// The refusal of a request from its head alone: with a bearer token or a
// users file, a request to the JSON API or /metrics that the service would
// not admit is refused before its body is read. Workspace pages (sessions)
// and the metrics listener are left to the handler.
std::optional<Reply> refusalFromHead(const Service& s, const Request& r, bool metricsPort) {
  if (metricsPort || (s.token.empty() && !s.users)) return std::nullopt;
  const bool api = r.path == "/v1" || r.path.starts_with("/v1/");
  const bool metrics = r.path == "/metrics" && !s.metrics_apart;
  if (!api && !metrics) return std::nullopt;
  return Admit(s, r);
}

// Runs the request on a worker and posts the reply back to the connection.
void dispatch(const ConnPtr& c, Request r) {
  c->phase = Phase::kBusy;
  noDeadline(c);
  auto& req = c->parser->get();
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

void readBody(const ConnPtr& c, Request r) {
  http::async_read(c->stream, c->buffer, *c->parser, [c, r = std::move(r)](beast::error_code ec, size_t) mutable {
    if (ec && c->timed_out) {
      return refuse(c, 408, "Päringu sisu ei saabunud " +
                                std::to_string(std::chrono::duration_cast<std::chrono::seconds>(c->l.body_time).count()) +
                                " sekundi jooksul.");
    }
    if (ec == http::error::body_limit) return refuse(c, 413, kTooLarge);
    if (ec == http::error::end_of_stream || ec == net::error::eof || ec == net::error::operation_aborted ||
        ec == net::error::connection_reset) {
      return drop(c);
    }
    if (ec) return refuse(c, 400, kBadRequest);
    dispatch(c, std::move(r));
  });
}

// Counts a request from the Unix socket against its forwarded client's
// bound; false when that client has as many requests under way as a client
// may have connections.
bool takeSlot(const ConnPtr& c, const std::string& client) {
  core::base::MutexLock lock(c->l.mu);
  int& mine = c->l.per_address[client];
  if (mine >= c->l.options.max_per_address) {
    if (mine == 0) c->l.per_address.erase(client);
    return false;
  }
  ++mine;
  c->slot = client;
  return true;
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
  c->head = req.method() == http::verb::head;
  c->version = req.version() == 10 ? 10 : 11;
  Request r = requestOf(c, req);
  c->path = r.path;
  c->client = r.remote;
  if (c->unix_peer && !takeSlot(c, r.remote)) {
    Reply out = ProblemReply(503, "Sellelt aadressilt on liiga palju avatud ühendusi, proovi hiljem uuesti.");
    out.headers.emplace_back("Retry-After", "1");
    return refuseWith(c, std::move(out));
  }
  if (auto refused = refusalFromHead(c->l.s, r, c->metrics_port)) return refuseWith(c, std::move(*refused));
  if (c->parser->is_done()) return dispatch(c, std::move(r));
  // The body is counted in full as declared (a chunked one at the largest allowed).
  const size_t body = c->parser->content_length() ? static_cast<size_t>(*c->parser->content_length()) : kMaxBody;
  if (c->l.buffered.load() + body > c->l.max_buffered) return refuseBusy(c);
  charge(c, body);
  c->phase = Phase::kBody;
  deadline(c, c->l.body_time);
  if (iequals(trimSpace(req[http::field::expect]), "100-continue")) {
    static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    return net::async_write(c->stream, net::buffer(kContinue), [c, r = std::move(r)](beast::error_code ec, size_t) mutable {
      if (ec) return drop(c);
      readBody(c, std::move(r));
    });
  }
  readBody(c, std::move(r));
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
                              charge(c, n);
                              readHead(c);
                            });
}

void startHead(const ConnPtr& c) {
  c->phase = Phase::kHead;
  c->start = Clock::now();
  c->method.clear();
  c->path.clear();
  c->actor.clear();
  c->client.clear();
  c->head = false;
  // A new request while the requests under way hold the bound is refused.
  if (c->l.buffered.load() > c->l.max_buffered) return refuseBusy(c);
  deadline(c, kHeadTime);
  readHead(c);
}

// Waits for the next request of a kept connection; the head's time starts
// with its first byte.
void waitRequest(const ConnPtr& c) {
  if (c->l.stopping.load()) return drop(c);
  if (c->served == 0 || c->buffer.size() > 0) {
    charge(c, c->buffer.size());  // what came with the last request
    return startHead(c);
  }
  c->phase = Phase::kIdle;
  deadline(c, kIdleTime);
  c->stream.async_read_some(c->buffer.prepare(16 * 1024), [c](beast::error_code ec, size_t n) {
    if (ec) return drop(c);
    c->buffer.commit(n);
    charge(c, n);
    startHead(c);
  });
}

// A connection over a bound gets a short 503 without being read, and is closed.
void turnAway(Listener& l, Socket& socket, const std::string& remote, bool perAddress) {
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
  socket.shutdown(net::socket_base::shutdown_send, ec);
  socket.close(ec);
  accessLog(l, remote, "-", "-", 503, out.body.size(), std::nullopt, "");
}

// The address of a peer: an IP address, or "unix" for the Unix socket.
std::string addressOf(const Endpoint& e) {
  const sockaddr* sa = e.data();
  char text[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, text, sizeof text);
  } else if (sa->sa_family == AF_INET6) {
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, text, sizeof text);
  } else {
    return "unix";
  }
  return text;
}

int portOf(const Endpoint& e) {
  const sockaddr* sa = e.data();
  if (sa->sa_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(sa)->sin_port);
  if (sa->sa_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(sa)->sin6_port);
  return 0;
}

// Takes the connections of acceptor a (the main one, or the metrics
// listener's when metricsPort). Runs on the acceptors' strand.
void accept(Listener& l, Acceptor& a, bool metricsPort) {
  a.async_accept(net::make_strand(l.ioc), [&l, &a, metricsPort](beast::error_code ec, Socket socket) {
    if (ec == net::error::operation_aborted || l.stopping.load() || !a.is_open()) return;
    if (ec) {  // out of descriptors or similar: try again a little later
      auto timer = std::make_shared<net::steady_timer>(l.accept_strand, std::chrono::milliseconds(50));
      timer->async_wait([&l, &a, metricsPort, timer](beast::error_code) {
        if (!l.stopping.load() && a.is_open()) accept(l, a, metricsPort);
      });
      return;
    }
    beast::error_code aec;
    auto endpoint = socket.remote_endpoint(aec);
    if (aec) return accept(l, a, metricsPort);
    const bool unixPeer = endpoint.data()->sa_family == AF_UNIX;
    std::string remote = addressOf(endpoint);
    ConnPtr c;
    bool perAddress = false;
    {
      // Through the Unix socket, each request counts for its forwarded client instead.
      core::base::MutexLock lock(l.mu);
      int none = 0;
      int& mine = unixPeer ? none : l.per_address[remote];
      if (l.open < l.max_open && mine < l.options.max_per_address) {
        ++mine;
        ++l.open;
        if (!unixPeer) socket.set_option(tcp::no_delay(true), aec);
        c = std::make_shared<Conn>(l, std::move(socket), remote, unixPeer);
        c->metrics_port = metricsPort;
        l.conns.emplace(c.get(), c);
      } else {
        perAddress = l.open < l.max_open;
        if (mine == 0 && !unixPeer) l.per_address.erase(remote);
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
// the others finish theirs. Runs on the acceptors' strand.
void stop(Listener& l) {
  l.stopping.store(true);
  beast::error_code ec;
  l.acceptor.close(ec);
  l.metrics_acceptor.close(ec);
  std::vector<ConnPtr> all;
  {
    core::base::MutexLock lock(l.mu);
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
    core::base::MutexLock lock(l.mu);
    for (auto& [p, w] : l.conns) {
      if (auto c = w.lock()) all.push_back(std::move(c));
    }
  }
  for (auto& c : all) {
    net::post(c->stream.get_executor(), [c] {
      c->watching = false;
      closeNow(c);
    });
  }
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

// The socket file of --listen unix:, as made by this process.
struct SocketFile {
  std::string path;
  dev_t dev = 0;
  ino_t ino = 0;
};

// Binds a to a Unix socket at path and listens: a socket file left there by
// a stopped instance is removed first (any other file, or a socket that
// still takes connections, stops the start); the new socket gets mode 0660
// and the group of its folder, so that only that group (the proxy's) can
// connect.
core::base::Result<SocketFile> listenUnix(Acceptor& a, const std::string& path) {
  using core::base::Error;
  struct stat st{};
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      return Error{"soklit " + path + " ei saa luua: selle nimega fail on olemas ja see ei ole sokkel"};
    }
    Socket probe(a.get_executor());
    beast::error_code ec;
    probe.connect(Endpoint(net::local::stream_protocol::endpoint(path)), ec);
    if (!ec) return Error{"sokkel " + path + " on teise töötava teenuse kasutuses"};
    ::unlink(path.c_str());
  }
  const std::string dir = path.substr(0, std::max<size_t>(path.rfind('/'), 1));
  struct stat ds{};
  if (::stat(dir.c_str(), &ds) != 0 || !S_ISDIR(ds.st_mode)) {
    return Error{"sokli kausta " + dir + " ei ole olemas"};
  }
  beast::error_code ec;
  Endpoint e{net::local::stream_protocol::endpoint(path)};
  a.open(e.protocol(), ec);
  if (!ec) a.bind(e, ec);
  if (ec) return Error{"soklit " + path + " ei saa luua: " + ec.message()};
  auto fail = [&](std::string what) {
    const int err = errno;
    ::unlink(path.c_str());
    return Error{"sokli " + path + " " + what + ": " + std::strerror(err)};
  };
  // Until the mode is set the socket is the owner's alone (the umask).
  if (::chmod(path.c_str(), 0660) != 0) return fail("õigusi ei saa seada");
  if (::lstat(path.c_str(), &st) != 0) return fail("olekut ei saa lugeda");
  if (st.st_gid != ds.st_gid && ::chown(path.c_str(), static_cast<uid_t>(-1), ds.st_gid) != 0) {
    return fail("grupiks ei saa seada kausta gruppi (kaust peaks olema setgid-bitiga või teenus selle grupi liige)");
  }
  a.listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    ::unlink(path.c_str());
    return Error{"soklil " + path + " ei saa kuulata: " + ec.message()};
  }
  return SocketFile{path, st.st_dev, st.st_ino};
}

// Removes the socket file when it is still the one this process made.
void removeSocketFile(const SocketFile& f) {
  struct stat st{};
  if (::lstat(f.path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_dev == f.dev && st.st_ino == f.ino) {
    ::unlink(f.path.c_str());
  }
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
  // Fields whose second copy would leave it open which one counts.
  constexpr std::string_view kSingle[] = {"Host", "Content-Type", "Authorization"};
  bool seen[std::size(kSingle)] = {};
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
    for (size_t i = 0; i < std::size(kSingle); ++i) {
      if (!iequals(name, kSingle[i])) continue;
      if (seen[i]) {
        return refusal(400, "Päringut ei saa lugeda: päis " + std::string(kSingle[i]) + " on päringus mitu korda.");
      }
      seen[i] = true;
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
  for (std::string_view scheme : {std::string_view("http://"), std::string_view("https://")}) {
    if (target.size() < scheme.size() || !iequals(target.substr(0, scheme.size()), scheme)) continue;
    target.remove_prefix(scheme.size());
    const size_t end = std::min(target.find_first_of("/?#"), target.size());
    t.absolute = true;
    t.authority = std::string(target.substr(0, end));
    target.remove_prefix(end);
    break;
  }
  if (t.absolute && !target.starts_with("/")) {  // "http://host" and "http://host?q" name the root
    std::string rooted = "/" + std::string(target);
    Target rest = ParseTarget(rooted);
    rest.absolute = true;
    rest.authority = std::move(t.authority);
    return rest;
  }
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

namespace {

// Binds the listener's socket: the Unix socket file, or the TCP address
// (a restart may bind while old connections linger; two listeners never share
// the port). Sets the service's own host names and origins before any request
// is read. 0, or 1 after a line on standard error.
int bindMain(Listener& l, Service& s, const Options& options, std::optional<SocketFile>& socketFile, int& port) {
  auto failBind = [&] {
    std::fprintf(stderr, "kaalukoda-server: aadressil %s:%d ei saa kuulata (port on kasutusel või aadress vale)\n",
                 options.host.c_str(), options.port);
    return 1;
  };
  beast::error_code ec;
  if (!options.unix_path.empty()) {
    auto made = listenUnix(l.acceptor, options.unix_path);
    if (!made.ok()) {
      std::fprintf(stderr, "kaalukoda-server: %s\n", made.error().message.c_str());
      return 1;
    }
    socketFile = *made;
    l.unix_socket = true;
    l.unix_trusted = s.trusted_proxies;
    l.unix_trusted.push_back("unix");
    // Behind the proxy: its public names, and localhost for a local check
    // (curl --unix-socket … http://localhost/readyz).
    Options named = options;
    named.host = "localhost";
    s.hosts = OwnHosts(named, 80);
    s.origins = OwnOrigins(named, 80);
  } else {
    auto resolved = tcp::resolver(l.ioc).resolve(options.host, std::to_string(options.port),
                                                 tcp::resolver::numeric_service | tcp::resolver::passive, ec);
    if (ec || resolved.empty()) return failBind();
    // Address reuse lets a restart bind while old connections linger; it never
    // lets two listeners share the port (no SO_REUSEPORT).
    Endpoint endpoint(resolved.begin()->endpoint());
    l.acceptor.open(endpoint.protocol(), ec);
    if (!ec) l.acceptor.set_option(net::socket_base::reuse_address(true), ec);
    if (!ec) l.acceptor.bind(endpoint, ec);
    if (!ec) l.acceptor.listen(net::socket_base::max_listen_connections, ec);
    if (ec) return failBind();
    port = portOf(l.acceptor.local_endpoint());
    s.hosts = OwnHosts(options, port);  // before any request is read
    s.origins = OwnOrigins(options, port);
  }
  return 0;
}

// Binds the metrics listener of --metrics-listen (loopback only); its
// address as shown, or nothing after a line on standard error.
std::optional<std::string> bindMetrics(Listener& l, const Options& options) {
  beast::error_code ec;
  auto failMetrics = [&]() -> std::optional<std::string> {
    std::fprintf(stderr,
                 "kaalukoda-server: mõõdikute aadressil %s:%d ei saa kuulata (port on kasutusel või aadress vale)\n",
                 options.metrics_host.c_str(), options.metrics_port);
    return std::nullopt;
  };
  auto at = tcp::resolver(l.ioc).resolve(options.metrics_host, std::to_string(options.metrics_port),
                                         tcp::resolver::numeric_service | tcp::resolver::passive, ec);
  if (ec || at.empty()) return failMetrics();
  tcp::endpoint me = at.begin()->endpoint();
  if (!IsLoopback(me.address().to_string())) return failMetrics();
  l.metrics_acceptor.open(Endpoint(me).protocol(), ec);
  if (!ec) l.metrics_acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) l.metrics_acceptor.bind(Endpoint(me), ec);
  if (!ec) l.metrics_acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return failMetrics();
  Options mo;
  mo.host = options.metrics_host;
  const int mport = portOf(l.metrics_acceptor.local_endpoint());
  l.metrics_hosts = OwnHosts(mo, mport);
  return (mo.host.find(':') != std::string::npos ? "[" + mo.host + "]" : mo.host) + ":" + std::to_string(mport);
}

// The threads that run the connections; one connection's failure is logged
// and the others go on.
std::vector<std::thread> startIo(Listener& l) {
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
  return io;
}

// The lines that say where the service listens, and the warning when it is
// open to other machines without a key.
void announce(const Options& options, bool unixSocket, bool keyless, int port, const std::string& metricsAddress) {
  std::string host = options.host.find(':') != std::string::npos ? "[" + options.host + "]" : options.host;
  const bool loopback = options.host == "localhost" || options.host == "::1" || options.host.starts_with("127.");
  if (!unixSocket && !loopback && keyless) {
    std::fprintf(stderr,
                 "kaalukoda-server: hoiatus: teenus on kättesaadav ka teistest arvutitest ja juurdepääsuvõtit pole "
                 "(sea KAALUKODA_SERVER_TOKEN)\n");
  }
  if (unixSocket) {
    std::printf("kaalukoda-server kuulab soklil unix:%s\n", options.unix_path.c_str());
  } else {
    std::printf("kaalukoda-server kuulab aadressil http://%s:%d\n", host.c_str(), port);
  }
  if (!metricsAddress.empty()) std::printf("mõõdikud aadressil http://%s/metrics\n", metricsAddress.c_str());
  std::fflush(stdout);
}

// The lines still queued are written, for as long as the log takes them
// within kCutTime; a log that takes none does not hold the exit.
void finishLog(LogQueue& q, std::thread& logWriter) {
  std::unique_lock lock(q.mu);
  q.closing = true;
  q.cv.notify_all();
  const bool written = q.cv.wait_for(lock, kCutTime, [&] { return q.lines.empty() && q.idle; });
  lock.unlock();
  if (written) {
    logWriter.join();
  } else {
    logWriter.detach();
  }
}

}  // namespace

int Serve(Service& s, const Options& options) {
  if (!s.metrics) s.metrics = std::make_shared<Metrics>();
  // SIGINT and SIGTERM are taken by a thread of their own; the others (blocked before
  // any is started) never see them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  Listener l(s, options);
  l.max_open = connectionBound();
  int port = 0;
  std::optional<SocketFile> socketFile;
  if (int rc = bindMain(l, s, options, socketFile, port); rc != 0) return rc;
  // The socket file goes with the listener, whichever way Serve returns.
  struct Unlink {
    std::optional<SocketFile>& file;
    ~Unlink() {
      if (file) removeSocketFile(*file);
    }
  } unlinkAtEnd{socketFile};
  std::string metricsAddress;
  if (!options.metrics_host.empty()) {
    auto bound = bindMetrics(l, options);
    if (!bound) return 1;
    metricsAddress = std::move(*bound);
  }
  if (!options.port_file.empty() && !socketFile && !writePortFile(options.port_file, port)) return 1;
  announce(options, socketFile.has_value(), s.token.empty() && !s.users, port, metricsAddress);

  std::thread logWriter([log = l.log] { writeLog(*log); });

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
    net::post(l.accept_strand, [&l] { stop(l); });
    std::unique_lock lock(done_mu);
    if (done_cv.wait_for(lock, kDrainTime, [&] { return done; })) return;
    cutOff = true;
    std::fprintf(stderr, "kaalukoda-server: pooleliolevad päringud ei lõppenud %d s jooksul; sulgen ühendused\n",
                 static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(kDrainTime).count()));
    net::post(l.ioc, [&l] { cut(l); });
    if (done_cv.wait_for(lock, kCutTime, [&] { return done; })) return;
    std::fprintf(stderr, "kaalukoda-server: päringu töötlemine ei lõppenud; lõpetan kohe\n");
    std::fflush(stderr);
    if (socketFile) removeSocketFile(*socketFile);
    std::_Exit(1);
  });

  net::dispatch(l.accept_strand, [&l] {
    accept(l, l.acceptor, false);
    if (l.metrics_acceptor.is_open()) accept(l, l.metrics_acceptor, true);
  });
  std::vector<std::thread> io = startIo(l);
  for (auto& t : io) t.join();  // every connection has ended
  l.workers.join();
  {
    std::lock_guard lock(done_mu);
    done = true;
  }
  done_cv.notify_all();
  waiter.join();
  finishLog(*l.log, logWriter);
  return cutOff ? 1 : 0;
}

}  // namespace server
