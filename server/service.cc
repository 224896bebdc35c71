#include "server/service.h"

#include <httplib.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <signal.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <random>
#include <thread>

#include "core/base/text.h"
#include "server/builder.h"

namespace server {
namespace {

using core::base::Error;
using core::base::Result;

constexpr std::string_view kCollection = "/v1/analyses";
// With the charset named, the HTTP layer leaves replies uncompressed: on
// loopback compressing a document costs far more than sending it.
constexpr const char* kJSON = "application/json; charset=utf-8";
constexpr std::string_view kItemPrefix = "/v1/analyses/";

Result<int> intOption(std::string_view name, const std::string& value, int min, int max) {
  char* end = nullptr;
  errno = 0;
  long v = value.empty() ? 0 : std::strtol(value.c_str(), &end, 10);
  if (value.empty() || *end != '\0' || errno != 0 || v < min || v > max) {
    return Error{std::string(name) + " väärtus „" + value + "“ ei ole täisarv vahemikus " + std::to_string(min) +
                 "–" + std::to_string(max)};
  }
  return static_cast<int>(v);
}

std::string randomID() {
  static thread_local std::mt19937_64 gen([] {
    std::random_device rd;
    std::seed_seq seq{rd(), rd(), rd(), rd(), rd(), rd(), rd(), rd()};
    return std::mt19937_64(seq);
  }());
  static const char* hex = "0123456789abcdef";
  std::string id = "a-";
  for (int i = 0; i < 2; ++i) {
    std::uint64_t v = gen();
    for (int j = 0; j < 16; ++j, v >>= 4) id.push_back(hex[v & 15]);
  }
  return id;
}

std::string_view title(int status) {
  switch (status) {
    case 400: return "Vigane päring";
    case 401: return "Autentimine puudub";
    case 404: return "Ei leitud";
    case 405: return "Meetod pole lubatud";
    case 413: return "Päring on liiga suur";
    case 429: return "Liiga palju päringuid";
    case 503: return "Teenus on hõivatud";
    case 500: return "Teenuse sisemine viga";
    default: return "Viga";
  }
}

Reply unauthorized() {
  Reply r = ProblemReply(401, "Päringul puudub kehtiv juurdepääsuvõti (Authorization: Bearer …).");
  r.headers.emplace_back("WWW-Authenticate", "Bearer realm=\"kaalukoda\"");
  return r;
}

Reply notFound() { return ProblemReply(404, "Sellise tunnusega analüüsi ei ole."); }

Reply list(Service& s, const Request& r) {
  // The whole list is kept until the store changes: the desktop program asks
  // for it at every return to the home screen.
  std::uint64_t version = 0;
  if (r.owner.empty()) {
    auto v = s.store->Version();
    if (!v.ok()) return ProblemReply(500, v.error().message);
    version = *v;
    std::lock_guard lock(s.list_mu);
    if (s.list_body && s.list_version == version) return Reply{200, kJSON, *s.list_body, {}};
  }
  auto got = s.store->List(r.owner);
  if (!got.ok()) return ProblemReply(500, got.error().message);
  std::string body = "[]";
  if (!got->empty()) {
    auto written = core::base::json::Write(*got);
    if (!written.ok()) return ProblemReply(500, "loendit ei saa kirjutada: " + written.error().message);
    body = std::move(*written);
  }
  if (r.owner.empty()) {
    std::lock_guard lock(s.list_mu);
    s.list_version = version;
    s.list_body = std::make_shared<const std::string>(body);
  }
  return Reply{200, kJSON, std::move(body), {}};
}

Reply get(Service& s, std::string_view id) {
  if (id.empty()) return notFound();
  auto got = s.store->Document(id);
  if (!got.ok()) return ProblemReply(500, got.error().message);
  if (!got->has_value()) return notFound();
  return Reply{200, kJSON, std::move(**got), {}};
}

struct Pending {
  std::atomic<int>& n;
  ~Pending() { n.fetch_sub(1); }
};

Reply create(Service& s, const Request& r) {
  if (r.body.size() > kMaxBody) return ProblemReply(413, "Päringu sisu on liiga suur: lubatud on kuni 64 KiB.");
  auto req = core::base::json::Read<core::analysis::NewAnalysis>(r.body);
  if (!req.ok()) return ProblemReply(400, "Päringu sisu ei ole loetav: " + req.error().message);
  auto idea = CheckIdea(req->Idea);
  if (!idea.ok()) return ProblemReply(400, idea.error().message);

  const std::string actor = !r.actor.empty() ? "actor:" + r.actor : "addr:" + r.remote;
  if (std::int64_t wait = s.limiter.Take(actor, s.steady_seconds()); wait > 0) {
    Reply out = ProblemReply(429, "Liiga palju uusi analüüse lühikese aja jooksul. Proovi uuesti " +
                                      std::to_string(wait) + " sekundi pärast.");
    out.headers.emplace_back("Retry-After", std::to_string(wait));
    return out;
  }
  if (s.pending.fetch_add(1) >= s.max_pending) {
    s.pending.fetch_sub(1);
    Reply out = ProblemReply(503, "Teenus on hetkel hõivatud, proovi mõne sekundi pärast uuesti.");
    out.headers.emplace_back("Retry-After", "1");
    return out;
  }
  Pending done{s.pending};
  core::analysis::Analysis a = Build(*idea, s.new_id(), s.now(), s.population);
  auto doc = s.store->Put(a, r.actor);  // the reply's body is the document as stored
  if (!doc.ok()) return ProblemReply(500, doc.error().message);
  Reply out{201, kJSON, std::move(*doc), {}};
  std::string location(kItemPrefix);
  for (unsigned char c : a.ID) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      location.push_back(static_cast<char>(c));
    } else {
      static const char* hex = "0123456789ABCDEF";
      location += {'%', hex[c >> 4], hex[c & 15]};
    }
  }
  out.headers.emplace_back("Location", location);
  return out;
}

}  // namespace

