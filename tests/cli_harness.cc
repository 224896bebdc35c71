/*
 * Helpers for the CLI tests: writing a whole file, a temporary directory removed at the end of
 * scope, and running the built binary with a 60-second limit.
 */
#include "tests/cli_harness.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace tests {

void Spit(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << data;
}

TempDir::TempDir() {
  char tmpl[] = "/tmp/kaalukoda-cli-XXXXXX";
  const char* made = mkdtemp(tmpl);
  // If mkdtemp fails, the test is marked failed and path_ falls back to /tmp, which the destructor
  // never removes.
  path_ = made ? made : "/tmp";
  if (!made) ADD_FAILURE() << "cannot make a temporary directory";
}

TempDir::~TempDir() {
  if (path_ == "/tmp") return;
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

Outcome RunCli(const std::vector<std::string>& args, const std::string& input, const std::vector<std::string>& env) {
  return RunProgram(BinPath("kaalukoda-cli"), args, env, 60, input);
}

}  // namespace tests
