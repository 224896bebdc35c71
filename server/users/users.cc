/*
 * Keeps the users file: a JSON list of names, SHA-256 hashes of tokens, creation times and admin
 * flags. The service opens a UserList once, and CallerOf, UserOf and FindUserNamed all read
 * through UsersNow. UsersNow stats the file at most once a second and rereads it when its stamp
 * changes, handing out a shared immutable vector under the list's mutex. An unreadable file yields
 * a null vector, which CallerOf reports as unreadable. The user command checks the name, then
 * reads, changes and replaces the file under a folder lock, and prints a new token once while
 * storing only its hash.
 */
#include "server/users/users.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

#include "core/base/digest.h"
#include "core/base/text.h"

namespace server {
namespace {

using core::base::Error;
using core::base::Result;
namespace text = core::base::text;

// Exactly 64 lowercase hex digits is the only form ParseUsers accepts for token_sha256.
bool isHashText(std::string_view h) { return core::base::IsLowerHex(h, 64); }

// "U+200B" for a code point.
std::string codePoint(char32_t c) {
  char buf[16];
  // %04X pads to at least four digits: 0x200B gives "U+200B", 0x7F gives "U+007F".
  std::snprintf(buf, sizeof buf, "U+%04X", static_cast<unsigned>(c));
  return buf;
}

// Characters that show nothing or turn the text around: zero-width spaces and
// joiners, direction marks and embeddings, the byte order mark, soft hyphen.
bool invisible(char32_t c) {
  return c == 0xAD || (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) || (c >= 0x2060 && c <= 0x206F) ||
         c == 0xFEFF || c == 0xFFFE || c == 0xFFFF || c == 0x034F || c == 0x061C || c == 0x180E;
}

std::string errnoText(int err) { return std::strerror(err); }

// With missing_ok, a nonexistent file reads as empty and sets missing, so callers can tell it from
// an empty file; any other open failure, a non-regular file, or a size above kMaxUsersFile is an
// error.
Result<std::string> slurp(const std::string& path, bool missing_ok, bool& missing) {
  missing = false;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    int err = errno;
    if (err == ENOENT && missing_ok) {
      missing = true;
      return std::string();
    }
    return Error{"kasutajate faili " + path + " ei saa avada: " + errnoText(err)};
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return Error{"kasutajate fail " + path + " ei ole tavaline fail"};
  }
  // The size is checked from fstat and again while reading, because the file can grow between the
  // two.
  if (st.st_size > static_cast<off_t>(kMaxUsersFile)) {
    ::close(fd);
    return Error{"kasutajate fail " + path + " on liiga suur (lubatud kuni 4 MiB)"};
  }
  std::string data;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return Error{"kasutajate faili " + path + " ei saa lugeda: " + errnoText(err)};
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
    if (data.size() > kMaxUsersFile) {
      ::close(fd);
      return Error{"kasutajate fail " + path + " on liiga suur (lubatud kuni 4 MiB)"};
    }
  }
  ::close(fd);
  return data;
}

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    // A write of zero bytes counts as a failure, since retrying it could loop forever.
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// A stat failure leaves exists false; device, inode, size and both times together catch a file
// replaced by rename (new inode) as well as an edit in place.
FileStamp stampOf(const std::string& path) {
  FileStamp s;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return s;
  s.exists = true;
  s.dev = st.st_dev;
  s.ino = st.st_ino;
  s.size = st.st_size;
  // Seconds and nanoseconds combine into one count: 2 s and 5 ns give 2000000005.
  s.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  s.ctime_ns = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  return s;
}

std::string folderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  // "users.json" gives ".", "/users.json" gives "/", and "/etc/k/users.json" gives "/etc/k".
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// An exclusive lock on the folder of path while it lives (none when the
// folder cannot be opened: the write then fails with its own message).
struct FolderLock {
  int fd = -1;
  explicit FolderLock(const std::string& path) {
    fd = ::open(folderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
      // Only an interruption is retried; on any other error the lock is not held.
      while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
      }
    }
  }
  ~FolderLock() {
    // Closing the descriptor releases the flock.
    if (fd >= 0) ::close(fd);
  }
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
};

