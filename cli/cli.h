// kaalukoda-cli: commands over the core library. Each command reads its input,
// writes compact JSON plus a newline on standard output and returns the exit
// code: 0 done, 1 the operation could not be done (one Estonian line on
// standard error), 2 bad usage.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.h"

namespace cli {

inline constexpr int kOK = 0;
inline constexpr int kFailed = 1;
inline constexpr int kUsage = 2;

// The command line after the command name: options by name ("--now" → value) and the rest.
struct Args {
  std::vector<std::string> positional;
  std::map<std::string, std::string> options;

  // The option's value, or fallback when it was not given.
  std::string Get(const std::string& name, const std::string& fallback = "") const;
  bool Has(const std::string& name) const { return options.count(name) != 0; }
};

struct Command {
  std::string_view name;
  std::string_view usage;                   // "format [FILE]"
  std::string_view summary;                 // one line, Estonian
  std::vector<std::string_view> options;    // options that take a value, such as "--now"
  int max_positional;                       // more positional arguments is bad usage
  int (*run)(const Args&);
};

// Every command of the tool, in the order --help lists them.
const std::vector<Command>& Commands();

// The whole input: the file, or standard input for "" and "-".
core::base::Result<std::string> ReadInput(const std::string& path);

// Writes text and a newline to standard output; kOK, or kFailed when the write fails.
int Emit(std::string_view text);

// Writes one line to standard error and returns kFailed.
int Fail(std::string_view message);

// Writes one line of usage trouble to standard error and returns kUsage.
int UsageError(std::string_view message);

// Each command's entry point.
int RunFormat(const Args& args);

}  // namespace cli
