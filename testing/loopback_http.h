// A small HTTP/1.1 client for tests against a service on loopback: one
// keep-alive connection per Conn, over libcurl, every request bounded in time.
//
//   tests::http::Conn c("http://127.0.0.1:8787");
//   auto r = c.Do("PATCH", "/v1/analyses/x", R"({"horizon":7})", {"If-Match: \"2\""});
//   if (r.status == 0) { /* no answer: r.error says why */ }
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace tests::http {

struct Response {
  int status = 0;  // 0: no answer (refused, reset, timed out)
  std::string body, error;
  std::vector<std::pair<std::string, std::string>> headers;

  // The value of the first header called name (any case), or "".
  std::string Header(std::string_view name) const;
};

struct Conn {
  explicit Conn(std::string base, int timeout_seconds = 20);
  Conn(Conn&&) noexcept;
  Conn& operator=(Conn&&) noexcept;
  ~Conn();

  // Sends one request to base + path; a body is sent as application/json.
  Response Do(const std::string& method, const std::string& path, const std::string& body = "",
              const std::vector<std::string>& headers = {});

  std::string base;
  int timeout_seconds;
  void* curl = nullptr;
};

}  // namespace tests::http
