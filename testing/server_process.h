// Starts build/bin/kaalukoda-server as a real process for end-to-end tests.
//
//   auto server = tests::StartServer();            // 127.0.0.1, a free port, --db :memory:
//   ASSERT_TRUE(server.ok()) << server.error().message;
//   client::NewClient((*server)->url, "") ...;
//
// The server listens on port 0 and writes the chosen port to a file; Start
// waits for that file (at most ten seconds) and fails early when the process
// exits first. The destructor stops the process (SIGKILL if it still runs)
// and removes its files.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "core/base/result.h"

namespace tests {

struct ServerProcess {
  pid_t pid = -1;
  int port = 0;
  std::string url;       // "http://127.0.0.1:PORT"
  std::string dir;       // a temporary directory of this process (port file, log)
  std::string log_path;  // the server's standard error

  ~ServerProcess();

  // The server's standard error so far (its access log and messages).
  std::string Log() const;
  // Sends sig and waits at most ten seconds for the exit; the exit code, or
  // -1 when it was ended by a signal or did not exit in time (then killed).
  int Stop(int sig);
  // SIGKILL without waiting for anything in flight; reaps the process.
  void Kill();
};

// Starts kaalukoda-server with --listen 127.0.0.1:0, a port file and the
// given arguments (by default --db :memory:), with extra environment entries
// ("NAME=value") on top of this process's environment.
[[nodiscard]] core::base::Result<std::unique_ptr<ServerProcess>> StartServer(std::vector<std::string> args = {"--db", ":memory:"},
                                                               std::vector<std::string> env = {});

// The outcome of a program run to its end.
struct Run {
  int code = -1;  // exit code; -1 when it was killed or did not start
  std::string out, err;
};

// Runs the program at path with args, exactly env and input as its standard
// input, with its standard output and error in files; kills it after `seconds`.
Run RunProgram(const std::string& path, const std::vector<std::string>& args, const std::vector<std::string>& env,
               int seconds = 60, const std::string& input = "");

// The bytes of a file ("" when it cannot be read).
std::string Slurp(const std::string& path);

// A TCP connection to 127.0.0.1:port, or -1; when read_seconds > 0 its reads
// give up after that many seconds; when receive_buffer > 0 the socket's
// receive buffer is that many bytes, as a client that reads slowly has.
int ConnectLoopback(int port, int read_seconds = 0, int receive_buffer = 0);

// The path of a program in the build's bin directory.
std::string BinPath(const std::string& name);

}  // namespace tests
