// The HTTP layer over libcurl.
//
// Each request runs on an easy handle taken from a small pool; a handle sits
// in a multi handle of its own, which keeps its connections open between
// requests, and the handles share one DNS cache and one TLS session cache.
// The transfer loop polls at most kPollInterval at a time, so a cancelled
// context stops the transfer promptly; the deadline is also the transfer's
// time limit. libcurl follows redirects; the header callback refuses those
// that would take a request body elsewhere or leave https, before anything
// is sent there. A failure gets its Estonian text from the libcurl code.
#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <optional>

#include "client/client.h"

namespace client {

namespace {

constexpr int kPollInterval = 50;  // milliseconds
constexpr size_t kMaxIdleHandles = 16;

struct handle {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
};

// What one transfer has received so far.
struct transfer {
  CURL* easy = nullptr;
  std::string* bytes = nullptr;
  long status = 0;           // of the header block being read or last read
  bool redirecting = false;  // that block is a redirect which the layer follows
  bool arrived = false;      // the status line and headers of the final reply came
  bool sized = false;        // the body's capacity has been reserved
  bool over_limit = false;   // the body was longer than kMaxReply
  bool has_body = false;     // the request carries a body
  std::string refused;       // the message of a redirect that was not followed
  char message[CURL_ERROR_SIZE] = {};
};

bool hasBreak(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos; }

bool tokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != 0;
}

bool validMethod(std::string_view m) {
  return !m.empty() && std::all_of(m.begin(), m.end(), [](char c) { return tokenChar(static_cast<unsigned char>(c)); });
}

bool startsWithFold(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char a = s[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a + ('a' - 'A'));
    if (a != prefix[i]) return false;
  }
  return true;
}

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<transfer*>(user);
  size_t len = size * n;
  std::string_view line(data, len);
  if (line.starts_with("HTTP/")) {
    // A new reply begins: an interim one, a redirect or the final one.
    size_t sp = line.find(' ');
    long code = 0;
    for (size_t i = sp == std::string_view::npos ? len : sp + 1; i < len && line[i] >= '0' && line[i] <= '9'; ++i) {
      code = code * 10 + (line[i] - '0');
      if (code > 999) break;
    }
    t->status = code;
    t->redirecting = false;
    t->arrived = false;
    t->bytes->clear();
  } else if (line == "\r\n" || line == "\n") {
    if (t->status >= 200 && !t->redirecting) t->arrived = true;
  } else if (t->status >= 300 && t->status < 400 && startsWithFold(line, "location:")) {
    std::string_view value = line.substr(9);
    size_t from = value.find_first_not_of(" \t\r\n");
    if (from != std::string_view::npos) {
      t->redirecting = true;
      value = value.substr(from, value.find_last_not_of(" \t\r\n") + 1 - from);
      // libcurl turns a POST into a GET without its body on 301, 302 and 303;
      // every other redirect sends the body again.
      bool keeps_body = t->has_body && t->status != 301 && t->status != 302 && t->status != 303;
      char* current = nullptr;
      curl_easy_getinfo(t->easy, CURLINFO_EFFECTIVE_URL, &current);
      if (Failure refused = RedirectRefusal(current != nullptr ? current : "", value, keeps_body)) {
        t->refused = std::move(refused.message);
        return 0;  // ends the transfer before the next request goes out
      }
    }
  }
  return len;
}

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<transfer*>(user);
  size_t len = size * n;
  if (!t->sized) {
    // Room for the whole body in one allocation when its length is announced.
    t->sized = true;
    curl_off_t announced = -1;
    if (curl_easy_getinfo(t->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) == CURLE_OK && announced > 0) {
      t->bytes->reserve(std::min(static_cast<size_t>(announced), kMaxReply));
    }
  }
  size_t room = kMaxReply - t->bytes->size();
  if (len > room) {
    // Reading stops at the limit; the short count ends the transfer.
    t->bytes->append(data, room);
    t->over_limit = true;
    return 0;
  }
  t->bytes->append(data, len);
  return len;
}

