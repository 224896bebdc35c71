#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>

#include "cli/cli.h"
#include "core/base/json.h"

namespace cli {

std::string Args::Get(const std::string& name, const std::string& fallback) const {
  auto it = options.find(name);
  return it == options.end() ? fallback : it->second;
}

core::base::Result<std::string> ReadInput(const std::string& path) {
  std::string data;
  if (path.empty() || path == "-") {
    char buf[1 << 16];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, stdin)) > 0) data.append(buf, n);
    if (std::ferror(stdin)) return core::base::Error{"standardsisendit ei saa lugeda"};
    return data;
  }
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return core::base::Error{"faili „" + path + "“ ei saa avada: " + std::strerror(errno)};
  char buf[1 << 16];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) data.append(buf, n);
  bool bad = std::ferror(f);
  std::fclose(f);
  if (bad) return core::base::Error{"faili „" + path + "“ ei saa lugeda"};
  return data;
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

int Emit(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  if (std::fflush(stdout) != 0) return Fail("väljundit ei saa kirjutada");
  return kOK;
}

int Fail(std::string_view message) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  return kFailed;
}

int UsageError(std::string_view message) {
  std::fprintf(stderr, "kaalukoda-cli: %.*s\nVaata: kaalukoda-cli --help\n", static_cast<int>(message.size()),
               message.data());
  return kUsage;
}

core::base::Result<core::base::Time> NowOption(const Args& args) {
  if (!args.Has("--now")) {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto secs = std::chrono::floor<std::chrono::seconds>(since);
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs);
    return core::base::FromUnix(secs.count(), static_cast<std::int32_t>(nanos.count()));
  }
  const std::string text = args.Get("--now");
  auto t = core::base::ParseTime(text);
  if (!t.ok()) {
    return core::base::Error{"--now väärtus „" + text + "“ ei ole RFC 3339 aeg (näiteks 2026-03-01T12:00:00Z)"};
  }
  return *t;
}

}  // namespace cli
