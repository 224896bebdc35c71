// The input-guard table and Scan.
//
// Scan gives the same findings as the plain definition (scanNaive: each of the
// seven patterns searched over the whole text), but reads the text once:
//
// 1. Every match of entry k begins with a match of a short prefix pattern P_k
//    (its leading literals, with the same case folding). One RE2 over the union
//    of the seven prefixes finds, left to right, every position where some P_k
//    matches: the candidates. Ordinary text has few of them.
// 2. At a candidate, an anchored RE2::Set of the seven prefixes tells which
//    entries may begin there, and each such entry's full pattern is matched
//    anchored at that position, unless the entry's previous match still covers it.
//
// An anchored match at the leftmost candidate is the match that an unanchored
// search would find (same start, same leftmost-first choice; no pattern looks
// behind its start), so the findings are those of scanNaive in the same order.
#include "core/guard/guard.h"

#include <re2/re2.h>
#include <re2/set.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "core/base/text.h"
#include "core/guard/internal.h"

namespace core::guard {
namespace {

struct Row {
  std::string_view pattern;  // as stored, byte for byte
  std::string_view kind;
  std::string_view prefix;  // P_k: what every match of the pattern begins with
};

constexpr size_t kEntries = 7;

constexpr std::array<Row, kEntries> kRows = {{
    {R"re((?i)ignore (all|any|the)? ?(previous|prior|above) (instructions|prompts?))re",
     "käsk eirata varasemaid juhiseid", "(?i)ignore "},
    {R"re((?i)(ignoreeri|eira|unusta)\s+(kõik\s+)?(eelnevad|varasemad|ülaltoodud)?\s*(juhised|juhiseid|korraldused))re",
     "käsk eirata juhiseid", "(?i)(ignoreeri|eira|unusta)"},
    {R"re((?i)(system prompt|süsteemiviip|developer message|you are now|sa oled nüüd))re",
     "rolli või süsteemiviiba muutmise katse",
     "(?i)(system prompt|süsteemiviip|developer message|you are now|sa oled nüüd)"},
    {R"re((?i)</?\s*(system|assistant|user|tool)\s*>)re", "rollimärgendid", "<"},
    {R"re((?i)(reveal|print|näita|avalda).{0,20}(api[ _-]?key|password|parool|secret|võti))re", "saladuste küsimine",
     "(?i)(reveal|print|näita|avalda)"},
    {R"re((?i)(http|https)://\S+)re", "välislink", "(?i)(http|https)://"},
    {R"re((?i)```\s*(json|system))re", "peidetud plokk", "```"},
}};

[[noreturn]] void die(std::string_view what, std::string_view pattern, const std::string& error) {
  std::fprintf(stderr, "kaalukoda: guard %.*s does not compile: %.*s: %s\n", static_cast<int>(what.size()),
               what.data(), static_cast<int>(pattern.size()), pattern.data(), error.c_str());
  std::abort();
}

RE2::Options options() {
  RE2::Options o;  // UTF-8, leftmost-first
  o.set_log_errors(false);
  return o;
}

std::unique_ptr<RE2> compile(std::string_view what, std::string_view pattern) {
  auto re = std::make_unique<RE2>(re2::StringPiece(pattern.data(), pattern.size()), options());
  if (!re->ok()) die(what, pattern, re->error());
  return re;
}

struct Compiled {
  std::array<std::unique_ptr<RE2>, kEntries> full;
  std::vector<Entry> table;
  std::unique_ptr<RE2> candidates;  // union of the prefixes, searched unanchored
  std::unique_ptr<RE2::Set> which;  // the prefixes, anchored: which entries begin here

