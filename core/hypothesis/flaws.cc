// Field accessors and rule-based flaw detection of a hypothesis.
#include <unicode/uchar.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/text.h"
#include "core/hypothesis/hypothesis.h"
#include "core/hypothesis/internal.h"

namespace core::hypothesis {
namespace {

namespace text = base::text;

// ICU's lower-case mapping of the code points below U+0800 (the one- and two-byte
// UTF-8 forms, which hold every Estonian letter), looked up once.
constexpr char32_t kTableSize = 0x800;

const char32_t* lowerTable() {
  static const auto* table = [] {
    static char32_t t[kTableSize];
    for (char32_t c = 0; c < kTableSize; ++c) t[c] = static_cast<char32_t>(u_tolower(static_cast<UChar32>(c)));
    return t;
  }();
  return table;
}

// The lower-case mapping of one code point (Unicode simple mapping, as ICU's u_tolower).
inline char32_t lowerChar(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  if (c < kTableSize) return lowerTable()[c];
  return static_cast<char32_t>(u_tolower(static_cast<UChar32>(c)));
}

inline bool asciiSpace(unsigned char b) { return b == ' ' || (b >= '\t' && b <= '\r'); }

// base::text::TrimSpace without decoding the whole text: leading white space is read
// forward, trailing white space backward. Reading backward finds the same characters
// as reading forward: a byte that is not a continuation byte always starts a character
// or stands alone as an invalid one, and an invalid byte (U+FFFD) is never white space.
}  // namespace

std::string_view trimSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    const auto b = static_cast<unsigned char>(s[start]);
    if (b < 0x80) {
      if (!asciiSpace(b)) break;
      ++start;
      continue;
    }
    size_t j = start;
    if (!text::IsSpace(text::Decode(s, j))) break;
    start = j;
  }
  size_t end = s.size();
  while (end > start) {
    const auto b = static_cast<unsigned char>(s[end - 1]);
    if (b < 0x80) {
      if (!asciiSpace(b)) break;
      --end;
      continue;
    }
    size_t lead = end - 1;
    while (lead > start && end - lead < 4 && (static_cast<unsigned char>(s[lead]) & 0xC0) == 0x80) --lead;
    const std::string_view head = s.substr(0, end);
    if (text::ValidSequence(head, lead) != end - lead) break;  // ends in an invalid byte
    size_t i = lead;
    if (!text::IsSpace(text::Decode(head, i))) break;
    end = lead;
  }
  return s.substr(start, end - start);
}

