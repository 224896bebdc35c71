/*
 * Wraps one libcurl easy handle per Conn, reused by every Do call so libcurl can keep the
 * connection open between requests. Do resets the handle's options, sets URL, method, timeouts and
 * the two callbacks that fill a Response, sends, and reads the status. Moves hand the handle over
 * and the destructor cleans it up.
 */
#include "testing/loopback_http.h"

#include <curl/curl.h>

#include <strings.h>

namespace tests::http {

std::string Response::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    // Lengths are compared first, so strncasecmp checks the whole name. An absent header and an
    // empty one both give "".
    if (k.size() == name.size() && strncasecmp(k.data(), name.data(), k.size()) == 0) return v;
  }
  return "";
}

// curl_easy_init may return null; Do reports that instead of sending.
Conn::Conn(std::string b, int timeout) : base(std::move(b)), timeout_seconds(timeout), curl(curl_easy_init()) {}

Conn::Conn(Conn&& o) noexcept : base(std::move(o.base)), timeout_seconds(o.timeout_seconds), curl(o.curl) {
  // Only one object may clean up the handle.
  o.curl = nullptr;
}

Conn& Conn::operator=(Conn&& o) noexcept {
  std::swap(base, o.base);
  std::swap(timeout_seconds, o.timeout_seconds);
  // The moved-from object takes this object's old handle and cleans it up in its own destructor.
  std::swap(curl, o.curl);
  return *this;
}

Conn::~Conn() {
  if (curl != nullptr) curl_easy_cleanup(static_cast<CURL*>(curl));
}

namespace {

size_t onBody(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  // Returning any other count makes libcurl abort the transfer.
  return size * n;
}

size_t onHeader(char* data, size_t size, size_t n, void* out) {
  std::string line(data, size * n);
  auto* r = static_cast<Response*>(out);
  // Interim responses also pass through here, so the headers kept are those of the final response.
  if (line.starts_with("HTTP/")) r->headers.clear();  // a new response (after 100 Continue)
  if (size_t colon = line.find(':'); colon != std::string::npos) {
    std::string value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.erase(0, 1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) value.pop_back();
    r->headers.emplace_back(line.substr(0, colon), value);
  }
  return size * n;
}

}  // namespace

Response Conn::Do(const std::string& method, const std::string& path, const std::string& body,
                  const std::vector<std::string>& headers) {
  Response r;
  CURL* c = static_cast<CURL*>(curl);
  if (c == nullptr) {
    r.error = "curl_easy_init failed";
    return r;
  }
  // Clears options left by the previous request while keeping libcurl's open connections.
  curl_easy_reset(c);
  const std::string url = base + path;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(c, CURLOPT_TIMEOUT, static_cast<long>(timeout_seconds));
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 5L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // An empty proxy ignores proxy settings from the environment.
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &r.body);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &r);
  // Without NOBODY a HEAD request would wait for a body that never comes.
  if (method == "HEAD") curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  curl_slist* list = nullptr;
  bool typed = false;  // the caller gave a Content-Type of its own
  for (const auto& h : headers) {
    list = curl_slist_append(list, h.c_str());
    // 13 is the length of "Content-Type:".
    if (h.size() >= 13 && strncasecmp(h.c_str(), "Content-Type:", 13) == 0) typed = true;
  }
  if (!body.empty()) {
    if (!typed) list = curl_slist_append(list, "Content-Type: application/json");
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  }
  // An empty "Expect:" removes libcurl's "Expect: 100-continue", so a body goes out without
  // waiting for an interim reply.
  list = curl_slist_append(list, "Expect:");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
  CURLcode rc = curl_easy_perform(c);
  curl_slist_free_all(list);
  if (rc != CURLE_OK) {
    // 0 marks a request with no answer; error holds libcurl's text.
    r.status = 0;
    r.error = curl_easy_strerror(rc);
    return r;
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  r.status = static_cast<int>(status);
  return r;
}

}  // namespace tests::http
