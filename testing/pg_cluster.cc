/*
 * Starts a throwaway PostgreSQL cluster for tests: Start finds the newest installed binaries,
 * makes a private temporary folder, starts a guard, runs initdb with a random password, appends
 * the port and speed settings to postgresql.conf and starts the server. Child programs run through
 * spawn with their output in the folder's log, under runuser as nobody when the process runs as
 * root. Cleanup runs through the guard when it started; otherwise the destructor stops the server
 * and removes the folder itself. Query opens a fresh libpq connection for each call, and Shared
 * keeps one cluster per process.
 */
#include "testing/pg_cluster.h"

#include <fcntl.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

// Passed to posix_spawn so children inherit this process's environment.
extern char** environ;

namespace server::pg_testing {
namespace {

using core::base::Error;
using core::base::Result;
namespace fs = std::filesystem;

// The newest Debian PostgreSQL's bin folder, or "".
std::string findBin() {
  std::string best;
  int best_version = -1;
  std::error_code ec;
  // With ec a missing folder yields no entries, and the result stays "".
  for (const auto& e : fs::directory_iterator("/usr/lib/postgresql", ec)) {
    auto bin = e.path() / "bin";
    if (!fs::exists(bin / "initdb", ec) || !fs::exists(bin / "pg_ctl", ec)) continue;
    // The folder name is taken as the major version, e.g. "16" gives 16; a non-numeric name gives
    // 0.
    int v = std::atoi(e.path().filename().c_str());
    if (v > best_version) {
      best_version = v;
      best = bin.string();
    }
  }
  return best;
}

// Runs argv (as "nobody" when c says so) in c.dir with its output appended
// to c.dir/log; its exit status, or -1 when it cannot start.
int spawn(const Cluster& c, std::vector<std::string> argv) {
  // runuser goes in front, so the real program becomes its argument.
  if (c.as_nobody) argv.insert(argv.begin(), {"/usr/sbin/runuser", "-u", "nobody", "--"});
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  const std::string log = c.dir + "/log";
  // stdin comes from /dev/null, so a child cannot block waiting for input.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  posix_spawn_file_actions_addchdir_np(&fa, c.dir.c_str());
  pid_t pid = -1;
  // posix_spawn does not search PATH, so args[0] must be a full path.
  int rc = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  // A child ended by a signal also gives -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The last lines of the cluster's log, for a message.
std::string logTail(const Cluster& c) {
  std::string out;
  for (const char* name : {"/log", "/server.log"}) {
    std::ifstream in(c.dir + name);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    // At most the last 10 lines of each file; a missing file adds nothing.
    for (size_t i = lines.size() > 10 ? lines.size() - 10 : 0; i < lines.size(); ++i) out += "\n  " + lines[i];
  }
  return out;
}

int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  socklen_t n = sizeof a;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) == 0) {
    port = ntohs(a.sin_port);
  }
  ::close(fd);
  return port;
}

