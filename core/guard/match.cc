// A pattern table searched with one pass of candidates.
//
// 1. Every match of entry k begins with a match of its prefix P_k, derived from the
//    pattern (prefixOf: its leading narrow elements, with the same flags; never
//    written by hand, so a new pattern cannot lose matches). One RE2 over the
//    union of the prefixes finds, left to right, every position where some P_k
//    matches: the candidates. Ordinary text has few of them.
// 2. At a candidate, an anchored RE2::Set of the prefixes tells which entries may
//    begin there, and each such entry's full pattern is matched anchored at that
//    position, unless the entry's previous match still covers it.
//
// An anchored match at the leftmost candidate is the match that an unanchored
// search would find (same start, same leftmost-first choice; no pattern looks
// behind its start), so the matches are those of matchNaive in the same order.
#include <cctype>
#include <string>

#include "core/guard/internal.h"

namespace core::guard {
namespace {

RE2::Options options() {
  RE2::Options o;  // UTF-8, leftmost-first
  o.set_log_errors(false);
  return o;
}

// Where the group or class opened at p[i] ends (one past its closing character), or
// npos when it does not close.
size_t closing(std::string_view p, size_t i) {
  int depth = 0;
  bool inClass = false;
  for (size_t j = i; j < p.size(); ++j) {
    const char c = p[j];
    if (c == '\\') {
      ++j;
    } else if (inClass) {
      if (c == ']') inClass = false;
    } else if (c == '[') {
      inClass = true;
      if (j + 1 < p.size() && p[j + 1] == ']') ++j;  // "[]" opens a class holding "]"
    } else if (c == '(') {
      ++depth;
    } else if (c == ')') {
      if (--depth == 0) return j + 1;
    }
  }
  return std::string_view::npos;
}

// The end of the bracket class opened at p[i], or npos.
size_t classEnd(std::string_view p, size_t i) {
  size_t k = i + 1;
  if (k < p.size() && p[k] == '^') ++k;
  if (k < p.size() && p[k] == ']') ++k;
  while (k < p.size() && p[k] != ']') k += p[k] == '\\' ? 2 : 1;
  return k < p.size() ? k + 1 : std::string_view::npos;
}

// The top-level alternatives of a pattern (outside groups and classes).
std::vector<std::string_view> alternatives(std::string_view p) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (size_t j = 0; j < p.size(); ++j) {
    const char c = p[j];
    if (c == '\\') {
      ++j;
    } else if (c == '(' || c == '[') {
      const size_t e = c == '(' ? closing(p, j) : classEnd(p, j);
      if (e == std::string_view::npos) return {p};
      j = e - 1;
    } else if (c == '|') {
      out.push_back(p.substr(start, j - start));
      start = j + 1;
    }
  }
  out.push_back(p.substr(start));
  return out;
}

// One literal character at p[i] (an escaped punctuation character included): its
// length, or 0 when p[i] begins anything else.
size_t literalAt(std::string_view p, size_t i) {
  const unsigned char c = static_cast<unsigned char>(p[i]);
  if (c == '\\') {
    if (i + 1 < p.size()) {
      const unsigned char n = static_cast<unsigned char>(p[i + 1]);
      if (n < 0x80 && std::ispunct(n)) return 2;
    }
    return 0;
  }
  if (c >= 0x80) {
    size_t n = 1;
    while (i + n < p.size() && (static_cast<unsigned char>(p[i + n]) & 0xC0) == 0x80) ++n;
    return n;
  }
  static constexpr std::string_view kMeta = ".[]()|*+?{}^$";
  return kMeta.find(static_cast<char>(c)) == std::string_view::npos ? 1 : 0;
}

// The prefix of one alternative, without flags: what every match of it begins with.
struct Prefix {
  std::string re;        // empty when nothing could be derived
  bool complete = true;  // re stands for the whole alternative
  bool empty = true;     // re can match the empty text
};

// Elements are taken while they are narrow: literals, escaped punctuation, \s, \d,
// \pX, bracket classes that are not negated, and groups of such, each with a
// quantifier other than a counted one. The derivation stops before anything else
// (".", \S, \w, \b, a negated class, a counted repetition, a flag group), which
// would make the candidate search broad or slow.
Prefix derive(std::string_view b) {
  Prefix out;
  size_t i = 0;
  while (i < b.size()) {
    std::string atom;
    bool complete = true, empty = false;
    size_t next = 0;
    const char c = b[i];
    if (c == '(') {
      const size_t e = closing(b, i);
      if (e == std::string_view::npos) break;
      std::string_view inner = b.substr(i + 1, e - i - 2);
      if (inner.starts_with("?:")) {
        inner.remove_prefix(2);
      } else if (inner.starts_with("?")) {
        break;  // flags or a named group
      }
      std::string parts;
      bool useful = true;
      for (auto a : alternatives(inner)) {
        const Prefix p = derive(a);
        if (!p.complete && (p.re.empty() || p.empty)) useful = false;
        complete = complete && p.complete;
        empty = empty || p.empty;
        parts += (parts.empty() ? "" : "|") + p.re;
      }
      if (!useful) break;
      atom = "(?:" + parts + ")";
      next = e;
    } else if (c == '[') {
      const size_t e = classEnd(b, i);
      if (e == std::string_view::npos || (i + 1 < b.size() && b[i + 1] == '^')) break;
      atom = std::string(b.substr(i, e - i));
      next = e;
    } else if (c == '\\' && i + 1 < b.size() && (b[i + 1] == 's' || b[i + 1] == 'd')) {
      atom = std::string(b.substr(i, 2));
      next = i + 2;
    } else if (c == '\\' && i + 2 < b.size() && b[i + 1] == 'p') {
      const size_t e = b[i + 2] == '{' ? b.find('}', i + 2) : i + 2;
      if (e == std::string_view::npos) break;
      atom = std::string(b.substr(i, e + 1 - i));
      next = e + 1;
    } else {
      const size_t n = literalAt(b, i);
      if (n == 0) break;
      atom = std::string(b.substr(i, n));
      next = i + n;
    }
    std::string quant;
    if (next < b.size() && b[next] == '{') break;  // a counted repetition
    if (next < b.size() && (b[next] == '?' || b[next] == '*' || b[next] == '+')) {
      quant = b[next++];
      if (next < b.size() && b[next] == '?') quant += b[next++];
    }
    const bool optional = !quant.empty() && quant[0] != '+';
    if (!complete) {
      // The group's prefix covers only its first repetition.
      if (!optional) {
        out.re += atom;
        out.empty = out.empty && empty;
      }
      out.complete = false;
      return out;
    }
    out.re += atom + quant;
    if (!empty && !optional) out.empty = false;
    i = next;
  }
  out.complete = out.complete && i == b.size();
  return out;
}

}  // namespace

