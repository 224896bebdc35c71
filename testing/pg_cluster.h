// A throwaway PostgreSQL cluster for tests and benchmarks: Debian's initdb
// and pg_ctl start one in a temporary folder, listening on 127.0.0.1 at a
// free port with a socket folder of its own, and everything is removed
// afterwards. Run as root, the cluster runs as the user "nobody".
//
//   auto& pg = server::pg_testing::Shared();          // one per program
//   std::string url = server::pg_testing::NewDatabase(pg).value();
//   auto db = server::OpenStore(url);
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "core/base/result.h"

namespace server::pg_testing {

struct Cluster {
  std::string dir;       // the temporary folder: data/, socket/, log
  std::string bin;       // the folder of initdb and pg_ctl
  int port = 0;
  std::string user = "kaalukoda";
  std::string password;  // the superuser's, asked for on every TCP connection
  bool running = false;
  bool as_nobody = false;  // root runs the cluster as "nobody"
  int guard_fd = -1;       // closing it makes the guard stop the cluster and remove dir
  pid_t guard = -1;        // stops and removes the cluster also when this program dies
  int databases = 0;

  ~Cluster();  // stops the cluster and removes its folder
};

// Starts a new cluster; an Estonian message when PostgreSQL is missing or
// does not start.
core::base::Result<std::unique_ptr<Cluster>> Start();

// Stops the running cluster (fast shutdown) or starts it again on its port.
core::base::Result<bool> Stop(Cluster& c);
core::base::Result<bool> Restart(Cluster& c);

// The URL of database name in c ("postgresql://kaalukoda:…@127.0.0.1:port/name?sslmode=disable").
std::string URL(const Cluster& c, const std::string& name);

// A new empty database (UTF-8, from template0) and its URL.
core::base::Result<std::string> NewDatabase(Cluster& c);

// Runs one statement as the superuser on the database of url, with params
// bound; the rows as texts (NULL as "").
core::base::Result<std::vector<std::vector<std::string>>> Query(const std::string& url, const std::string& sql,
                                                                 const std::vector<std::string>& params = {});

// The cluster of this program, started on first use and removed at exit. A
// cluster that cannot start ends the program with status 1 and the reason:
// a test that needs PostgreSQL never passes without it.
Cluster& Shared();

}  // namespace server::pg_testing
