// Runs the real kaalukoda-cli for tests: standard streams on files, the exit
// code as the process gave it.
//
//   tests::Outcome o = tests::RunCli({"flaws", path});
//   EXPECT_EQ(o.code, 0) << o.err;
#pragma once

#include <string>
#include <vector>

namespace tests {

// What a finished run of the tool left behind.
struct Outcome {
  std::string out, err;
  int code = -1;  // the exit code; 128 + the signal when a signal ended it
};

// The bytes of a file ("" when it cannot be read).
std::string Slurp(const std::string& path);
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

// Runs build/bin/kaalukoda-cli with args and input as its standard input, and
// waits for it. A tool that cannot be started is a test failure.
Outcome RunCli(const std::vector<std::string>& args, const std::string& input = "");

}  // namespace tests