// Each byte becomes two hex digits, so 12 bytes give 24 characters.
std::string randomHex(size_t bytes) {
  std::ifstream in("/dev/urandom", std::ios::binary);
  std::string out;
  static const char* hex = "0123456789abcdef";
  for (size_t i = 0; i < bytes; ++i) {
    unsigned char b = static_cast<unsigned char>(in.get());
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

// Starts the guard: a shell that waits for c.guard_fd's pipe to close (this
// program ending, however it ends) and then stops the cluster and removes
// its folder.
void startGuard(Cluster& c) {
  int fds[2];
  // On failure no guard exists, and the destructor does the cleanup itself.
  if (pipe2(fds, O_CLOEXEC) != 0) return;
  // cat returns only when every write end of the pipe is closed. The only one is c.guard_fd,
  // closed by the destructor or by the kernel when this process ends in any way.
  std::string script = c.as_nobody ? "cat >/dev/null; /usr/sbin/runuser -u nobody -- \"$1\" stop -D \"$2/data\" "
                                     "-m immediate -w -t 30 >/dev/null 2>&1; rm -rf \"$2\""
                                   : "cat >/dev/null; \"$1\" stop -D \"$2/data\" -m immediate -w -t 30 "
                                     ">/dev/null 2>&1; rm -rf \"$2\"";
  std::string pg_ctl = c.bin + "/pg_ctl";
  // "sh" becomes $0, pg_ctl $1 and the folder $2, so the paths reach the script as arguments and
  // are never parsed as shell text.
  std::vector<std::string> argv = {"/bin/sh", "-c", script, "sh", pg_ctl, c.dir};
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[0], 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);  // not ended with this program's process group
  pid_t pid = -1;
  if (posix_spawn(&pid, "/bin/sh", &fa, &attr, args.data(), environ) == 0) {
    c.guard = pid;
    c.guard_fd = fds[1];
  } else {
    ::close(fds[1]);
  }
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(fds[0]);
}

Result<bool> startServer(Cluster& c) {
  // -w waits until the server accepts connections, for at most 60 seconds.
  if (spawn(c, {c.bin + "/pg_ctl", "start", "-D", c.dir + "/data", "-l", c.dir + "/server.log", "-w", "-t", "60", "-s"}) !=
      0) {
    return Error{"PostgreSQL-i klaster ei käivitunud kaustas " + c.dir + ":" + logTail(c)};
  }
  // Set only on success, so the destructor never stops a server that did not start.
  c.running = true;
  return true;
}

}  // namespace

Cluster::~Cluster() {
  if (guard_fd >= 0) {
    ::close(guard_fd);
    int status = 0;
    // Waits so both are done when the destructor returns; the guard's cleanup replaces the steps
    // below.
    while (waitpid(guard, &status, 0) < 0 && errno == EINTR) {
    }
    return;
  }
  // Immediate mode skips the shutdown checkpoint, since the data is removed right after.
  if (running) spawn(*this, {bin + "/pg_ctl", "stop", "-D", dir + "/data", "-m", "immediate", "-w", "-s"});
  std::error_code ec;
  if (!dir.empty()) fs::remove_all(dir, ec);
}

Result<std::unique_ptr<Cluster>> Start() {
  auto c = std::make_unique<Cluster>();
  c->bin = findBin();
  if (c->bin.empty()) {
    return Error{"PostgreSQL-i ei leitud (/usr/lib/postgresql/*/bin/initdb puudub): paigalda Debiani paketid "
                 "postgresql ja libpq-dev (bash scripts/setup.sh)"};
  }
  // Under root, every child runs as nobody.
  c->as_nobody = ::geteuid() == 0;
  std::string pattern = (fs::temp_directory_path() / "kaalukoda-pg-XXXXXX").string();
  if (c->as_nobody) pattern = "/tmp/kaalukoda-pg-XXXXXX";  // a folder "nobody" can reach
  // mkdtemp replaces the X characters in pattern itself, so pattern becomes the folder's path.
  if (::mkdtemp(pattern.data()) == nullptr) return Error{"ajutist kausta ei saa luua: " + pattern};
  c->dir = pattern;
  // Started as soon as the folder exists, so a failure in any later step still removes it.
  startGuard(*c);
  std::error_code ec;
  fs::create_directory(c->dir + "/socket", ec);
  c->password = "Salajane-" + randomHex(12);
  {
    // Scoped so the file is flushed and closed before initdb reads it.
    std::ofstream pw(c->dir + "/pw");
    pw << c->password << "\n";
  }
  if (c->as_nobody) {
    passwd* nobody = ::getpwnam("nobody");
    if (nobody == nullptr) return Error{"kasutajat nobody ei ole; PostgreSQL-i ei saa juurkasutajana käivitada"};
    // "" stands for the folder itself.
    for (const char* f : {"", "/socket", "/pw"}) {
      if (::chown((c->dir + f).c_str(), nobody->pw_uid, nobody->pw_gid) != 0) {
        return Error{"kausta " + c->dir + f + " omanikku ei saa muuta"};
      }
    }
  }
  ::chmod(c->dir.c_str(), 0700);
  if (spawn(*c, {c->bin + "/initdb", "-D", c->dir + "/data", "-U", c->user, "--pwfile=" + c->dir + "/pw",
                 "--auth-local=trust", "--auth-host=scram-sha-256", "-E", "UTF8", "--locale=C", "-N"}) != 0) {
    return Error{"initdb ebaõnnestus kaustas " + c->dir + ":" + logTail(*c)};
  }
  // The password file is no longer needed once initdb has read it.
  fs::remove(c->dir + "/pw", ec);
  c->port = freePort();
  {
    std::ofstream conf(c->dir + "/data/postgresql.conf", std::ios::app);
    // Appended lines override earlier settings in the same file. fsync, synchronous_commit and
    // full_page_writes are turned off for speed, so the data does not survive a crash.
    conf << "\nport = " << c->port << "\nlisten_addresses = '127.0.0.1'\nunix_socket_directories = '" << c->dir
         << "/socket'\nfsync = off\nsynchronous_commit = off\nfull_page_writes = off\nmax_connections = 200\n";
  }
  if (auto r = startServer(*c); !r.ok()) return r.error();
  return c;
}

