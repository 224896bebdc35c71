// kaalukoda-cli: commands over the core library. Each command reads its input,
// writes compact JSON plus a newline on standard output and returns the exit
// code: 0 done, 1 the operation could not be done (one Estonian line on
// standard error), 2 bad usage.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "client/client.h"
#include "core/analysis/analysis.h"
#include "core/base/result.h"
#include "core/base/time.h"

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
[[nodiscard]] core::base::Result<std::string> ReadInput(const std::string& path);

// The analysis document of the command's FILE (or standard input), read; the
// error is the whole Estonian line to show.
[[nodiscard]] core::base::Result<core::analysis::Analysis> ReadAnalysis(const Args& args);

// Writes text and a newline to standard output; kOK, or kFailed when the write fails.
int Emit(std::string_view text);

// Writes the analysis in wire form with Emit; kFailed when it cannot be written.
int EmitAnalysis(const core::analysis::Analysis& a);

// Writes one line to standard error, made Printable, and returns kFailed.
int Fail(std::string_view message);

// Writes one line of usage trouble to standard error, made Printable, and returns kUsage.
int UsageError(std::string_view message);

// The text as it may reach a terminal: nothing in it that a terminal acts
// on. Control characters (C0, DEL, C1), bidirectional embeddings, overrides
// and isolates (U+202A–U+202E, U+2066–U+2069) and bytes that are not UTF-8
// become U+FFFD; line feeds, carriage returns and tabs become spaces, or
// with keep_lines line feeds and tabs stay.
std::string Printable(std::string_view text, bool keep_lines = false);

// The Estonian message for a file that cannot be opened or read (errno
// err): "faili „x“ ei ole", "... puudub luba", else the system's words in
// parentheses.
std::string FileError(std::string_view path, int err, bool reading);

// The time of --now (RFC 3339), or the current time in UTC when --now is not
// given (the only place that reads the clock); an Estonian message when --now is malformed.
[[nodiscard]] core::base::Result<core::base::Time> NowOption(const Args& args);

// The service client: base address from VELKARO_API_URL without trailing
// "/" (the default API address when empty), token from VELKARO_API_TOKEN.
client::Client ServiceClient();

// A request context with the deadline of --timeout SECONDS, or fallback
// from now; an Estonian message when --timeout is not a positive number.
[[nodiscard]] core::base::Result<client::Context> RequestContext(const Args& args, std::chrono::seconds fallback);

// Writes the user-facing text of a client failure with Fail; kFailed.
int FailWith(const client::Failure& err);

// Each command's entry point.
int RunFormat(const Args& args);
int RunList(const Args& args);
int RunGet(const Args& args);
int RunCreate(const Args& args);
int RunRecompute(const Args& args);
int RunAnswer(const Args& args);
int RunProject(const Args& args);
int RunFlaws(const Args& args);
int RunGuard(const Args& args);
int RunPrompt(const Args& args);
// The analysis view's labels for an analysis document, one per line, as the desktop program shows them.
int RunReport(const Args& args);
int RunExport(const Args& args);

}  // namespace cli