Failure requestFailure(std::string reason) {
  return Failure{Kind::kRequest, "päringut ei saa koostada: " + std::move(reason), {}, Cause::kNone};
}

// The scheme, host and port of an address as "scheme://host[:port]" (the
// port when the address names one; never user names or passwords), or
// nothing when it does not parse.
struct origin {
  std::string scheme, host, port;  // host in lower case, port with the scheme's default filled in
  std::string shown;
};

std::optional<origin> originOf(CURLU* u) {
  auto part = [u](CURLUPart what, unsigned flags) -> std::optional<std::string> {
    char* text = nullptr;
    if (curl_url_get(u, what, &text, flags) != CURLUE_OK || text == nullptr) return std::nullopt;
    std::string out(text);
    curl_free(text);
    return out;
  };
  auto scheme = part(CURLUPART_SCHEME, 0), host = part(CURLUPART_HOST, 0);
  if (!scheme || !host) return std::nullopt;
  origin o;
  o.scheme = *scheme;
  o.host = *host;
  for (char& c : o.host) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  }
  o.port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT).value_or("");
  o.shown = o.scheme + "://" + o.host;
  if (auto explicit_port = part(CURLUPART_PORT, 0)) o.shown += ":" + *explicit_port;
  return o;
}

std::optional<origin> originOf(const char* url) {
  CURLU* u = curl_url();
  if (u == nullptr) return std::nullopt;
  std::optional<origin> o;
  if (curl_url_set(u, CURLUPART_URL, url, 0) == CURLUE_OK) o = originOf(u);
  curl_url_cleanup(u);
  return o;
}

Failure noReply(std::string text, std::string_view detail, Cause cause, Kind kind = Kind::kNoReply) {
  if (!detail.empty()) text += " (" + std::string(detail) + ")";
  return Failure{kind, std::move(text), {}, cause};
}

// "20 s", "1,5 s", "0,3 s": a time limit as the user reads it.
std::string seconds(std::chrono::milliseconds limit) {
  long long tenths = (limit.count() + 50) / 100;
  std::string out = std::to_string(tenths / 10);
  if (tenths % 10 != 0 && tenths < 100) out += "," + std::to_string(tenths % 10);
  return out + " s";
}

// The Estonian text of a transfer that ended without a usable reply.
std::string transportText(CURLcode result, bool cut, const std::string& url, long proxy_status) {
  auto where = [&] {
    auto o = originOf(url.c_str());
    return o ? " (" + o->shown + ")" : std::string();
  };
  switch (result) {
    case CURLE_COULDNT_CONNECT:
      return "analüüsiteenusega ei saa ühendust" + where();
    case CURLE_COULDNT_RESOLVE_HOST: {
      auto o = originOf(url.c_str());
      return o ? "serveri nime „" + o->host + "“ ei leitud" : "serveri nime ei leitud";
    }
    case CURLE_COULDNT_RESOLVE_PROXY:
      return "puhverserveri nime ei leitud";
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_USE_SSL_FAILED:
      return "turvalise ühenduse (TLS) kontroll ebaõnnestus" + where();
    case CURLE_TOO_MANY_REDIRECTS:
      return "liiga palju ümbersuunamisi";
    case CURLE_UNSUPPORTED_PROTOCOL:
      return "aadressi protokoll ei ole lubatud, lubatud on http ja https";
    case CURLE_GOT_NOTHING:
      return "analüüsiteenus sulges ühenduse vastamata";
    case CURLE_WEIRD_SERVER_REPLY:
      return "analüüsiteenuse vastus ei ole loetav HTTP";
    case CURLE_BAD_CONTENT_ENCODING:
      return "analüüsiteenuse vastuse pakkimine on vigane";
    case CURLE_OUT_OF_MEMORY:
      return "mälu ei jätku";
    default:
      break;
  }
  if (proxy_status >= 300) return "puhverserver ei lasknud ühendust luua (vastus " + std::to_string(proxy_status) + ")";
  if (cut) return "analüüsiteenuse vastus katkes enne lõppu";
  if (result == CURLE_SEND_ERROR || result == CURLE_RECV_ERROR) return "ühendus analüüsiteenusega katkes";
  return "analüüsiteenus ei vasta";
}

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

