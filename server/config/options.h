// The service's command line: the flags of kaalukoda-server as Options.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.h"

namespace server {

struct Options {
  std::string host = "127.0.0.1";
  int port = 8787;                 // 0: any free port
  std::string db;                  // empty: DefaultDatabasePath(); ":memory:" for this process only
  std::string population;          // CSV file; empty: the built-in sample table
  bool population_official = false;  // --population-official: the operator vouches that the file is official statistics
  std::string port_file;           // when set, the chosen port is written there once listening
  bool samples = true;             // load the sample analyses into an empty database
  int create_rate = 30;            // creations per actor and minute (also the burst)
  int write_rate = 60;             // answers, edits and restores per analysis, actor and minute (also the burst)
  int max_pending = 16;            // creations under way at once; more get 503
  int threads = 32;                // threads that run requests (sockets are served by two others)
  int max_per_address = 256;       // open connections from one client address; more get 503
  // --listen unix:PATH: a Unix domain socket instead of host:port (mode
  // 0660, the group of its folder); its peer is the reverse proxy, so every
  // request's client is its X-Forwarded-For address.
  std::string unix_path;
  // Listener limits (server/http/listener.h); 0: the built-in default.
  int body_time = 0;               // --body-time: seconds for a request's body (kBodyTime)
  int reply_time = 0;              // --reply-time: seconds a reply may take at any rate (kReplyTime)
  int max_buffered_mib = 0;        // --max-buffered-mib: request bytes held at once (kMaxBufferedMiB)
  std::vector<std::string> allowed_hosts;  // names besides the listening address that Host may give
  // The addresses users reach the service at through a reverse proxy
  // ("https://kaalukoda.example.ee"), normalised: lower case, no default port.
  std::vector<std::string> public_urls;
  // Reverse proxies whose X-Forwarded-For names the client (IP addresses).
  std::vector<std::string> trusted_proxies;
  std::string users;               // users file (see server/users/users.h); empty: the shared token or none
  bool access_log_json = false;    // --access-log json: one JSON object per reply instead of a text line
  std::string metrics_host;        // --metrics-listen: /metrics only there (a loopback address); empty: on the main port
  int metrics_port = 0;
  bool help = false;
  // The language-model step; without llm_url the rule-based builder alone.
  std::string llm_url;             // API base: requests go to llm_url + "/chat/completions"
  std::string llm_model;           // the model name sent with each request
  int llm_timeout = 60;            // seconds per call
  int llm_concurrency = 4;         // model calls under way at once
  double llm_price_in = 0;         // US dollars per million tokens sent
  double llm_price_out = 0;        // US dollars per million tokens received
};

// The options of args (without the program name), or an Estonian reason.
[[nodiscard]] core::base::Result<Options> ParseArgs(const std::vector<std::string>& args);

// The origin of a public address ("https://Kaalukoda.Example.ee:443/" →
// "https://kaalukoda.example.ee"): http or https, a host name or [IPv6]
// address, an optional port, nothing after but "/"; an Estonian reason otherwise.
[[nodiscard]] core::base::Result<std::string> PublicURL(std::string_view url);

// The --help text.
std::string_view Usage();

// True when host (an address or name, IPv6 without brackets) can only be
// reached from this machine: localhost, 127.0.0.0/8 or ::1.
bool IsLoopback(const std::string& host);

}  // namespace server