void logLine(UserList& list, const std::string& line) {
  if (list.log) {
    list.log(line);
  } else {
    std::string l = "kaalukoda-server: " + line + "\n";
    std::fwrite(l.data(), 1, l.size(), stderr);
  }
}

}  // namespace

Result<void> CheckUserName(std::string_view name) {
  using core::base::Invalid;
  if (name.empty()) return Invalid("kasutajanimi on tühi");
  if (name.size() > kMaxUserName) {
    return Invalid("kasutajanimi on liiga pikk: lubatud on kuni " + std::to_string(kMaxUserName) + " baiti");
  }
  // Each step checks one UTF-8 sequence, then Decode advances i past it.
  for (size_t i = 0; i < name.size();) {
    if (text::ValidSequence(name, i) == 0) return Invalid("kasutajanimi ei ole korrektne UTF-8 tekst");
    char32_t c = text::Decode(name, i);
    // Refuses the C0 controls, DEL and the C1 controls.
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return Invalid("kasutajanimes on juhtmärk " + codePoint(c));
    if (text::IsSpace(c)) return Invalid("kasutajanimes ei tohi olla tühikut ega muud tühimärki");
    if (invisible(c)) return Invalid("kasutajanimes on nähtamatu märk " + codePoint(c));
  }
  return core::base::Ok();
}

Result<std::vector<User>> ParseUsers(std::string_view data, std::string_view path) {
  const std::string where = "kasutajate fail " + std::string(path) + " on vigane";
  auto file = core::base::json::Read<UsersFile>(data);
  if (!file.ok()) return Error{where + ": " + file.error().message};
  std::set<std::string, std::less<>> seen;
  for (size_t i = 0; i < file->Users.size(); ++i) {
    const User& u = file->Users[i];
    const std::string at = where + " (kasutaja " + std::to_string(i + 1) + ")";
    if (auto bad = CheckUserName(u.Name); !bad.ok()) return Error{at + ": " + bad.error().message};
    // A duplicate name is refused, and the message names its 1-based position in the list.
    if (!seen.insert(u.Name).second) return Error{at + ": nimi „" + u.Name + "“ on failis mitu korda"};
    if (!isHashText(u.TokenSha256)) {
      return Error{at + ": token_sha256 peab olema 64 väiketähelist kuueteistkümnendnumbrit"};
    }
    if (u.Created.IsZero()) return Error{at + ": loomise aeg (created) puudub"};
  }
  return std::move(file->Users);
}

Result<std::vector<User>> ReadUsers(const std::string& path, bool missing_ok) {
  bool missing = false;
  auto data = slurp(path, missing_ok, missing);
  if (!data.ok()) return data.error();
  // Only with missing_ok can a missing file become an empty user list.
  if (missing) return std::vector<User>{};
  return ParseUsers(*data, path);
}

