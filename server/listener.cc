#include "server/listener.h"

#include <httplib.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <fstream>
#include <thread>

namespace server {

namespace {

std::mutex log_mu;
thread_local std::chrono::steady_clock::time_point request_start;

// The path as it may appear in the log: printable ASCII kept, everything else
// %XX, at most 200 bytes.
std::string logPath(std::string_view path) {
  if (path.empty()) return "-";
  std::string out;
  for (unsigned char c : path.substr(0, 200)) {
    if (c > 0x20 && c < 0x7f && c != '%' && c != '"' && c != '\\') {
      out.push_back(static_cast<char>(c));
    } else {
      static const char* hex = "0123456789ABCDEF";
      out += {'%', hex[c >> 4], hex[c & 15]};
    }
  }
  if (path.size() > 200) out += "…";
  return out;
}

void accessLog(const httplib::Request& req, const httplib::Response& res) {
  // The Authorization header and the token never reach the log.
  // Requests that the HTTP layer turned away before routing have no start time.
  double ms = request_start == std::chrono::steady_clock::time_point{}
                  ? 0.0
                  : std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - request_start).count();
  request_start = {};
  char when[32];
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%SZ", &tm);
  char line[512];
  int n = std::snprintf(line, sizeof line, "%s %s \"%s %s\" %d %zu %.3fms\n", when,
                        req.remote_addr.empty() ? "-" : logPath(req.remote_addr).c_str(), logPath(req.method).c_str(), logPath(req.path).c_str(),
                        res.status, res.body.size(), ms);
  std::lock_guard lock(log_mu);
  std::fwrite(line, 1, static_cast<size_t>(std::min<int>(n, sizeof line - 1)), stderr);
}

Request toRequest(const httplib::Request& req) {
  Request r;
  r.method = req.method;
  r.path = req.path;
  r.owner = req.get_param_value("owner");
  r.actor = req.get_header_value("X-Zq-Actor");
  r.authorization = req.get_header_value("Authorization");
  r.remote = req.remote_addr;
  r.body = req.body;
  return r;
}

void apply(const Reply& out, httplib::Response& res) {
  res.status = out.status;
  for (const auto& [k, v] : out.headers) res.set_header(k, v);
  res.set_content(out.body, out.content_type.c_str());
}

}  // namespace

int Serve(Service& s, const Options& options) {
  httplib::Server svr;
  const int threads = options.threads;
  svr.new_task_queue = [threads] { return new httplib::ThreadPool(static_cast<size_t>(threads)); };
  svr.set_payload_max_length(kMaxBody);
  svr.set_keep_alive_max_count(10000);
  svr.set_keep_alive_timeout(5);
  svr.set_read_timeout(10);
  svr.set_write_timeout(10);
  svr.set_tcp_nodelay(true);
  svr.set_logger(accessLog);
  // Requests without a body are answered here, before routing; the creation
  // goes through the route so that its body is read (and bounded) first.
  svr.set_pre_routing_handler([&s](const httplib::Request& req, httplib::Response& res) {
    request_start = std::chrono::steady_clock::now();
    if (req.method != "GET") return httplib::Server::HandlerResponse::Unhandled;
    apply(Handle(s, toRequest(req)), res);
    return httplib::Server::HandlerResponse::Handled;
  });
  svr.Post("/v1/analyses", [&s](const httplib::Request& req, httplib::Response& res) {
    apply(Handle(s, toRequest(req)), res);
  });
  // Replies that the HTTP layer makes itself (no route, a body over the
  // limit, an unreadable request) get a problem body too.
  svr.set_error_handler(httplib::Server::HandlerWithResponse([&s](const httplib::Request& req, httplib::Response& res) {
    if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
    Reply out;
    if (res.status == 413) {
      out = ProblemReply(413, "Päringu sisu on liiga suur: lubatud on kuni 64 KiB.");
    } else if (res.status == 414) {
      out = ProblemReply(404, "Sellise tunnusega analüüsi ei ole.");  // no analysis has an id that long
    } else if (res.status == 404 || res.status == 405) {
      // Only refusals come from here: the token check, unknown addresses and methods.
      Request r = toRequest(req);
      if (r.method == "POST" || r.method == "GET") r.method = "?";
      out = Handle(s, r);
      if (out.status < 400) out = ProblemReply(404, "Sellist aadressi teenusel ei ole.");
    } else if (res.status == 400) {
      out = ProblemReply(400, "Päringut ei saa lugeda: see ei ole korrektne HTTP/1.1 päring.");
    } else {
      out = ProblemReply(res.status, "Päringut ei saa täita.");
    }
    apply(out, res);
    return httplib::Server::HandlerResponse::Handled;
  }));
  svr.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
    apply(ProblemReply(500, "Päringu töötlemine ebaõnnestus."), res);
  });

  int port = options.port;
  if (port == 0) {
    port = svr.bind_to_any_port(options.host);
    if (port < 0) port = 0;
  } else if (!svr.bind_to_port(options.host, port)) {
    port = 0;
  }
  if (port == 0) {
    std::fprintf(stderr, "kaalukoda-server: aadressil %s:%d ei saa kuulata (port on kasutusel või aadress vale)\n",
                 options.host.c_str(), options.port);
    return 1;
  }

  // SIGINT and SIGTERM are taken by a thread of their own; the others never see them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::atomic<bool> done{false};
  std::thread waiter([&] {
    int sig = 0;
    sigwait(&signals, &sig);
    if (!done.load()) std::fprintf(stderr, "kaalukoda-server: signaal %d, lõpetan pooleliolevad päringud\n", sig);
    // A signal that comes before the listener runs still stops it once it does.
    while (!done.load() && !svr.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    svr.stop();
  });

  std::string host = options.host.find(':') != std::string::npos ? "[" + options.host + "]" : options.host;
  const bool loopback = options.host == "localhost" || options.host == "::1" || options.host.starts_with("127.");
  if (!loopback && s.token.empty()) {
    std::fprintf(stderr,
                 "kaalukoda-server: hoiatus: teenus on kättesaadav ka teistest arvutitest ja juurdepääsuvõtit pole "
                 "(sea KAALUKODA_SERVER_TOKEN)\n");
  }
  std::printf("kaalukoda-server kuulab aadressil http://%s:%d\n", host.c_str(), port);
  std::fflush(stdout);
  if (!options.port_file.empty()) {
    std::string tmp = options.port_file + ".tmp";
    {
      std::ofstream f(tmp, std::ios::trunc);
      f << port << "\n";
    }
    std::rename(tmp.c_str(), options.port_file.c_str());
  }
  bool ok = svr.listen_after_bind();
  done.store(true);
  pthread_kill(waiter.native_handle(), SIGTERM);  // ends the wait when no signal came
  waiter.join();
  return ok ? 0 : 1;
}

}  // namespace server