struct HTTPClient {
  std::chrono::milliseconds limit{kRequestLimit};
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  std::mutex pool_mu;
  std::vector<handle> idle;

  HTTPClient() = default;
  HTTPClient(const HTTPClient&) = delete;
  HTTPClient& operator=(const HTTPClient&) = delete;

  ~HTTPClient() {
    for (handle& h : idle) {
      curl_easy_cleanup(h.easy);
      curl_multi_cleanup(h.multi);
    }
    if (share != nullptr) curl_share_cleanup(share);
  }

  handle take() {
    {
      std::lock_guard lock(pool_mu);
      if (!idle.empty()) {
        handle h = idle.back();
        idle.pop_back();
        return h;
      }
    }
    handle h{curl_multi_init(), curl_easy_init()};
    if (h.multi == nullptr || h.easy == nullptr) {
      if (h.easy != nullptr) curl_easy_cleanup(h.easy);
      if (h.multi != nullptr) curl_multi_cleanup(h.multi);
      return {};
    }
    return h;
  }

  void give(handle h) {
    {
      std::lock_guard lock(pool_mu);
      if (idle.size() < kMaxIdleHandles) {
        idle.push_back(h);
        return;
      }
    }
    curl_easy_cleanup(h.easy);
    curl_multi_cleanup(h.multi);
  }
};

namespace {

void lockShare(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  static_cast<HTTPClient*>(user)->locks[static_cast<size_t>(data)].lock();
}

void unlockShare(CURL*, curl_lock_data data, void* user) {
  static_cast<HTTPClient*>(user)->locks[static_cast<size_t>(data)].unlock();
}

std::shared_ptr<HTTPClient> defaultHTTP() {
  // Never destroyed: requests on other threads may still use it at exit.
  static auto* shared = new std::shared_ptr<HTTPClient>(NewHTTP());
  return *shared;
}

}  // namespace

std::shared_ptr<HTTPClient> NewHTTP(std::chrono::milliseconds limit) {
  globalInit();
  auto h = std::make_shared<HTTPClient>();
  h->limit = limit;
  h->share = curl_share_init();
  if (h->share != nullptr) {
    curl_share_setopt(h->share, CURLSHOPT_LOCKFUNC, lockShare);
    curl_share_setopt(h->share, CURLSHOPT_UNLOCKFUNC, unlockShare);
    curl_share_setopt(h->share, CURLSHOPT_USERDATA, h.get());
    curl_share_setopt(h->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(h->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  return h;
}

namespace {

// The request's checks: nothing is sent when any part of it is unfit.
Failure checkRequest(const Client& c, std::string_view method, std::string_view actor, const std::string& url) {
  if (!validMethod(method)) return requestFailure("vigane meetod");
  if (url.find('\0') != std::string::npos) return requestFailure("vigane aadress");
  if (CURLU* u = curl_url()) {
    CURLUcode uc = curl_url_set(u, CURLUPART_URL, url.c_str(), 0);
    curl_url_cleanup(u);
    if (uc != CURLUE_OK) return requestFailure(std::string("vigane aadress: ") + curl_url_strerror(uc));
  }
  // A header value must never be split into two headers; the messages do
  // not repeat the values.
  if (hasBreak(c.Token)) return requestFailure("päise „Authorization“ väärtuses on reavahetus või NUL-märk");
  if (hasBreak(actor)) return requestFailure("päise „X-Zq-Actor“ väärtuses on reavahetus või NUL-märk");
  return {};
}

// The request's headers; the caller frees the list.
curl_slist* requestHeaders(const Client& c, std::string_view actor, bool has_body) {
  curl_slist* headers = nullptr;
  auto add = [&](const std::string& h) {
    if (curl_slist* next = curl_slist_append(headers, h.c_str())) headers = next;
  };
  add("Accept: application/json");
  if (has_body) add("Content-Type: application/json");
  if (!c.Token.empty()) add("Authorization: Bearer " + c.Token);
  if (!actor.empty()) add("X-Zq-Actor: " + std::string(actor));
  return headers;
}

// The easy handle's options for one request; method_text, headers, body and
// t outlive the transfer.
void setOptions(CURL* e, CURLSH* share, const std::string& url, std::int64_t timeout_ms, curl_slist* headers,
                transfer& t, std::string_view method, const std::string& method_text, const std::string* body) {
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  // Once on https, redirects stay on https (the header callback says why).
  bool secure = startsWithFold(url, "https:");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, secure ? "https" : "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
  // Custom Authorization headers stay with the first host, port and scheme.
  curl_easy_setopt(e, CURLOPT_UNRESTRICTED_AUTH, 0L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(1, timeout_ms)));
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
  if (share != nullptr) curl_easy_setopt(e, CURLOPT_SHARE, share);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.message);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  if (body != nullptr) {
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, body->data());
    if (method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method_text.c_str());
  } else if (method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method_text.c_str());
  }
}

