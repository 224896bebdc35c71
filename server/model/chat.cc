/*
 * Sends chat-completions requests over libcurl and builds their bodies. Post sets up one easy
 * handle per call. A Sink pointing into the returned Exchange collects the body through onBody,
 * capped at kMaxReplyBytes, and the Retry-After value through onHeader. After the transfer, Post
 * maps libcurl's result code to a Failure. The string helpers are used for building requests:
 * Neutralise breaks up runs of angle brackets so that DataBlock's "<<<" and ">>>" markers cannot
 * be forged inside the data. Messages and RequestBody assemble the JSON around values quoted by
 * jsonString.
 */
#include "server/model/chat.h"

#include <curl/curl.h>

#include <mutex>

#include "core/base/json.h"

namespace server::model {
namespace {

// over records that the size cap stopped the transfer, because libcurl itself reports only a write
// error.
struct Sink {
  std::string* body;
  std::string* retry_after;
  bool over = false;
};

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* s = static_cast<Sink*>(user);
  size_t len = size * n;
  // The check comes before the append, so body never grows past kMaxReplyBytes. Returning fewer
  // bytes than were handed over makes libcurl abort.
  if (s->body->size() + len > kMaxReplyBytes) {
    s->over = true;
    return 0;  // stops the transfer
  }
  s->body->append(data, len);
  return len;
}

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* s = static_cast<Sink*>(user);
  size_t len = size * n;
  std::string_view line(data, len);
  // Several replies' headers can arrive through one handle, for example an interim 100 reply.
  // Clearing on each status line keeps only the last reply's Retry-After.
  if (line.starts_with("HTTP/")) s->retry_after->clear();  // a new reply begins
  constexpr std::string_view kName = "retry-after:";
  // The header name is matched without regard to case. For example, "Retry-After: 30\r\n" leaves
  // "30" after the trimming below.
  if (line.size() > kName.size()) {
    bool match = true;
    for (size_t i = 0; i < kName.size() && match; ++i) {
      char c = line[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      match = c == kName[i];
    }
    if (match) {
      std::string_view v = line.substr(kName.size());
      while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
      while (!v.empty() && (v.back() == '\r' || v.back() == '\n' || v.back() == ' ')) v.remove_suffix(1);
      *s->retry_after = std::string(v);
    }
  }
  return len;
}

// curl_global_init must not race with other threads; call_once runs it exactly once, whichever
// thread calls Post first.
void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// A JSON string literal, quotes and escapes included, for pasting into the hand-built bodies
// below.
std::string jsonString(std::string_view s) {
  std::string out;
  core::base::json::Writer w(out);
  w.String(s);
  w.Finish();
  return out;
}

}  // namespace

Exchange Post(const Endpoint& endpoint, std::string_view body, std::chrono::milliseconds timeout) {
  globalInit();
  Exchange out;
  CURL* e = curl_easy_init();
  if (e == nullptr) {
    out.failure = Failure::kOther;
    out.error = "libcurl ei käivitu";
    return out;
  }
  std::string url = endpoint.url;
  while (!url.empty() && url.back() == '/') url.pop_back();
  url += "/chat/completions";
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "Content-Type: application/json");
  headers = curl_slist_append(headers, "Accept: application/json");
  // An empty "Expect:" stops libcurl from sending Expect: 100-continue and waiting before the
  // body.
  headers = curl_slist_append(headers, "Expect:");
  std::string auth;
  if (!endpoint.key.empty()) {
    auth = "Authorization: Bearer " + endpoint.key;
    headers = curl_slist_append(headers, auth.c_str());
  }
  Sink sink{&out.body, &out.retry_after};
  char message[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_NOPROXY, "127.0.0.1,localhost,::1");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(e, CURLOPT_POST, 1L);
  // libcurl does not copy POSTFIELDS, so body must stay alive until curl_easy_perform returns,
  // which it does within this call.
  curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  // A zero timeout would mean no limit to libcurl, so the limit is at least 1 ms.
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(1, timeout.count())));
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &sink);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, message);
  // An empty string accepts every encoding libcurl supports; onBody receives decoded bytes, so the
  // cap applies after decompression.
  curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
  CURLcode rc = curl_easy_perform(e);
  // The status is read even when the transfer failed; it stays 0 when no reply arrived.
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &out.status);
  curl_easy_cleanup(e);
  curl_slist_free_all(headers);
  // The key lived in auth; nothing else keeps it.
  std::fill(auth.begin(), auth.end(), '\0');
  if (rc == CURLE_OK) return out;
  out.error = message[0] != '\0' ? message : curl_easy_strerror(rc);
  // The cap is tested first because its abort surfaces as a write error that would otherwise count
  // as kOther.
  if (sink.over) {
    out.failure = Failure::kTooLarge;
  } else if (rc == CURLE_OPERATION_TIMEDOUT) {
    out.failure = Failure::kTimeout;
  } else if (rc == CURLE_COULDNT_CONNECT || rc == CURLE_COULDNT_RESOLVE_HOST || rc == CURLE_COULDNT_RESOLVE_PROXY) {
    out.failure = Failure::kConnect;
  } else {
    out.failure = Failure::kOther;
  }
  // A partial body is dropped on any failure, so callers never parse a cut-off reply.
  out.body.clear();
  return out;
}

std::string Host(std::string_view url) {
  size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return "";
  std::string_view rest = url.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  // rfind takes the last "@", so an "@" inside a password cannot leave part of it in the host.
  if (size_t at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);  // no user info
  // If the closing bracket is missing, find returns npos, npos + 1 wraps to 0, and the result is
  // empty.
  if (rest.starts_with("[")) return std::string(rest.substr(0, rest.find(']') + 1));
  return std::string(rest.substr(0, rest.find(':')));
}

std::string Neutralise(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Runs of one or two characters are kept: "a<<b" stays as it is, while "<<<<" becomes four "‹".
  for (size_t i = 0; i < text.size();) {
    char c = text[i];
    if (c == '<' || c == '>') {
      size_t j = i;
      while (j < text.size() && text[j] == c) ++j;
      if (j - i >= 3) {
        for (size_t k = i; k < j; ++k) out += c == '<' ? "‹" : "›";
      } else {
        out.append(text.substr(i, j - i));
      }
      i = j;
    } else {
      out.push_back(c);
      ++i;
    }
  }
  return out;
}

// The data is neutralised first, so nothing inside it can close the block early.
std::string DataBlock(std::string_view data) { return "<<<\n" + Neutralise(data) + "\n>>>"; }

std::string Messages(std::string_view system, std::string_view user) {
  return R"([{"role":"system","content":)" + jsonString(system) + R"(},{"role":"user","content":)" +
         jsonString(user) + "}]";
}

std::string RequestBody(std::string_view model, std::string_view messages, std::string_view name,
                        std::string_view schema) {
  std::string out = R"({"model":)" + jsonString(model) + R"(,"messages":)" + std::string(messages) +
                    R"(,"temperature":0)";
  // With an empty schema, response_format is left out and the reply format is not constrained.
  if (!schema.empty()) {
    out += R"(,"response_format":{"type":"json_schema","json_schema":{"name":)" + jsonString(name) +
           R"(,"strict":true,"schema":)" + std::string(schema) + "}}";
  }
  out += "}";
  return out;
}

}  // namespace server::model
