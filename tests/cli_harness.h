// Runs the real kaalukoda-cli for tests: standard streams on files, the exit
// code as the process gave it.
//
//   tests::Outcome o = tests::RunCli({"flaws", path});
//   EXPECT_EQ(o.code, 0) << o.err;
#pragma once

#include <string>
#include <vector>

#include "testing/server_process.h"

namespace tests {

// What a finished run of the tool left behind (code -1 when a signal ended it).
using Outcome = Run;

// Writes data as the whole file.
void Spit(const std::string& path, const std::string& data);

// A fresh directory under /tmp, removed with everything in it at the end of scope.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string operator/(const char* name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Runs build/bin/kaalukoda-cli with args, input as its standard input and
// exactly env (none by default), and waits for it (at most 60 s).
Outcome RunCli(const std::vector<std::string>& args, const std::string& input = "",
               const std::vector<std::string>& env = {});

}  // namespace tests