Result<void> WriteUsers(const std::string& path, const std::vector<User>& users) {
  auto body = core::base::json::Write(UsersFile{users});
  if (!body.ok()) return Error{"kasutajate faili ei saa kirjutada: " + body.error().message};
  body->push_back('\n');
  const std::string folder = folderOf(path);
  // mkostemp fills in the XXXXXX and creates the file beside the target, so the later rename stays
  // within one folder.
  std::string temp = path + ".uus-XXXXXX";
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);  // mode 0600
  if (fd < 0) return Error{"kasutajate faili " + path + " kõrvale ei saa uut faili luua: " + errnoText(errno)};
  // errno is saved first because close and unlink may change it.
  auto fail = [&](std::string what) -> Result<void> {
    int err = errno;
    ::close(fd);
    ::unlink(temp.c_str());
    return Error{"kasutajate faili " + path + " ei saa kirjutada (" + what + "): " + errnoText(err)};
  };
  // The file replaced gives its owner, group and mode to the new one: run as
  // root, the command must not leave a file that the service cannot read.
  struct stat old {}, made {};
  const bool replacing = ::stat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode);
  if (::fstat(fd, &made) != 0) return fail("uue faili andmed");
  if (replacing && (made.st_uid != old.st_uid || made.st_gid != old.st_gid) &&
      ::fchown(fd, old.st_uid, old.st_gid) != 0) {
    const struct passwd* owner = ::getpwuid(old.st_uid);
    return fail("omaniku ja grupi säilitamine; käivita käsk faili omaniku õigustes: sudo -u " +
                (owner != nullptr ? std::string(owner->pw_name) : "'#" + std::to_string(old.st_uid) + "'") +
                " kaalukoda-server user …");
  }
  // The mask 07777 keeps the permission bits, including setuid, setgid and sticky, and drops the
  // file-type bits.
  if (::fchmod(fd, replacing ? (old.st_mode & 07777) : 0600) != 0) return fail("õigused");
  if (!writeAll(fd, *body)) return fail("kirjutamine");
  // The data reaches the disk before the rename, so after a crash the name does not point at an
  // unwritten file.
  if (::fsync(fd) != 0) return fail("kettale viimine");
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return Error{"kasutajate faili " + path + " ei saa kirjutada: " + errnoText(err)};
  }
  // rename swaps the file in one step: a reader sees either the old list or the new one.
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return Error{"kasutajate faili " + path + " ei saa asendada: " + errnoText(err)};
  }
  // Syncing the folder makes the rename itself durable; a failure here is ignored because the file
  // is already in place.
  if (int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    (void)::fsync(dir);
    ::close(dir);
  }
  return core::base::Ok();
}

std::optional<std::string> NewToken() {
  // Thirty-two random bytes become a 64-character hex token.
  std::string bytes(32, '\0');
  size_t got = 0;
  while (got < bytes.size()) {
    ssize_t k = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
    if (k < 0 && errno == EINTR) continue;
    // An error or a zero return from getrandom gives no token.
    if (k <= 0) return std::nullopt;
    got += static_cast<size_t>(k);
  }
  std::string token = core::base::Hex(bytes);
  // The raw bytes are wiped once the hex form exists.
  OPENSSL_cleanse(bytes.data(), bytes.size());
  return token;
}

std::optional<std::string> TokenHash(std::string_view token) {
  return core::base::Sha256Hex(token);
}

namespace {

// The index of the user whose token is token, or users.size().
size_t findIndex(const std::vector<User>& users, std::string_view token) {
  // The presented token is hashed and compared with the stored hashes; the file never holds the
  // tokens themselves.
  auto want = TokenHash(token);
  if (!want) return users.size();
  // Every entry is compared in full; the match is picked without a branch on the bytes.
  size_t found = users.size();
  for (size_t i = 0; i < users.size(); ++i) {
    const std::string& h = users[i].TokenSha256;
    // CRYPTO_memcmp takes the same time wherever the bytes differ; if two entries share a hash,
    // the last one wins.
    const bool same = h.size() == want->size() && CRYPTO_memcmp(h.data(), want->data(), h.size()) == 0;
    found = same ? i : found;
  }
  return found;
}

}  // namespace

std::optional<std::string> FindUser(const std::vector<User>& users, std::string_view token) {
  const size_t found = findIndex(users, token);
  if (found == users.size()) return std::nullopt;
  return users[found].Name;
}

std::optional<std::string_view> BearerToken(std::string_view header) {
  constexpr std::string_view kScheme = "bearer ";
  // The header must be longer than "bearer ", and the scheme is compared without regard to case:
  // "BEARER abc" gives "abc", while "Bearer " alone gives nothing.
  if (header.size() <= kScheme.size()) return std::nullopt;
  for (size_t i = 0; i < kScheme.size(); ++i) {
    char c = header[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kScheme[i]) return std::nullopt;
  }
  return header.substr(kScheme.size());
}

