/*
 * Spawns the server binary and other programs as child processes for end-to-end tests, and opens
 * loopback TCP connections to them. StartServer makes a temporary folder for each call, spawns the
 * server with standard input and output on /dev/null and standard error in a log there, then polls
 * the port file the server writes until it ends in a newline, the child exits, or ten seconds
 * pass. ServerProcess owns the child's pid and folder: Stop and Kill reap the child and set pid to
 * -1, so the destructor kills only a child not yet reaped. RunProgram routes a program's standard
 * streams through three temporary files and reads the output files after the program has ended or
 * been killed.
 */
#include "testing/server_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

// The parent's environment, which StartServer copies so the server inherits it with the extra
// entries appended after it.
extern char** environ;

namespace tests {
namespace {

// Waits for pid for at most `seconds`; its exit code, -1 for a signal, -2 when still running.
int waitFor(pid_t pid, double seconds) {
  // Polls with WNOHANG every 20 ms instead of blocking, so the deadline can be checked between
  // polls; ten seconds allows roughly 500 polls.
  auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    // A waitpid error, such as for a pid already reaped, is reported the same way as a death by
    // signal.
    if (r < 0) return -1;
    if (std::chrono::steady_clock::now() >= until) return -2;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The folder comes from the KAALUKODA_BIN_DIR macro, and the name is joined to it with one slash.
std::string BinPath(const std::string& name) { return std::string(KAALUKODA_BIN_DIR) + "/" + name; }

ServerProcess::~ServerProcess() {
  // The child is killed and reaped before its folder, which holds the log and port file, is
  // removed.
  if (pid > 0) Kill();
  if (!dir.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
}

std::string ServerProcess::Log() const { return Slurp(log_path); }

int ServerProcess::Stop(int sig) {
  if (pid <= 0) return -1;
  ::kill(pid, sig);
  // A child still running after ten seconds is killed, and the call then reports -1, as it does
  // for a death by signal.
  int code = waitFor(pid, 10);
  if (code == -2) {
    Kill();
    return -1;
  }
  // waitFor has already reaped the child, so pid is cleared to keep Kill and the destructor from
  // signalling a pid the system may reuse.
  pid = -1;
  return code;
}

void ServerProcess::Kill() {
  if (pid <= 0) return;
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  pid = -1;
}

core::base::Result<std::unique_ptr<ServerProcess>> StartServer(std::vector<std::string> args,
                                                               std::vector<std::string> env) {
  // The pid and the counter together make each call's folder name distinct, both within this test
  // process and across test processes; remove_all first clears a folder left over from an earlier
  // process that had the same pid.
  static int counter = 0;
  auto p = std::make_unique<ServerProcess>();
  p->dir = (std::filesystem::temp_directory_path() /
            ("kaalukoda-e2e-" + std::to_string(::getpid()) + "-" + std::to_string(++counter)))
               .string();
  std::error_code ec;
  std::filesystem::remove_all(p->dir, ec);
  std::filesystem::create_directories(p->dir, ec);
  // create_directories overwrites ec, so only a failure to create the folder is reported.
  if (ec) return core::base::Error{"kausta " + p->dir + " ei saa luua: " + ec.message()};
  const std::string port_file = p->dir + "/port";
  p->log_path = p->dir + "/server.log";

  std::string bin = BinPath("kaalukoda-server");
  // Port 0 lets the kernel choose a free port; the server reports the chosen one in port_file,
  // which is polled below.
  std::vector<std::string> argv_s{bin, "--listen", "127.0.0.1:0", "--port-file", port_file};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // argv points into the strings of argv_s, so argv_s must outlive the posix_spawn call.
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_s;
  for (char** e = environ; *e != nullptr; ++e) env_s.emplace_back(*e);
  env_s.insert(env_s.end(), env.begin(), env.end());
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  // Standard error goes to the log that Log() reads and that the start-up failures quote.
  posix_spawn_file_actions_addopen(&actions, 2, p->log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  int rc = posix_spawn(&p->pid, bin.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    p->pid = -1;
    return core::base::Error{bin + " ei käivitu: " + std::strerror(rc)};
  }
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < until) {
    std::string text = Slurp(port_file);
    // The trailing newline marks the port file as completely written, so a half-written number is
    // never parsed.
    if (!text.empty() && text.back() == '\n') {
      p->port = std::atoi(text.c_str());
      p->url = "http://127.0.0.1:" + std::to_string(p->port);
      return p;
    }
    int status = 0;
    // An early exit ends the wait at once and returns the log, instead of waiting out the ten
    // seconds.
    if (::waitpid(p->pid, &status, WNOHANG) == p->pid) {
      p->pid = -1;
      return core::base::Error{"kaalukoda-server lõpetas enne kuulamist: " + p->Log()};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // On timeout, p leaves scope and its destructor kills the still-running server and removes the
  // folder.
  return core::base::Error{"kaalukoda-server ei hakanud kümne sekundi jooksul kuulama: " + p->Log()};
}

Run RunProgram(const std::string& path, const std::vector<std::string>& args, const std::vector<std::string>& env,
               int seconds, const std::string& input) {
  static int counter = 0;
  std::vector<std::string> argv_s{path};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Unlike StartServer, the child gets exactly env and nothing from this process's environment.
  std::vector<std::string> env_s = env;
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);

  // The program reads its input from a file and writes into two, read once it has ended.
  const std::string base = (std::filesystem::temp_directory_path() /
                            ("kaalukoda-run-" + std::to_string(::getpid()) + "-" + std::to_string(++counter)))
                               .string();
  const std::string in_path = base + ".in", out_path = base + ".out", err_path = base + ".err";
  // Even an empty input creates the file, so the child's standard input reads end-of-file at once.
  std::ofstream(in_path, std::ios::binary | std::ios::trunc) << input;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, in_path.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  Run run;
  // When the spawn fails, code stays -1 and out and err come from files that do not exist, which
  // Slurp turns into empty strings.
  if (rc == 0) {
    run.code = waitFor(pid, seconds);
    // On timeout the child is killed and reaped, and -1 is reported, as for a death by signal.
    if (run.code == -2) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      run.code = -1;
    }
  }
  run.out = Slurp(out_path);
  run.err = Slurp(err_path);
  std::error_code ec;
  // The error code absorbs failures, so a file that is missing, for example after a failed spawn,
  // does not throw.
  for (const std::string& file : {in_path, out_path, err_path}) std::filesystem::remove(file, ec);
  return run;
}

int ConnectLoopback(int port, int read_seconds, int receive_buffer) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  // Before connecting, so that the window offered to the server is this small.
  if (receive_buffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  // SO_RCVTIMEO makes a blocked read fail after read_seconds, so a test does not hang on a server
  // that stays silent.
  if (read_seconds > 0) {
    timeval tv{read_seconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  return fd;
}

}  // namespace tests