std::string prefixOf(std::string_view pattern) {
  std::string_view rest = pattern;
  std::string_view flags;
  if (rest.starts_with("(?") && rest.size() > 2) {
    size_t j = 2;
    while (j < rest.size() && (std::isalpha(static_cast<unsigned char>(rest[j])) || rest[j] == '-')) ++j;
    if (j < rest.size() && rest[j] == ')') {
      flags = rest.substr(0, j + 1);
      rest.remove_prefix(j + 1);
    }
  }
  std::string parts;
  for (auto b : alternatives(rest)) {
    const Prefix p = derive(b);
    if (p.re.empty() || p.empty) return std::string(pattern);
    parts += (parts.empty() ? "" : "|") + p.re;
  }
  return std::string(flags) + "(?:" + parts + ")";
}

base::Result<std::shared_ptr<const Matcher>> compileMatcher(std::span<const Rule> rows) {
  auto m = std::make_shared<Matcher>();
  m->which = std::make_unique<RE2::Set>(options(), RE2::ANCHOR_START);
  std::string all;
  for (size_t k = 0; k < rows.size(); ++k) {
    const std::string_view p = rows[k].pattern;
    auto re = std::make_unique<RE2>(re2::StringPiece(p.data(), p.size()), options());
    if (!re->ok()) {
      return base::Error{"valvemuster „" + std::string(p) + "“ ei kompileeru: " + re->error()};
    }
    m->full.push_back(std::move(re));
    m->prefixes.push_back(prefixOf(p));
    std::string error;
    if (m->which->Add(m->prefixes.back(), &error) != static_cast<int>(k)) {
      return base::Error{"valvemustri eesliide „" + m->prefixes.back() + "“ ei kompileeru: " + error};
    }
    all += (all.empty() ? "(?:" : "|(?:") + m->prefixes.back() + ")";
  }
  if (!m->which->Compile()) return base::Error{"valvemustrite eesliidete hulk ei mahu mällu"};
  m->candidates = std::make_unique<RE2>(all, options());
  if (!m->candidates->ok()) return base::Error{"valvemustrite kandidaadiotsing ei kompileeru: " + m->candidates->error()};
  return std::shared_ptr<const Matcher>(std::move(m));
}

std::vector<Hit> matchNaive(const Matcher& m, std::string_view text) {
  const re2::StringPiece t(text.data(), text.size());
  std::vector<Hit> out;
  for (size_t k = 0; k < m.full.size(); ++k) {
    size_t pos = 0;
    re2::StringPiece s;
    while (pos <= text.size() && m.full[k]->Match(t, pos, text.size(), RE2::UNANCHORED, &s, 1)) {
      const size_t start = static_cast<size_t>(s.data() - text.data());
      out.push_back(Hit{k, start, start + s.size()});
      pos = start + s.size() + (s.empty() ? 1 : 0);
    }
  }
  return out;
}

std::vector<Hit> matchAll(const Matcher& m, std::string_view text) {
  const re2::StringPiece t(text.data(), text.size());
  const size_t n = m.full.size();
  std::vector<std::vector<Hit>> spans(n);
  std::vector<size_t> next(n, 0);  // where each entry's next match may start
  std::vector<int> ids;

  size_t pos = 0;
  re2::StringPiece c;
  while (pos < text.size() && m.candidates->Match(t, pos, text.size(), RE2::UNANCHORED, &c, 1)) {
    const size_t s = static_cast<size_t>(c.data() - text.data());
    pos = s + 1;
    ids.clear();
    if (!m.which->Match(re2::StringPiece(text.data() + s, text.size() - s), &ids)) continue;
    for (int id : ids) {
      const size_t k = static_cast<size_t>(id);
      if (s < next[k]) continue;
      re2::StringPiece fm;
      if (!m.full[k]->Match(t, s, text.size(), RE2::ANCHOR_START, &fm, 1)) continue;
      const size_t end = s + fm.size();
      spans[k].push_back(Hit{k, s, end});
      next[k] = end > s ? end : s + 1;
    }
  }

  std::vector<Hit> out;
  for (auto& v : spans) out.insert(out.end(), v.begin(), v.end());
  return out;
}

}  // namespace core::guard
