// kaalukoda-fixture-server: answers the analysis service's three requests
// from analysis documents on disk, on 127.0.0.1, for screenshots and trials
// of the desktop program without the real service.
//
//   kaalukoda-fixture-server FILE.json...
//
// Prints its base address on the first line of standard output and serves
// until it gets SIGINT or SIGTERM. The list holds the documents in the order
// given; GET by id answers the document, 404 for an unknown id; POST answers
// the first document given, with the posted idea in it.
#include <csignal>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "client/client.h"
#include "testing/http_server.h"
#include "core/analysis/analysis.h"
#include "core/base/json.h"
#include "core/store/store.h"

namespace {

struct idea {
  std::string Idea;
};

constexpr auto JsonFields(const idea*) { return std::tuple{core::base::json::F("idea", &idea::Idea)}; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::string unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

client::testing::Reply problem(int status, const char* title, const char* detail) {
  client::Error e{status, title, detail};
  return client::testing::JSONReply(status, *core::base::json::Write(e));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "kasutus: kaalukoda-fixture-server FAIL.json...\n");
    return 2;
  }
  std::vector<core::analysis::Analysis> docs;
  for (int i = 1; i < argc; ++i) {
    std::ifstream in(argv[i], std::ios::binary);
    std::stringstream buf;
    buf << in.rdbuf();
    auto a = core::base::json::Read<core::analysis::Analysis>(buf.str());
    if (!in || !a.ok()) {
      std::fprintf(stderr, "faili „%s“ ei saa lugeda: %s\n", argv[i], a.ok() ? "" : a.error().message.c_str());
      return 1;
    }
    docs.push_back(std::move(*a));
  }

  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);  // the server's threads inherit the mask

  client::testing::Server server([&docs](const client::testing::Request& r) {
    const std::string path = r.target.substr(0, r.target.find('?'));
    if (r.method == "GET" && path == "/v1/analyses") {
      std::vector<core::store::Summary> list;
      for (const auto& a : docs) list.push_back({a.ID, a.Title, a.Seeded, a.UpdatedAt});
      return client::testing::JSONReply(200, *core::base::json::Write(list));
    }
    const std::string prefix = "/v1/analyses/";
    if (r.method == "GET" && path.starts_with(prefix)) {
      const std::string id = unescape(path.substr(prefix.size()));
      for (const auto& a : docs) {
        if (a.ID == id) return client::testing::JSONReply(200, *core::base::json::Write(a));
      }
      return problem(404, "Not Found", "analüüsi ei leitud");
    }
    if (r.method == "POST" && path == "/v1/analyses") {
      auto body = core::base::json::Read<idea>(r.body);
      if (!body.ok()) return problem(400, "Bad Request", "päringu keha ei ole JSON");
      core::analysis::Analysis a = docs.front();
      a.Idea = body->Idea;
      a.Seeded = false;
      return client::testing::JSONReply(201, *core::base::json::Write(a));
    }
    return problem(404, "Not Found", "");
  });
  std::printf("%s\n", server.URL().c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop, &sig);
  server.Stop();
  return 0;
}