Result<std::unique_ptr<UserList>> OpenUserList(const std::string& path, double steady_now) {
  auto list = std::make_unique<UserList>();
  list->path = path;
  core::base::MutexLock lock(list->mu);
  // The stamp is taken before the read, so a change made during the read differs from the stored
  // stamp and is reread on a later check.
  list->stamp = stampOf(path);
  auto users = ReadUsers(path);
  // At startup a read failure is returned as an error, while UsersNow later turns it into a null
  // list.
  if (!users.ok()) return users.error();
  list->users = std::make_shared<const std::vector<User>>(std::move(*users));
  list->checked = steady_now;
  return list;
}

std::shared_ptr<const std::vector<User>> UsersNow(UserList& list, double steady_now) {
  core::base::MutexLock lock(list.mu);
  // Within one second of the last check the cached list is returned. With checked at 10.0, a call
  // at 10.7 returns the cache, and a call at 11.0 stats the file. A clock earlier than checked
  // also forces a check.
  if (steady_now - list.checked < 1 && steady_now >= list.checked) return list.users;
  list.checked = steady_now;
  FileStamp now = stampOf(list.path);
  // A file that could not be read is tried again every second, changed or not.
  if (now == list.stamp && !list.failing) return list.users;
  list.stamp = now;
  auto users = ReadUsers(list.path);
  if (!users.ok()) {
    // The failure is logged only on the change to failing, not on every retry.
    if (!list.failing) {
      logLine(list, users.error().message + "; kuni faili ei saa lugeda, keeldutakse igast võtmest (503)");
    }
    list.failing = true;
    // A null list makes CallerOf mark the caller unreadable instead of unknown.
    list.users = nullptr;
    return list.users;
  }
  if (list.failing) {
    logLine(list, "kasutajate fail " + list.path + " on jälle loetav (" + std::to_string(users->size()) +
                      " kasutajat)");
  }
  list.failing = false;
  // Holders of the previous shared_ptr keep their old snapshot; only later calls see the new
  // vector.
  list.users = std::make_shared<const std::vector<User>>(std::move(*users));
  return list.users;
}

Caller CallerOf(UserList& list, std::string_view authorization, double steady_now) {
  Caller out;
  auto users = UsersNow(list, steady_now);
  // An unreadable file is reported apart from a missing or unknown token, which leaves user empty.
  if (!users) {
    out.unreadable = true;
    return out;
  }
  auto token = BearerToken(authorization);
  if (!token) return out;
  const size_t found = findIndex(*users, *token);
  // The caller gets its own copy of the matching entry.
  if (found < users->size()) out.user = (*users)[found];
  return out;
}

std::optional<std::string> UserOf(UserList& list, std::string_view authorization, double steady_now) {
  Caller c = CallerOf(list, authorization, steady_now);
  if (!c.user) return std::nullopt;
  return std::move(c.user->Name);
}

// Names are compared exactly; the first equal entry is returned.
std::optional<User> FindUserNamed(UserList& list, std::string_view name, double steady_now) {
  auto users = UsersNow(list, steady_now);
  if (!users) return std::nullopt;
  for (const User& u : *users)
    if (u.Name == name) return u;
  return std::nullopt;
}

bool HasUser(UserList& list, std::string_view name, double steady_now) {
  return FindUserNamed(list, name, steady_now).has_value();
}

// ---------------------------------------------------------------------------
// The commands

std::string_view UserUsage() {
  return "Kasutus: kaalukoda-server user add NIMI [--admin] --users FAIL | user remove NIMI --users FAIL | "
         "user list --users FAIL";
}

namespace {

// "user list": one line per user (name, creation time, "admin"); 1 when the file cannot be read.
int listUsers(const std::string& path, std::FILE* out, std::FILE* err) {
  // Missing files are not allowed here, so listing a nonexistent file is an error.
  auto users = ReadUsers(path);
  if (!users.ok()) {
    std::fprintf(err, "kaalukoda-server: %s\n", users.error().message.c_str());
    return 1;
  }
  for (const User& u : *users) {
    auto when = core::base::FormatTime(u.Created.UTC());
    std::fprintf(out, "%s\t%s%s\n", u.Name.c_str(), when.ok() ? when->c_str() : "-", u.Admin ? "\tadmin" : "");
  }
  return 0;
}

}  // namespace