namespace {

// True when the lower-cased text begins with the code points of prefix. Equivalent to
// ToLower(s).starts_with(UTF-8 of prefix), but reads only as far as the prefix reaches.
bool lowerStartsWith(std::string_view s, std::u32string_view prefix) {
  size_t i = 0;
  for (char32_t want : prefix) {
    if (i >= s.size()) return false;
    if (lowerChar(text::Decode(s, i)) != want) return false;
  }
  return true;
}

// Missing's test on a text that is already trimmed and lower-cased.
bool missingLower(std::string_view lowered) {
  return lowered.empty() || lowered == "-" || lowered.starts_with("täpsustamata") ||
         lowered.starts_with("pole teada");
}

// One of the eight word letters that are not ASCII: õ ä ö ü š ž (two bytes each in UTF-8).
inline bool wordLetter2(unsigned char b0, unsigned char b1) {
  if (b0 == 0xC3) return b1 == 0xB5 || b1 == 0xA4 || b1 == 0xB6 || b1 == 0xBC;  // õ ä ö ü
  if (b0 == 0xC5) return b1 == 0xA1 || b1 == 0xBE;                              // š ž
  return false;
}

inline bool isAsciiWordByte(unsigned char b) { return (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9'); }

// containsAny(firstWords(text, n), list) on a lower-cased text. The joined words are a
// substring of the text when every gap between them is one ASCII space; otherwise they
// are joined into scratch.
bool firstWordsContainAny(std::string_view lowered, size_t n, std::span<const std::string_view> list,
                          std::string& scratch) {
  size_t i = 0, count = 0, start = 0, end = 0, gap_start = 0;
  bool in_word = false, single_spaces = true;
  while (i < lowered.size()) {
    const size_t at = i;
    if (text::IsSpace(text::Decode(lowered, i))) {
      if (in_word) {
        in_word = false;
        end = at;
        if (++count == n) break;
        gap_start = at;
      }
    } else if (!in_word) {
      in_word = true;
      if (count == 0) {
        start = at;
      } else if (at - gap_start != 1 || lowered[gap_start] != ' ') {
        single_spaces = false;
      }
    }
  }
  if (in_word) {
    ++count;
    end = lowered.size();
  }
  if (count == 0 || n == 0) return false;
  const std::string_view span = lowered.substr(start, end - start);
  if (single_spaces) return containsAnyLower(span, list);
  scratch.clear();
  for (std::string_view w : text::SplitSpace(span)) {
    if (!scratch.empty()) scratch.push_back(' ');
    scratch.append(w);
  }
  return containsAnyLower(scratch, list);
}

// Looks a field up without copying its text: the trimmed view, empty when absent.
std::string_view fieldView(const Hypothesis* h, const FieldKey& key) {
  if (!h) return {};
  auto it = h->Fields.find(key);
  if (it == h->Fields.end()) return {};
  return trimSpace(it->second.Text);
}

struct Keys {
  FieldKey probleem{"probleem"}, tulemus{"tulemus"}, pohjus{"pohjus"}, sihtruhm{"sihtruhm"},
      ajaperiood{"ajaperiood"}, alternatiivid{"alternatiivid"};
};

const Keys& keys() {
  static const Keys k;
  return k;
}

struct FlawRow {
  std::string_view code, field, severity, title, detail;
};

// The ten flaws, in their fixed order.
enum FlawId {
  kProbleemPuudub,
  kLahendusEnneProbleemi,
  kEesmarkVordubProbleemiga,
  kTulemusPuudub,
  kMoodikPuudub,
  kPohjusPuudub,
  kPohjuslikkusPohjendamata,
  kSihtruhmPuudub,
  kAjaperioodPuudub,
  kBaasstsenaariumPuudub,
};

constexpr FlawRow kFlaws[] = {
    {"probleem-puudub", "probleem", "kõrge", "Probleem on kirjeldamata",
     "Ilma probleemita ei saa kontrollida, kas sekkumine on õige."},
    {"lahendus-enne-probleemi", "probleem", "kõrge", "Lahendus enne probleemi",
     "Probleemi kirjeldus algab lahendusega. Sõnasta, mis on praegu valesti, mitte mida teha."},
    {"eesmark-vordub-probleemiga", "tulemus", "keskmine", "Eesmärk ja probleem on segi",
     "Soovitud tulemus kordab probleemi. Kirjelda, milline olukord peaks olema pärast muudatust."},
    {"tulemus-puudub", "tulemus", "kõrge", "Soovitud tulemus puudub", "Pole selge, mis peaks muutuma."},
    {"moodik-puudub", "tulemus", "keskmine", "Mõõdetav tulemus puudub",
     "Lisa mõõdik (nt osakaal, juhtude arv) ja sihttase, et mõju saaks hiljem kontrollida."},
    {"pohjus-puudub", "pohjus", "kõrge", "Põhjuslik mehhanism puudub",
     "Kirjelda, miks probleem tekib ja kuidas sekkumine seda mõjutab."},
    {"pohjuslikkus-pohjendamata", "pohjus", "keskmine", "Põhjuslikkus on põhjendamata",
     "Põhjus on nimetatud, kuid toimemehhanism (kuidas X mõjutab Y-it) jääb lahti."},
    {"sihtruhm-puudub", "sihtruhm", "kõrge", "Sihtrühm puudub",
     "Määra, keda muudatus otseselt puudutab, et mõjusid ja osapooli saaks hinnata."},
    {"ajaperiood-puudub", "ajaperiood", "madal", "Ajaperiood puudub",
     "Millal peaks mõju avalduma? Ilma ajata ei saa stsenaariume võrrelda."},
    {"baasstsenaarium-puudub", "alternatiivid", "keskmine", "Baasstsenaarium on sõnastamata",
     "Kirjelda ka olukorda, kus midagi ei muudeta, ja vähem koormavat alternatiivi."},
};

void add(std::vector<Flaw>& out, FlawId id) {
  const FlawRow& r = kFlaws[id];
  if (out.empty()) out.reserve(7);
  out.push_back(Flaw{std::string(r.code), std::string(r.title), std::string(r.detail), FieldKey(r.field),
                     Severity(r.severity)});
}

bool hasAsciiDigit(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

// --- Internal helpers

void appendLower(std::string& out, std::string_view s) {
  // Each input byte gives at most three output bytes (an invalid byte becomes U+FFFD).
  const size_t old = out.size();
  out.resize(old + 3 * s.size());
  char* const base = out.data() + old;
  char* w = base;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  const char32_t* table = lowerTable();
  size_t i = 0;
  while (i < n) {
    // Eight ASCII bytes at a time: set bit 5 of every byte in 'A'..'Z'.
    while (i + 8 <= n) {
      uint64_t v;
      std::memcpy(&v, p + i, 8);
      if (v & 0x8080808080808080ull) break;
      const uint64_t ge_a = v + 0x3F3F3F3F3F3F3F3Full;  // high bit set where byte >= 'A'
      const uint64_t gt_z = v + 0x2525252525252525ull;  // high bit set where byte > 'Z'
      v |= ((ge_a & ~gt_z) & 0x8080808080808080ull) >> 2;
      std::memcpy(w, &v, 8);
      w += 8;
      i += 8;
    }
    if (i >= n) break;
    const unsigned char b = p[i];
    if (b < 0x80) {
      *w++ = static_cast<char>(b >= 'A' && b <= 'Z' ? b + 32 : b);
      ++i;
      continue;
    }
    char32_t c;
    if (b >= 0xC2 && b < 0xE0 && i + 1 < n && (p[i + 1] & 0xC0) == 0x80) {
      c = table[(char32_t(b & 0x1F) << 6) | (p[i + 1] & 0x3F)];
      i += 2;
    } else {
      c = lowerChar(text::Decode(s, i));
    }
    if (c < 0x80) {
      *w++ = static_cast<char>(c);
    } else if (c < 0x800) {
      *w++ = static_cast<char>(0xC0 | (c >> 6));
      *w++ = static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      *w++ = static_cast<char>(0xE0 | (c >> 12));
      *w++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      *w++ = static_cast<char>(0x80 | (c & 0x3F));
    } else {
      *w++ = static_cast<char>(0xF0 | (c >> 18));
      *w++ = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      *w++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      *w++ = static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  out.resize(old + static_cast<size_t>(w - base));
}

bool containsAnyLower(std::string_view lowered, std::span<const std::string_view> list) {
  for (std::string_view w : list) {
    if (lowered.find(w) != std::string_view::npos) return true;
  }
  return false;
}

void wordsLower(std::string_view lowered, std::vector<std::string_view>& out) {
  out.clear();
  const auto* p = reinterpret_cast<const unsigned char*>(lowered.data());
  const size_t n = lowered.size();
  size_t i = 0;
  while (i < n) {
    // Skip separators.
    size_t start = i;
    size_t chars = 0;
    while (i < n) {
      if (isAsciiWordByte(p[i])) {
        ++i;
      } else if (i + 1 < n && wordLetter2(p[i], p[i + 1])) {
        i += 2;
      } else {
        break;
      }
      ++chars;
    }
    if (chars >= 4) out.push_back(lowered.substr(start, i - start));
    if (chars == 0) {
      // A separator: one character (or one invalid byte).
      size_t len = text::ValidSequence(lowered, i);
      i += len == 0 ? 1 : len;
    }
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
}

double jaccard(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b) {
  if (a.empty() || b.empty()) return 0;
  size_t common = 0;
  auto ia = a.begin(), ib = b.begin();
  while (ia != a.end() && ib != b.end()) {
    if (*ia < *ib) {
      ++ia;
    } else if (*ib < *ia) {
      ++ib;
    } else {
      ++common;
      ++ia;
      ++ib;
    }
  }
  return static_cast<double>(common) / static_cast<double>(a.size() + b.size() - common);
}

bool missingText(std::string_view trimmed) {
  return trimmed.empty() || trimmed == "-" || lowerStartsWith(trimmed, U"täpsustamata") ||
         lowerStartsWith(trimmed, U"pole teada");
}

bool containsAny(std::string_view s, std::span<const std::string_view> list) {
  std::string lowered;
  lowered.reserve(s.size());
  appendLower(lowered, s);
  return containsAnyLower(lowered, list);
}

std::string firstWords(std::string_view s, size_t n) {
  std::string out;
  size_t count = 0;
  for (std::string_view w : text::SplitSpace(s)) {
    if (count++ == n) break;
    if (!out.empty()) out.push_back(' ');
    out.append(w);
  }
  return out;
}

std::set<std::string> words(std::string_view s) {
  std::string lowered;
  appendLower(lowered, s);
  std::vector<std::string_view> v;
  wordsLower(lowered, v);
  return std::set<std::string>(v.begin(), v.end());
}

double similarity(std::string_view a, std::string_view b) {
  std::string la, lb;
  appendLower(la, a);
  appendLower(lb, b);
  std::vector<std::string_view> wa, wb;
  wordsLower(la, wa);
  wordsLower(lb, wb);
  return jaccard(wa, wb);
}

// --- Accessors

std::string Get(const Hypothesis* h, const FieldKey& key) { return std::string(fieldView(h, key)); }

void Set(Hypothesis& h, const FieldKey& key, std::string_view value, const provenance::Label& label) {
  h.Fields[key] = Field{key, std::string(trimSpace(value)), label};
}

bool Missing(const Hypothesis* h, const FieldKey& key) { return missingText(fieldView(h, key)); }

// --- Detection

std::vector<Flaw> DetectFlaws(const Hypothesis* h) {
  std::vector<Flaw> out;
  const Keys& k = keys();
  const std::string_view prob = fieldView(h, k.probleem), tul = fieldView(h, k.tulemus),
                         poh = fieldView(h, k.pohjus), alt = fieldView(h, k.alternatiivid);

  // Lower-case the four texts that the rules search, once, into one buffer.
  std::string buf;
  buf.reserve(prob.size() + tul.size() + poh.size() + alt.size());
  appendLower(buf, prob);
  const size_t o1 = buf.size();
  appendLower(buf, tul);
  const size_t o2 = buf.size();
  appendLower(buf, poh);
  const size_t o3 = buf.size();
  appendLower(buf, alt);
  const std::string_view all(buf);
  const std::string_view lprob = all.substr(0, o1), ltul = all.substr(o1, o2 - o1), lpoh = all.substr(o2, o3 - o2),
                         lalt = all.substr(o3);

  const bool prob_missing = missingLower(lprob);
  const bool tul_missing = missingLower(ltul);

  // 1. Problem.
  if (prob_missing) {
    add(out, kProbleemPuudub);
  } else {
    std::string scratch;
    if (firstWordsContainAny(lprob, 4, kSolutionWords, scratch)) add(out, kLahendusEnneProbleemi);
  }

  // 2. Result repeats the problem.
  if (!prob_missing && !tul_missing) {
    std::vector<std::string_view> wp, wt;
    wp.reserve(lprob.size() / 6 + 1);
    wt.reserve(ltul.size() / 6 + 1);
    wordsLower(lprob, wp);
    wordsLower(ltul, wt);
    if (jaccard(wp, wt) > 0.6) add(out, kEesmarkVordubProbleemiga);
  }

  // 3. Result.
  if (tul_missing) {
    add(out, kTulemusPuudub);
  } else if (!hasAsciiDigit(tul) && !containsAnyLower(ltul, kMeasureWords)) {
    add(out, kMoodikPuudub);
  }

  // 4. Cause.
  if (missingLower(lpoh)) {
    add(out, kPohjusPuudub);
  } else if (!containsAnyLower(lpoh, kCausalWords) && text::CountChars(poh) < 40) {
    add(out, kPohjuslikkusPohjendamata);
  }

  // 5. Target group; 6. Time period.
  if (missingText(fieldView(h, k.sihtruhm))) add(out, kSihtruhmPuudub);
  if (missingText(fieldView(h, k.ajaperiood))) add(out, kAjaperioodPuudub);

  // 7. Baseline.
  if (missingLower(lalt) ||
      (lalt.find("muudatust ei tehta") == std::string_view::npos && lalt.find("baas") == std::string_view::npos)) {
    add(out, kBaasstsenaariumPuudub);
  }
  return out;
}

}  // namespace core::hypothesis
