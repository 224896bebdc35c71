// The service's users: a JSON file of names with the SHA-256 of each user's
// token (never the token itself), the `kaalukoda-server user …` commands that
// keep it, and the list a running service reads again when the file changes.
//
//   {"users": [{"name": "mari", "token_sha256": "9f86d0…", "created": "2026-12-16T15:48:05Z"},
//              {"name": "juhan", "token_sha256": "60303a…", "created": "2026-12-17T09:00:00Z", "admin": true}]}
//
//   auto list = server::OpenUserList("/etc/kaalukoda/kasutajad.json");  // read once at start
//   auto name = server::UserOf(**list, request.authorization, steady_now);  // the user, or nothing
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/base/json.h"
#include "core/base/mutex.h"
#include "core/base/result.h"
#include "core/base/time.h"

namespace server {

// One user: the name the service shows as actor and owner, the SHA-256 of the
// token in 64 lower-case hex digits, when the user was added, and whether the
// user administers every analysis ("admin", left out when false, so files
// written before it read as they were).
struct User {
  std::string Name;
  std::string TokenSha256;
  core::base::Time Created;
  bool Admin = false;
  friend bool operator==(const User&, const User&) = default;
};

constexpr auto JsonFields(const User*) {
  namespace json = core::base::json;
  return std::tuple{json::F("name", &User::Name), json::F("token_sha256", &User::TokenSha256),
                    json::F("created", &User::Created), json::OmitEmpty("admin", &User::Admin)};
}

// The whole users file.
struct UsersFile {
  std::vector<User> Users;
};

constexpr auto JsonFields(const UsersFile*) { return std::tuple{core::base::json::F("users", &UsersFile::Users)}; }

// Longest user name, in bytes.
inline constexpr size_t kMaxUserName = 64;
// Largest users file that is read.
inline constexpr size_t kMaxUsersFile = 4 * 1024 * 1024;

// An Estonian reason when name is not a user name: 1–kMaxUserName bytes of
// valid UTF-8 without white space, control characters or invisible format
// characters (letters of any script allowed); success when it is one.
[[nodiscard]] core::base::Result<void> CheckUserName(std::string_view name);

// The users of a users file's bytes (path only names it in messages), or an
// Estonian reason: not JSON of that shape, a name that CheckUserName refuses,
// a name twice, a hash that is not 64 lower-case hex digits, no creation time.
[[nodiscard]] core::base::Result<std::vector<User>> ParseUsers(std::string_view text, std::string_view path);

// The users of the file at path (at most kMaxUsersFile bytes), or an Estonian
// reason that names the file; when missing_ok, a file that does not exist
// gives no users.
[[nodiscard]] core::base::Result<std::vector<User>> ReadUsers(const std::string& path, bool missing_ok = false);

// Writes users as the whole file at path in one step: a new file beside it,
// synced, then renamed over path and the folder synced. The new file takes
// the owner, group and mode of the file it replaces (so that the service can
// still read what root wrote), mode 0600 of the writer when there was none.
// On failure the old file stays as it was and the Estonian reason is returned.
[[nodiscard]] core::base::Result<void> WriteUsers(const std::string& path, const std::vector<User>& users);

// A new token: 32 bytes from the system's random source as 64 lower-case hex
// digits; nothing when the random source fails.
std::optional<std::string> NewToken();

// The SHA-256 of token as 64 lower-case hex digits, or nothing when it cannot
// be computed.
std::optional<std::string> TokenHash(std::string_view token);

// The user whose token is token: every user's hash is compared, in constant
// time, so that the time taken does not show which one matched or where
// they differ. Nothing for no match or when the hash cannot be computed.
std::optional<std::string> FindUser(const std::vector<User>& users, std::string_view token);

// The token of an Authorization header: the scheme "Bearer" in any case, one
// space, then the token (not empty); nothing otherwise.
std::optional<std::string_view> BearerToken(std::string_view header);

// ---------------------------------------------------------------------------
// The list of a running service

// What identifies one version of a file: device, inode, size, modification
// time and change time (a chown or chmod changes only the last).
struct FileStamp {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = -1;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;
  bool exists = false;
  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

// The users of a users file as a running service sees them: read at start,
// read again when the file's stamp has changed (looked at no more than once a
// second). A file that cannot be read or is damaged leaves no users at all
// (failing closed: a removed user must not keep access because the file went
// bad), is read again every second until it is good, and says so once
// through log (one Estonian line); so does a file that is good again. Safe
// from any thread.
struct UserList {
  std::string path;
  std::function<void(std::string_view line)> log;  // default: standard error

  // The file's stamp as last looked at.
  FileStamp Stamp() const EXCLUDES(mu) {
    core::base::MutexLock lock(mu);
    return stamp;
  }

 private:
  friend core::base::Result<std::unique_ptr<UserList>> OpenUserList(const std::string& path, double steady_now);
  friend std::shared_ptr<const std::vector<User>> UsersNow(UserList& list, double steady_now);

  mutable core::base::Mutex mu;
  std::shared_ptr<const std::vector<User>> users GUARDED_BY(mu);  // null while the file cannot be read
  FileStamp stamp GUARDED_BY(mu);
  double checked GUARDED_BY(mu) = 0;  // steady seconds of the last look at the file
  bool failing GUARDED_BY(mu) = false;
};

// The list of the file at path, read now, or an Estonian reason why the
// service cannot start with it; steady_now is the clock UsersNow is given.
[[nodiscard]] core::base::Result<std::unique_ptr<UserList>> OpenUserList(const std::string& path, double steady_now);

// The reply detail of every request with a token while the users file cannot be read.
inline constexpr std::string_view kUsersUnreadable = "Kasutajate nimekirja ei saa lugeda";

// The current users: the file is looked at when a second or more has passed
// since the last look (steady_now in seconds) and read again when it changed
// or could not be read the last time. Null while it cannot be read.
std::shared_ptr<const std::vector<User>> UsersNow(UserList& list, double steady_now);

// What an Authorization header is to the current list: the user whose token
// it carries (if any), or that no token can be checked now.
struct Caller {
  std::optional<User> user;
  bool unreadable = false;  // the users file cannot be read: every token is refused
};
Caller CallerOf(UserList& list, std::string_view authorization, double steady_now);

// The name of the user whose token the Authorization header carries, or
// nothing (also while the file cannot be read).
std::optional<std::string> UserOf(UserList& list, std::string_view authorization, double steady_now);

// The current user called name, or nothing (also while the file cannot be read).
std::optional<User> FindUserNamed(UserList& list, std::string_view name, double steady_now);

// True when a user called name is in the current list.
bool HasUser(UserList& list, std::string_view name, double steady_now);

// ---------------------------------------------------------------------------
// The commands

// The usage line of the user commands.
std::string_view UserUsage();

// Runs `user add NAME [--admin] --users FILE`, `user remove NAME --users FILE`
// or `user list --users FILE` (args after "user"): 0 when done, 1 when refused
// (an existing or unknown name, a file that cannot be read or written), 2 for
// a usage error (with the usage line on err). add prints the new token once on
// out, with one line of advice on err; --admin makes the user an
// administrator of every analysis; list prints names and creation dates, and
// "admin" after an administrator's.
int UserCommand(const std::vector<std::string>& args, std::FILE* out, std::FILE* err,
                const std::function<core::base::Time()>& now);

}  // namespace server