// How the transfer loop ended.
struct loopEnd {
  CURLcode result = CURLE_OK;
  Cause stopped = Cause::kNone;  // cancelled or past the deadline
  bool failed = false;           // the multi interface itself failed
};

// Runs the transfer of e in h.multi, polling at most kPollInterval at a time
// so that a cancellation or the deadline stops it promptly.
loopEnd runTransfer(const handle& h, CURL* e, const Context& ctx) {
  loopEnd end;
  if (curl_multi_add_handle(h.multi, e) != CURLM_OK) {
    end.failed = true;
    end.result = CURLE_FAILED_INIT;
    return end;
  }
  for (;;) {
    int running = 0;
    if (curl_multi_perform(h.multi, &running) != CURLM_OK) {
      end.failed = true;
      end.result = CURLE_FAILED_INIT;
      break;
    }
    if (running == 0) {
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(h.multi, &queued)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) end.result = msg->data.result;
      }
      break;
    }
    if (ctx.cancelled && ctx.cancelled->load()) {
      end.stopped = Cause::kCancelled;
      break;
    }
    if (std::chrono::steady_clock::now() >= ctx.deadline) {
      end.stopped = Cause::kDeadline;
      break;
    }
    if (curl_multi_poll(h.multi, nullptr, 0, kPollInterval, nullptr) != CURLM_OK) {
      end.failed = true;
      end.result = CURLE_FAILED_INIT;
      break;
    }
  }
  curl_multi_remove_handle(h.multi, e);
  return end;
}

// The failure of a transfer that broke off: a status below 300 came, so the
// reply is cut off; otherwise there is none.
Failure brokenOff(const transfer& t, CURL* e, loopEnd end, bool deadline_first, std::chrono::milliseconds timeout,
                  const std::string& url) {
  Kind kind = t.arrived ? Kind::kCutOff : Kind::kNoReply;
  const CURLcode result = end.result;
  Cause stopped = end.stopped;
  std::string detail = t.message[0] != '\0' ? t.message : curl_easy_strerror(result);
  if (result == CURLE_OPERATION_TIMEDOUT && deadline_first) stopped = Cause::kDeadline;
  std::string late = t.arrived ? "analüüsiteenuse vastus ei jõudnud " + seconds(timeout) + " jooksul kohale"
                               : "analüüsiteenus ei vastanud " + seconds(timeout) + " jooksul";
  if (!t.refused.empty()) return noReply(t.refused, "", Cause::kNone, kind);
  if (stopped == Cause::kCancelled) return noReply("päring katkestati", "", stopped, kind);
  if (stopped == Cause::kDeadline && result != CURLE_OPERATION_TIMEDOUT) return noReply(late, "", stopped, kind);
  if (result == CURLE_OPERATION_TIMEDOUT) return noReply(late, detail, stopped, kind);
  if (t.over_limit) {
    return noReply("analüüsiteenuse vastus on liiga suur (üle " + std::to_string(kMaxReply >> 20) + " MiB)", "",
                   Cause::kNone, kind);
  }
  char* current = nullptr;
  curl_easy_getinfo(e, CURLINFO_EFFECTIVE_URL, &current);
  long proxy_status = 0;
  curl_easy_getinfo(e, CURLINFO_HTTP_CONNECTCODE, &proxy_status);
  return noReply(transportText(result, t.arrived, current != nullptr ? current : url, proxy_status), detail,
                 Cause::kNone, kind);
}

}  // namespace