Result<bool> Stop(Cluster& c) {
  // Fast mode rolls back open sessions and writes a checkpoint, so Restart can start on the same
  // data.
  if (spawn(c, {c.bin + "/pg_ctl", "stop", "-D", c.dir + "/data", "-m", "fast", "-w", "-t", "60", "-s"}) != 0) {
    return Error{"PostgreSQL-i klaster ei peatunud:" + logTail(c)};
  }
  c.running = false;
  return true;
}

// Starts the server again on the existing data folder and port.
Result<bool> Restart(Cluster& c) { return startServer(c); }

std::string URL(const Cluster& c, const std::string& name) {
  return "postgresql://" + c.user + ":" + c.password + "@127.0.0.1:" + std::to_string(c.port) + "/" + name +
         "?sslmode=disable";
}

Result<std::string> NewDatabase(Cluster& c) {
  // The counter gives each database a new name: t1, t2 and so on.
  const std::string name = "t" + std::to_string(++c.databases);
  // Runs in the postgres database, because CREATE DATABASE needs a database to connect to.
  auto r = Query(URL(c, "postgres"), "CREATE DATABASE " + name + " TEMPLATE template0 ENCODING 'UTF8'");
  if (!r.ok()) return r.error();
  return URL(c, name);
}

Result<std::vector<std::vector<std::string>>> Query(const std::string& url, const std::string& sql,
                                                    const std::vector<std::string>& params) {
  PGconn* conn = PQconnectdb(url.c_str());
  if (PQstatus(conn) != CONNECTION_OK) {
    std::string why = PQerrorMessage(conn);
    PQfinish(conn);
    return Error{"PostgreSQL-iga ei saa ühendust: " + why};
  }
  std::vector<const char*> values;
  for (const auto& p : params) values.push_back(p.c_str());
  // Parameters are sent as text with no declared types, so the server infers them; the result
  // comes back in text format.
  PGresult* r = PQexecParams(conn, sql.c_str(), static_cast<int>(values.size()), nullptr, values.data(), nullptr,
                             nullptr, 0);
  ExecStatusType status = PQresultStatus(r);
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
    std::string why = PQresultErrorMessage(r);
    PQclear(r);
    PQfinish(conn);
    return Error{"päring ebaõnnestus: " + why};
  }
  std::vector<std::vector<std::string>> rows;
  for (int i = 0; i < PQntuples(r); ++i) {
    auto& row = rows.emplace_back();
    // libpq returns "" for NULL, so NULL and the empty string look alike here.
    for (int j = 0; j < PQnfields(r); ++j) row.emplace_back(PQgetvalue(r, i, j));
  }
  PQclear(r);
  PQfinish(conn);
  return rows;
}

Cluster& Shared() {
  // Built once, on first use, by a thread-safe static initialiser. The cluster is destroyed at
  // normal exit, and its destructor then triggers the cleanup.
  static std::unique_ptr<Cluster> shared = [] {
    auto c = Start();
    if (!c.ok()) {
      std::cerr << "PostgreSQL-i testiklastrit ei saa käivitada: " << c.error().message << std::endl;
      // The cluster is not kept at this point; the guard, if it started, still removes the folder
      // when the process ends.
      std::exit(1);
    }
    return std::move(*c);
  }();
  return *shared;
}

}  // namespace server::pg_testing