int UserCommand(const std::vector<std::string>& args, std::FILE* out, std::FILE* err,
                const std::function<core::base::Time()>& now) {
  auto usage = [&](const std::string& why) {
    std::fprintf(err, "kaalukoda-server: %s\n%s\n", why.c_str(), std::string(UserUsage()).c_str());
    return 2;
  };
  auto refuse = [&](const std::string& why) {
    std::fprintf(err, "kaalukoda-server: %s\n", why.c_str());
    return 1;
  };
  std::vector<std::string> words;
  std::string path;
  bool havePath = false, admin = false;
  // Options may appear anywhere among the words; only the non-option words form the verb and the
  // name.
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--users") {
      if (i + 1 >= args.size()) return usage("--users vajab faili nime");
      path = args[++i];
      havePath = true;
    } else if (a.starts_with("--users=")) {
      // The prefix "--users=" is 8 characters, so the rest is the path.
      path = a.substr(8);
      havePath = true;
    } else if (a == "--admin") {
      admin = true;
    } else if (a.starts_with("--")) {
      return usage("tundmatu valik „" + text::Sanitize(a) + "“");
    } else {
      words.push_back(a);
    }
  }
  if (words.empty()) return usage("käsk puudub");
  const std::string& verb = words[0];
  if (verb != "add" && verb != "remove" && verb != "list") return usage("tundmatu käsk „" + text::Sanitize(verb) + "“");
  if (!havePath || path.empty()) return usage("--users FAIL puudub");
  if (admin && verb != "add") return usage("--admin käib ainult käsu add juurde");
  if (verb == "list") {
    if (words.size() != 1) return usage("list ei võta nime");
    return listUsers(path, out, err);
  }
  if (words.size() != 2) return usage(verb + " vajab täpselt ühte nime");
  const std::string& name = words[1];
  // The name is checked before the lock is taken or the file is touched.
  if (auto bad = CheckUserName(name); !bad.ok()) return refuse(bad.error().message);
  // Two commands at once on the same file take turns: the folder is locked
  // from the read to the rename.
  FolderLock lock(path);
  // add may start from a missing file; remove needs the file to exist.
  auto users = ReadUsers(path, verb == "add");
  if (!users.ok()) return refuse(users.error().message);
  auto it = std::find_if(users->begin(), users->end(), [&](const User& u) { return u.Name == name; });
  if (verb == "remove") {
    if (it == users->end()) return refuse("kasutajat „" + name + "“ ei ole failis " + path);
    users->erase(it);
    if (auto w = WriteUsers(path, *users); !w.ok()) return refuse(w.error().message);
    std::fprintf(err, "kaalukoda-server: kasutaja „%s“ eemaldatud; töötav teenus loeb faili uuesti ühe sekundi "
                      "jooksul\n",
                 name.c_str());
    return 0;
  }
  if (it != users->end()) return refuse("kasutaja „" + name + "“ on juba olemas");
  auto token = NewToken();
  if (!token) return refuse("juhuslikku võtit ei saa luua: süsteemi juhuarvude allikas ei vasta");
  auto hash = TokenHash(*token);
  if (!hash) return refuse("võtme SHA-256 räsi ei saa arvutada (OpenSSL)");
  core::base::Time created = now();
  // The creation time is cut to whole seconds.
  created.nanos = 0;
  // Only the hash of the new token is stored.
  users->push_back(User{name, *hash, created.UTC(), admin});
  if (auto w = WriteUsers(path, *users); !w.ok()) return refuse(w.error().message);
  // Only the token goes to out; the notice goes to err.
  std::fprintf(out, "%s\n", token->c_str());
  std::fflush(out);
  std::fprintf(err,
               "kaalukoda-server: see on kasutaja „%s“ võti ja seda ei näidata enam kunagi; anna see kasutajale "
               "turvalist teed pidi (päises „Authorization: Bearer <võti>“ või tööala sisenemislehel)\n",
               name.c_str());
  // The printed token is wiped from memory.
  OPENSSL_cleanse(token->data(), token->size());
  return 0;
}

}  // namespace server