std::string_view Usage() {
  return "Kasutus: kaalukoda-server [valikud]\n"
         "Kohalik analüüsiteenus: analüüside loend, ühe analüüsi lugemine ja reeglipõhine\n"
         "analüüsi koostamine ideest (ilma keelemudelita).\n"
         "\n"
         "  --listen HOST:PORT   kuulatav aadress (vaikimisi 127.0.0.1:8787; port 0 = vaba port)\n"
         "  --db FAIL            andmebaasi fail (vaikimisi $XDG_DATA_HOME/kaalukoda/kaalukoda.db);\n"
         "                       :memory: hoiab analüüse ainult protsessi eluajal\n"
         "  --population FAIL    rahvastikutabel vanuse ja aasta kaupa (Statistikaameti CSV-kuju);\n"
         "                       vaikimisi sisseehitatud näidisandmed (mitte ametlik statistika)\n"
         "  --port-file FAIL     kirjutab valitud pordi numbri faili, kui teenus kuulab\n"
         "  --no-samples         ära lisa tühja andmebaasi näidisanalüüse\n"
         "  --create-rate N      uusi analüüse ühe kasutaja kohta minutis (vaikimisi 30)\n"
         "  --max-pending N      korraga koostatavaid analüüse, enne kui teenus vastab 503 (vaikimisi 16)\n"
         "  --threads N          päringuid teenindavaid lõimi (vaikimisi 32)\n"
         "  --help               see abitekst\n"
         "\n"
         "Keskkonnamuutuja KAALUKODA_SERVER_TOKEN: kui see on seatud, peab iga päring kandma\n"
         "päist „Authorization: Bearer <võti>“.\n";
}

Result<Options> ParseArgs(const std::vector<std::string>& args) {
  Options o;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string name = args[i], value;
    bool inlineValue = false;
    if (auto eq = name.find('='); name.starts_with("--") && eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      inlineValue = true;
    }
    auto next = [&]() -> Result<std::string> {
      if (inlineValue) return value;
      if (i + 1 >= args.size()) return Error{name + " vajab väärtust"};
      return args[++i];
    };
    if (name == "--help" || name == "-h") {
      o.help = true;
    } else if (name == "--no-samples") {
      o.samples = false;
    } else if (name == "--listen") {
      auto v = next();
      if (!v.ok()) return v.error();
      auto colon = v->rfind(':');
      if (colon == std::string::npos || colon == 0) return Error{"--listen vajab kuju HOST:PORT, saadi „" + *v + "“"};
      std::string host = v->substr(0, colon);
      if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
      auto port = intOption("--listen pordi", v->substr(colon + 1), 0, 65535);
      if (!port.ok()) return port.error();
      o.host = host;
      o.port = *port;
    } else if (name == "--db" || name == "--population" || name == "--port-file") {
      auto v = next();
      if (!v.ok()) return v.error();
      if (v->empty()) return Error{name + " vajab faili nime"};
      (name == "--db" ? o.db : name == "--population" ? o.population : o.port_file) = *v;
    } else if (name == "--create-rate" || name == "--max-pending" || name == "--threads") {
      auto v = next();
      if (!v.ok()) return v.error();
      auto n = name == "--threads" ? intOption(name, *v, 1, 256) : intOption(name, *v, 0, 1000000);
      if (!n.ok()) return n.error();
      (name == "--create-rate" ? o.create_rate : name == "--max-pending" ? o.max_pending : o.threads) = *n;
    } else {
      return Error{"tundmatu valik „" + name + "“ (vaata --help)"};
    }
  }
  return o;
}

