// libFuzzer target for the users-file reader: any bytes give users or an
// error with a message naming the file; every user read has a name that
// CheckUserName takes, a hash of 64 lower-case hex digits and a creation
// time, no name twice, and the users written out read back the same (the
// administrators' flag included).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string_view>

#include "core/base/json.h"
#include "server/users/users.h"

namespace {

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "fuzz_users_file: %s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto users = server::ParseUsers(text, "kasutajad.json");
  if (!users.ok()) {
    check(users.error().message.find("kasutajad.json") != std::string::npos, "an error without the file's name");
    return 0;
  }
  std::set<std::string> names;
  for (const server::User& u : *users) {
    check(server::CheckUserName(u.Name).ok(), "a name that the name check refuses");
    check(names.insert(u.Name).second, "a name twice");
    check(u.TokenSha256.size() == 64 &&
              u.TokenSha256.find_first_not_of("0123456789abcdef") == std::string::npos,
          "a hash that is not 64 hex digits");
    check(!u.Created.IsZero(), "a user without a creation time");
  }
  auto written = core::base::json::Write(server::UsersFile{*users});
  check(written.ok(), "users that cannot be written");
  auto back = server::ParseUsers(*written, "kasutajad.json");
  check(back.ok(), "written users that cannot be read back");
  check(back->size() == users->size(), "a different number of users read back");
  for (size_t i = 0; i < back->size(); ++i) {
    check((*back)[i].Name == (*users)[i].Name && (*back)[i].TokenSha256 == (*users)[i].TokenSha256 &&
              (*back)[i].Created.SameInstant((*users)[i].Created) && (*back)[i].Admin == (*users)[i].Admin,
          "a user read back differently");
  }
  return 0;
}