Failure Send(const Client& c, const Context& ctx, std::string_view method, std::string_view path,
             std::string_view actor, const std::string* body, long& status, std::string& bytes) {
  status = 0;
  bytes.clear();

  // Build the request; nothing is sent when any part of it is unfit.
  std::string url = c.BaseURL;
  url.append(path);
  if (Failure unfit = checkRequest(c, method, actor, url)) return unfit;

  auto now = std::chrono::steady_clock::now();
  if (ctx.cancelled && ctx.cancelled->load()) return noReply("päring katkestati", "", Cause::kCancelled);
  if (now >= ctx.deadline) return noReply("aeg sai otsa enne päringu saatmist", "", Cause::kDeadline);

  std::shared_ptr<HTTPClient> layer = c.HTTP ? c.HTTP : defaultHTTP();
  auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(layer->limit);
  bool deadline_first = ctx.deadline - now <= limit;
  auto timeout = deadline_first
                     ? std::chrono::ceil<std::chrono::milliseconds>(ctx.deadline - now)
                     : limit;

  curl_slist* headers = requestHeaders(c, actor, body != nullptr);
  handle h = layer->take();
  if (h.easy == nullptr) {
    curl_slist_free_all(headers);
    return noReply("mälu ei jätku", curl_easy_strerror(CURLE_OUT_OF_MEMORY), Cause::kNone);
  }
  CURL* e = h.easy;
  curl_easy_reset(e);
  transfer t;
  t.easy = e;
  t.bytes = &bytes;
  t.has_body = body != nullptr;
  std::string method_text(method);
  setOptions(e, layer->share, url, timeout.count(), headers, t, method, method_text, body);

  const loopEnd end = runTransfer(h, e, ctx);

  // A whole reply is used as it came; of a reply that broke off, only an
  // error status is used, with what was read of its body.
  bool whole = !end.failed && end.stopped == Cause::kNone && end.result == CURLE_OK;
  bool error_status = t.arrived && t.status >= 300;
  Failure failure;
  if (whole || error_status) {
    status = t.status;
    if (whole) curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  } else {
    failure = brokenOff(t, e, end, deadline_first, timeout, url);
  }

  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, nullptr);
  curl_slist_free_all(headers);
  layer->give(h);

  if (failure) bytes.clear();
  return failure;
}

Failure RedirectRefusal(std::string_view from, std::string_view location, bool keeps_body) {
  CURLU* u = curl_url();
  if (u == nullptr) return {};
  std::string from_text(from), location_text(location);
  std::optional<origin> before, after;
  if (curl_url_set(u, CURLUPART_URL, from_text.c_str(), 0) == CURLUE_OK) {
    before = originOf(u);
    // A relative location is resolved against the address it came from.
    if (curl_url_set(u, CURLUPART_URL, location_text.c_str(), 0) == CURLUE_OK) after = originOf(u);
  }
  curl_url_cleanup(u);
  // What cannot be read here is left to the layer, which refuses it too.
  if (!before || !after) return {};
  if (before->scheme == "https" && after->scheme == "http") {
    return noReply("analüüsiteenus suunas päringu krüpteerimata aadressile (" + after->shown + "); seda ei järgita",
                   "", Cause::kNone);
  }
  if (keeps_body &&
      (before->scheme != after->scheme || before->host != after->host || before->port != after->port)) {
    return noReply("analüüsiteenus suunas päringu teisele aadressile (" + after->shown +
                       "); päringu sisu sinna ei saadeta",
                   "", Cause::kNone);
  }
  return {};
}

}  // namespace client