Reply ProblemReply(int status, std::string_view detail) {
  Problem p{status, std::string(title(status)), std::string(detail)};
  auto body = core::base::json::Write(p);
  return Reply{status, "application/problem+json", body.ok() ? *body : std::string("{}"), {}};
}

bool TokenMatches(std::string_view header, std::string_view token) {
  // Compare digests so that neither the content nor the length of the
  // header shows in the time taken.
  std::string want = "Bearer ";
  want.append(token);
  unsigned char a[EVP_MAX_MD_SIZE], b[EVP_MAX_MD_SIZE];
  unsigned int la = 0, lb = 0;
  EVP_Digest(header.data(), header.size(), a, &la, EVP_sha256(), nullptr);
  EVP_Digest(want.data(), want.size(), b, &lb, EVP_sha256(), nullptr);
  return la == lb && CRYPTO_memcmp(a, b, la) == 0;
}

std::int64_t Limiter::Take(const std::string& actor, double now) {
  std::lock_guard lock(mu);
  if (per_minute <= 0) return 60;
  const double rate = per_minute / 60.0;
  if (buckets.size() > 10000) {  // forget actors whose bucket has refilled
    for (auto it = buckets.begin(); it != buckets.end();) {
      it = it->second.tokens + (now - it->second.at) * rate >= burst ? buckets.erase(it) : std::next(it);
    }
  }
  auto [it, fresh] = buckets.try_emplace(actor, Bucket{burst, now});
  Bucket& b = it->second;
  if (!fresh) {
    b.tokens = std::min(burst, b.tokens + std::max(0.0, now - b.at) * rate);
    b.at = now;
  }
  if (b.tokens >= 1) {
    b.tokens -= 1;
    return 0;
  }
  return std::max<std::int64_t>(1, static_cast<std::int64_t>(std::ceil((1 - b.tokens) / rate)));
}

std::unique_ptr<Service> NewService(std::unique_ptr<Store> store, const Options& options) {
  auto s = std::make_unique<Service>();
  s->store = std::move(store);
  s->limiter.per_minute = options.create_rate;
  s->limiter.burst = std::max(1, options.create_rate);
  s->max_pending = options.max_pending;
  s->now = [] {
    auto d = std::chrono::system_clock::now().time_since_epoch();
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
    auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(d - secs);
    return core::base::FromUnix(secs.count(), static_cast<std::int32_t>(nanos.count()));
  };
  s->new_id = randomID;
  s->steady_seconds = [] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  };
  return s;
}

Reply Handle(Service& s, const Request& r) {
  if (!s.token.empty() && !TokenMatches(r.authorization, s.token)) return unauthorized();
  if (r.path == kCollection) {
    if (r.method == "GET") return list(s, r);
    if (r.method == "POST") return create(s, r);
    Reply out = ProblemReply(405, "Aadressil /v1/analyses on lubatud ainult GET ja POST.");
    out.headers.emplace_back("Allow", "GET, POST");
    return out;
  }
  if (r.path.starts_with(kItemPrefix)) {
    if (r.method == "GET") return get(s, std::string_view(r.path).substr(kItemPrefix.size()));
    Reply out = ProblemReply(405, "Analüüsi aadressil on lubatud ainult GET.");
    out.headers.emplace_back("Allow", "GET");
    return out;
  }
  return ProblemReply(404, "Sellist aadressi teenusel ei ole.");
}

// ---------------------------------------------------------------------------
// The HTTP listener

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
  svr.Post(std::string(kCollection), [&s](const httplib::Request& req, httplib::Response& res) {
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
      out = notFound();  // no analysis has an id that long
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
