// A small scriptable HTTP/1.1 server on 127.0.0.1 for tests and benchmarks.
//
//   client::testing::Server server([](const Request& r) { return JSONReply(200, "[]"); });
//   ... requests to server.URL() ...
//   EXPECT_EQ(server.Requests()[0].target, "/v1/analyses?owner=");
//
// It listens on a free port, serves every connection on a thread of its own
// (keep-alive, one request after another), records each request as received
// and answers with what the handler returns: a canned reply, or one that
// holds back its headers, stalls, cuts its body or answers nothing. Everything it waits for
// ends when the client goes away or the server stops; nothing in it depends
// on timing. The destructor stops it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace client::testing {

// One request as the server received it.
struct Request {
  std::string method, target, version;                       // from the request line
  std::vector<std::pair<std::string, std::string>> headers;  // in order, names as sent
  std::string body;
  std::string raw;  // request line, headers and body exactly as received

  // The value of the first header with this name (letter case ignored).
  std::optional<std::string> Header(std::string_view name) const;
  // How many headers have this name.
  int Count(std::string_view name) const;
};

// What the server does with one request.
struct Reply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // Content-Length is added unless given
  std::string body;
  std::shared_ptr<const std::string> shared_body;  // sent instead of body when set (large replies)
  std::chrono::milliseconds delay{0};  // wait this long before answering
  bool hold = false;     // answer nothing until the client goes away or the server stops
  bool drop = false;     // close the connection at once without answering
  size_t cut_at = std::string::npos;  // send only this many body bytes, then close (or stall)
  bool stall = false;    // after what was sent, stay silent until the client goes away
  bool close = false;    // close the connection after the reply
  std::string raw;       // when not empty, sent verbatim instead of status, headers and body
};

// A reply with a JSON content type.
Reply JSONReply(int status, std::string body);

// A redirect to location.
Reply Redirect(int status, std::string location);

using Handler = std::function<Reply(const Request&)>;

class Server {
 public:
  explicit Server(Handler handler);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // "http://127.0.0.1:PORT" (no trailing slash).
  std::string URL() const;
  // The same server as "http://localhost:PORT".
  std::string LocalhostURL() const;
  int Port() const { return port_; }

  // Every request received so far, in order.
  std::vector<Request> Requests() const;
  // Connections accepted so far.
  int Connections() const { return connections_.load(); }

  // Stops accepting, ends every wait and joins every thread. Idempotent.
  void Stop();

 private:
  void acceptLoop();
  void serve(int fd);

  Handler handler_;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};  // written to when the server stops
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::thread acceptor_;
  mutable std::mutex mu_;
  std::vector<std::thread> workers_;
  std::vector<Request> requests_;
};

// A port on 127.0.0.1 that was free a moment ago (for programs that need a
// port number before they start).
int FreePort();

}  // namespace client::testing
