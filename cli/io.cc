/*
 * Holds the shared input and output helpers of the commands: reading FILE or standard input,
 * turning errno into Estonian messages, parsing the analysis, writing JSON lines and reporting
 * failures. Every message bound for standard error passes through Printable, so text taken from
 * files or the service cannot act on the terminal. Commands read with ReadInput or ReadAnalysis
 * and write with Emit or EmitAnalysis. They return the exit code that Fail, UsageError or Emit
 * hands back.
 */
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>

#include "cli/cli.h"
#include "core/base/json.h"
#include "core/base/system.h"
#include "core/base/text.h"

namespace cli {

std::string Args::Get(const std::string& name, const std::string& fallback) const {
  auto it = options.find(name);
  return it == options.end() ? fallback : it->second;
}

core::base::Result<std::string> ReadInput(const std::string& path) {
  std::string data;
  if (path.empty() || path == "-") {
    // Standard input is read in 64 KiB chunks until fread returns 0; ferror then tells a read
    // failure from the end of input.
    char buf[1 << 16];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, stdin)) > 0) data.append(buf, n);
    if (std::ferror(stdin)) {
      return core::base::Error{"standardsisendit ei saa lugeda (" + core::base::SystemMessage(errno) + ")"};
    }
    return data;
  }
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return core::base::Error{FileError(path, errno, false)};
  char buf[1 << 16];
  size_t n;
  // errno is cleared so that a stale value is not reported when a read failure sets none; an err
  // of 0 then yields the message without parentheses.
  errno = 0;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) data.append(buf, n);
  bool bad = std::ferror(f);
  // errno is saved before fclose, which may overwrite it.
  int err = errno;
  std::fclose(f);
  if (bad) return core::base::Error{FileError(path, err, true)};
  return data;
}

std::string FileError(std::string_view path, int err, bool reading) {
  const std::string name = "„" + std::string(path) + "“";
  switch (err) {
    case ENOENT: return "faili " + name + " ei ole";
    case ENOTDIR: return "faili " + name + " ei ole (tee osa ei ole kaust)";
    case EISDIR: return name + " on kaust, mitte fail";
    case EACCES:
    case EPERM: return "faili " + name + " ei saa " + (reading ? "lugeda" : "avada") + ": puudub luba";
    case ENAMETOOLONG: return "failinimi " + name + " on liiga pikk";
    default: break;
  }
  std::string out = "faili " + name + " ei saa " + (reading ? "lugeda" : "avada");
  // Codes without a case above get the system's own words in parentheses after the generic
  // message.
  if (err != 0) out += " (" + core::base::SystemMessage(err) + ")";
  return out;
}

std::string Printable(std::string_view text, bool keep_lines) {
  return core::base::text::Neutralize(text, keep_lines, false);
}

core::base::Result<core::analysis::Analysis> ReadAnalysis(const Args& args) {
  auto input = ReadInput(args.positional.empty() ? "" : args.positional[0]);
  if (!input.ok()) return input.error();
  auto analysis = core::base::json::Read<core::analysis::Analysis>(*input);
  if (!analysis.ok()) return core::base::Error{"analüüsi ei saa lugeda: " + analysis.error().message};
  return analysis;
}

int EmitAnalysis(const core::analysis::Analysis& a) {
  auto out = core::base::json::Write(a);
  if (!out.ok()) return Fail("analüüsi ei saa kirjutada: " + out.error().message);
  return Emit(*out);
}

// The text and its newline go to the buffered stream; only the result of the flush decides between
// kOK and kFailed.
int Emit(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  if (std::fflush(stdout) != 0) return Fail("väljundit ei saa kirjutada");
  return kOK;
}

int Fail(std::string_view message) {
  const std::string line = Printable(message);
  std::fprintf(stderr, "%s\n", line.c_str());
  return kFailed;
}

int UsageError(std::string_view message) {
  const std::string line = Printable(message);
  std::fprintf(stderr, "kaalukoda-cli: %s\nVaata: kaalukoda-cli --help\n", line.c_str());
  return kUsage;
}

// A given --now replaces the clock entirely, so the same --now yields the same time on every run.
core::base::Result<core::base::Time> NowOption(const Args& args) {
  if (!args.Has("--now")) {
    return core::base::Now();
  }
  const std::string text = args.Get("--now");
  auto t = core::base::ParseTime(text);
  if (!t.ok()) {
    return core::base::Error{"--now väärtus „" + text + "“ ei ole RFC 3339 aeg (näiteks 2026-03-01T12:00:00Z)"};
  }
  return *t;
}

}  // namespace cli