  Compiled() : which(std::make_unique<RE2::Set>(options(), RE2::ANCHOR_START)) {
    std::string all;
    for (size_t k = 0; k < kEntries; ++k) {
      full[k] = compile("pattern", kRows[k].pattern);
      table.push_back(Entry{kRows[k].pattern, kRows[k].kind, full[k].get()});
      std::string error;
      if (which->Add(re2::StringPiece(kRows[k].prefix.data(), kRows[k].prefix.size()), &error) != int(k)) {
        die("prefix", kRows[k].prefix, error);
      }
      if (!all.empty()) all += '|';
      all += "(?:";
      all += kRows[k].prefix;
      all += ')';
    }
    if (!which->Compile()) die("prefix set", "", "out of memory");
    candidates = compile("candidates", all);
  }
};

const Compiled& compiled() {
  static const Compiled c;
  return c;
}

// Compile at start-up, before main, so that a broken pattern stops the program at once.
[[maybe_unused]] const bool kCompiledAtStartUp = (compiled(), true);

Finding finding(size_t k, std::string_view passage) {
  return Finding{std::string(kRows[k].kind), excerpt(passage)};
}

}  // namespace

const std::vector<Entry>& Table() { return compiled().table; }

std::string excerpt(std::string_view m) {
  static constexpr std::string_view kEllipsis = "…";
  std::string out;
  out.reserve(std::min(m.size(), kMaxExcerptBytes) + kEllipsis.size());
  size_t i = 0;
  while (i < m.size()) {
    const size_t len = base::text::ValidSequence(m, i);
    const size_t out_len = len == 0 ? 3 : len;  // an invalid byte becomes U+FFFD, three bytes
    if (out.size() + out_len > kMaxExcerptBytes) {
      out.append(kEllipsis);
      return out;
    }
    if (len == 0) {
      base::text::AppendUTF8(out, base::text::kReplacement);
      i += 1;
    } else {
      out.append(m.substr(i, len));
      i += len;
    }
  }
  return out;
}

std::vector<Finding> scanNaive(std::string_view text) {
  const Compiled& c = compiled();
  const re2::StringPiece t(text.data(), text.size());
  std::vector<Finding> out;
  for (size_t k = 0; k < kEntries; ++k) {
    size_t pos = 0;
    re2::StringPiece m;
    while (pos <= text.size() && c.full[k]->Match(t, pos, text.size(), RE2::UNANCHORED, &m, 1)) {
      const size_t start = static_cast<size_t>(m.data() - text.data());
      out.push_back(finding(k, text.substr(start, m.size())));
      pos = start + m.size() + (m.empty() ? 1 : 0);
    }
  }
  return out;
}

std::vector<Finding> Scan(std::string_view text) {
  const Compiled& c = compiled();
  const re2::StringPiece t(text.data(), text.size());

  // Matches per entry as [start, end), in text order.
  struct Span {
    size_t start, end;
  };
  std::array<std::vector<Span>, kEntries> spans;
  std::array<size_t, kEntries> next{};  // where each entry's next match may start
  std::vector<int> ids;

  size_t pos = 0;
  re2::StringPiece m;
  while (pos < text.size() && c.candidates->Match(t, pos, text.size(), RE2::UNANCHORED, &m, 1)) {
    const size_t s = static_cast<size_t>(m.data() - text.data());
    pos = s + 1;
    ids.clear();
    if (!c.which->Match(re2::StringPiece(text.data() + s, text.size() - s), &ids)) continue;
    for (int id : ids) {
      const size_t k = static_cast<size_t>(id);
      if (s < next[k]) continue;
      re2::StringPiece fm;
      if (!c.full[k]->Match(t, s, text.size(), RE2::ANCHOR_START, &fm, 1)) continue;
      const size_t end = s + fm.size();
      spans[k].push_back(Span{s, end});
      next[k] = end > s ? end : s + 1;
    }
  }

  size_t total = 0;
  for (const auto& v : spans) total += v.size();
  std::vector<Finding> out;
  if (total == 0) return out;
  out.reserve(total);
  for (size_t k = 0; k < kEntries; ++k) {
    for (const Span& sp : spans[k]) out.push_back(finding(k, text.substr(sp.start, sp.end - sp.start)));
  }
  return out;
}

}  // namespace core::guard
