// The HTTP layer over libcurl.
//
// Each request runs on an easy handle taken from a small pool; a handle sits
// in a multi handle of its own, which keeps its connections open between
// requests, and the handles share one DNS cache and one TLS session cache.
// The transfer loop polls at most kPollInterval at a time, so a cancelled
// context stops the transfer promptly; the deadline is also the transfer's
// time limit.
#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>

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
    if (value.find_first_not_of(" \t\r\n") != std::string_view::npos) t->redirecting = true;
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
    return room == len ? len : 0;
  }
  t->bytes->append(data, len);
  return len;
}

Failure requestFailure(std::string reason) {
  return Failure{Kind::kRequest, "päringut ei saa koostada: " + std::move(reason), {}, Cause::kNone};
}

Failure noReply(std::string_view layer_message, Cause cause) {
  return Failure{Kind::kNoReply, "analüüsiteenus ei vasta: " + std::string(layer_message), {}, cause};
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

Failure Send(const Client& c, const Context& ctx, std::string_view method, std::string_view path,
             std::string_view actor, const std::string* body, long& status, std::string& bytes) {
  status = 0;
  bytes.clear();

  // Build the request; nothing is sent when any part of it is unfit.
  if (!validMethod(method)) return requestFailure("vigane meetod");
  std::string url = c.BaseURL;
  url.append(path);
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

  auto now = std::chrono::steady_clock::now();
  if (ctx.cancelled && ctx.cancelled->load()) return noReply("request cancelled", Cause::kCancelled);
  if (now >= ctx.deadline) return noReply("deadline passed before the request was sent", Cause::kDeadline);

  std::shared_ptr<HTTPClient> layer = c.HTTP ? c.HTTP : defaultHTTP();
  auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(layer->limit);
  bool deadline_first = ctx.deadline - now <= limit;
  auto timeout = deadline_first
                     ? std::chrono::ceil<std::chrono::milliseconds>(ctx.deadline - now)
                     : limit;

  curl_slist* headers = nullptr;
  auto add = [&](const std::string& h) {
    if (curl_slist* next = curl_slist_append(headers, h.c_str())) headers = next;
  };
  add("Accept: application/json");
  if (body != nullptr) add("Content-Type: application/json");
  if (!c.Token.empty()) add("Authorization: Bearer " + c.Token);
  if (!actor.empty()) add("X-Zq-Actor: " + std::string(actor));

  handle h = layer->take();
  if (h.easy == nullptr) {
    curl_slist_free_all(headers);
    return noReply(curl_easy_strerror(CURLE_OUT_OF_MEMORY), Cause::kNone);
  }
  CURL* e = h.easy;
  curl_easy_reset(e);
  transfer t;
  t.easy = e;
  t.bytes = &bytes;

  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
  // Custom Authorization headers stay with the first host, port and scheme.
  curl_easy_setopt(e, CURLOPT_UNRESTRICTED_AUTH, 0L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(1, timeout.count())));
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
  if (layer->share != nullptr) curl_easy_setopt(e, CURLOPT_SHARE, layer->share);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.message);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  std::string method_text(method);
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

  CURLcode result = CURLE_OK;
  Cause stopped = Cause::kNone;
  bool failed_loop = false;
  if (curl_multi_add_handle(h.multi, e) != CURLM_OK) {
    failed_loop = true;
    result = CURLE_FAILED_INIT;
  } else {
    for (;;) {
      int running = 0;
      if (curl_multi_perform(h.multi, &running) != CURLM_OK) {
        failed_loop = true;
        result = CURLE_FAILED_INIT;
        break;
      }
      if (running == 0) {
        int queued = 0;
        while (CURLMsg* msg = curl_multi_info_read(h.multi, &queued)) {
          if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) result = msg->data.result;
        }
        break;
      }
      if (ctx.cancelled && ctx.cancelled->load()) {
        stopped = Cause::kCancelled;
        break;
      }
      if (std::chrono::steady_clock::now() >= ctx.deadline) {
        stopped = Cause::kDeadline;
        break;
      }
      if (curl_multi_poll(h.multi, nullptr, 0, kPollInterval, nullptr) != CURLM_OK) {
        failed_loop = true;
        result = CURLE_FAILED_INIT;
        break;
      }
    }
    curl_multi_remove_handle(h.multi, e);
  }

  // The status line and headers of the final reply came: the reply is used
  // with whatever part of its body was read before a failure.
  bool arrived = !failed_loop && stopped == Cause::kNone && result == CURLE_OK;
  arrived = arrived || t.arrived;
  std::string layer_message;
  if (arrived) {
    status = t.status;
    if (result == CURLE_OK && stopped == Cause::kNone) curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  } else if (stopped == Cause::kCancelled) {
    layer_message = "request cancelled";
  } else if (stopped == Cause::kDeadline) {
    layer_message = "deadline passed";
  } else {
    layer_message = t.message[0] != '\0' ? t.message : curl_easy_strerror(result);
    if (result == CURLE_OPERATION_TIMEDOUT && deadline_first) stopped = Cause::kDeadline;
  }

  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, nullptr);
  curl_slist_free_all(headers);
  layer->give(h);

  if (!arrived) {
    bytes.clear();
    return noReply(layer_message, stopped);
  }
  return {};
}

}  // namespace client
