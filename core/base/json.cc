// The JSON scanner and writer. Hand-written rather than on a JSON library: the
// wire rules (invalid UTF-8 and lone surrogates read as U+FFFD, case-folded
// keys, the number format) are not what the common libraries do.
#include "core/base/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include "core/base/digits.h"
#include "core/base/text.h"
#include "dragonbox/dragonbox.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace core::base::json {
namespace {

using base::detail::PutTwoDigits;

constexpr const char kReplacementUTF8[] = "\xEF\xBF\xBD";

// Length of the valid UTF-8 sequence at q (q[0] >= 0x80), or 0.
inline size_t Utf8Len(const unsigned char* q, const unsigned char* end) {
  unsigned char c = q[0];
  auto cont = [&](ptrdiff_t k) { return end - q > k && (q[k] & 0xC0) == 0x80; };
  if (c < 0xC2) return 0;
  if (c < 0xE0) return cont(1) ? 2 : 0;
  if (c < 0xF0) {
    if (!cont(1) || !cont(2)) return 0;
    if (c == 0xE0 && q[1] < 0xA0) return 0;
    if (c == 0xED && q[1] >= 0xA0) return 0;
    return 3;
  }
  if (c < 0xF5) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xF0 && q[1] < 0x90) return 0;
    if (c == 0xF4 && q[1] >= 0x90) return 0;
    return 4;
  }
  return 0;
}

inline int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Four hex digits at q, or -1.
inline int Hex4(const char* q, const char* end) {
  if (end - q < 4) return -1;
  int v = 0;
  for (int i = 0; i < 4; ++i) {
    int h = Hex(q[i]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

// The three-byte characters the writer escapes (q holds a valid sequence):
// U+2028 and U+2029, which end lines in JavaScript, and the bidirectional
// controls U+202A–U+202E and U+2066–U+2069 (text::IsBidiControl), which would
// reorder whatever shows the JSON; a reader gets them back unchanged.
inline bool IsEscapedByWriter(const char* q) {
  const auto b1 = static_cast<unsigned char>(q[1]), b2 = static_cast<unsigned char>(q[2]);
  return static_cast<unsigned char>(q[0]) == 0xE2 &&
         ((b1 == 0x80 && b2 >= 0xA8 && b2 <= 0xAE) || (b1 == 0x81 && b2 >= 0xA6 && b2 <= 0xA9));
}

#if defined(__SSE2__)
// The plain bytes at the start of a block of n (1–16) bytes, and whether a
// byte that needs attention follows them inside the block. The block is
// classified as a whole, with the UTF-8 structure checked on bit masks
// (every lead byte followed by exactly its continuation bytes). In a full
// block a character that reaches past it ends the plain part before it, so
// the next block starts on a character boundary; in a shorter block (the end
// of the text) such a character is cut off and so invalid. Returns plain < 0
// when the block holds an invalid or unusual sequence (C0, C1, F5–FF, a stray
// or missing continuation byte, or a lead byte E0, ED, F0, F4 whose second
// byte has limits): those blocks are checked character by character instead.
// `special` marks the ASCII bytes that need attention; for the writer U+2028
// and U+2029 are marked here as well.
struct Block {
  int plain;
  bool stop;
};

template <bool kWriter>
inline Block Classify(__m128i v, unsigned special, int n) {
  auto mask = [](__m128i m) { return static_cast<unsigned>(_mm_movemask_epi8(m)); };
  auto at_least = [&](unsigned char b) {
    return mask(_mm_cmpeq_epi8(_mm_max_epu8(v, _mm_set1_epi8(static_cast<char>(b))), v));
  };
  auto equal = [&](unsigned char b) { return mask(_mm_cmpeq_epi8(v, _mm_set1_epi8(static_cast<char>(b)))); };
  const unsigned high = mask(v);
  const unsigned cont = mask(_mm_cmpeq_epi8(_mm_and_si128(v, _mm_set1_epi8(static_cast<char>(0xC0))),
                                            _mm_set1_epi8(static_cast<char>(0x80))));
  const unsigned ge_c2 = at_least(0xC2), ge_e0 = at_least(0xE0), ge_f0 = at_least(0xF0), ge_f5 = at_least(0xF5);
  unsigned lead2 = ge_c2 & ~ge_e0, lead3 = ge_e0 & ~ge_f0, lead4 = ge_f0 & ~ge_f5;
  int size = n;
  if (n == 16) {  // lead bytes whose character continues in the next block: the plain part ends before the first
    const unsigned crossing = (lead2 & 0x8000u) | (lead3 & 0xC000u) | (lead4 & 0xE000u);
    if (crossing) size = __builtin_ctz(crossing);
  }
  const unsigned inside = (1u << size) - 1;
  lead2 &= inside;
  lead3 &= inside;
  lead4 &= inside;
  // Every lead byte inside must be followed, inside, by exactly its continuation bytes.
  const unsigned expected = (lead2 | lead3 | lead4) << 1 | (lead3 | lead4) << 2 | lead4 << 3;
  unsigned bad = (expected & ~inside) | (((cont ^ expected) | (high & ~cont & ~ge_c2) | ge_f5) & inside);
  if (ge_e0 & inside) bad |= (equal(0xE0) | equal(0xED) | equal(0xF0) | equal(0xF4)) & inside;
  if (bad) return {-1, false};
  unsigned stop = special & inside;
  if (kWriter && (lead3 & inside)) {
    // IsEscapedByWriter: E2 80 A8–AE and E2 81 A6–A9.
    auto within = [&](unsigned char lo, unsigned char hi) {
      const __m128i c = _mm_min_epu8(_mm_max_epu8(v, _mm_set1_epi8(static_cast<char>(lo))),
                                     _mm_set1_epi8(static_cast<char>(hi)));
      return mask(_mm_cmpeq_epi8(c, v));
    };
    const unsigned third = ((equal(0x80) >> 1) & (within(0xA8, 0xAE) >> 2)) |
                           ((equal(0x81) >> 1) & (within(0xA6, 0xA9) >> 2));
    stop |= lead3 & equal(0xE2) & third & inside;
  }
  return stop ? Block{__builtin_ctz(stop), true} : Block{size, false};
}

// The ASCII bytes of a block that need attention: '"', '\\', controls, and
// for the writer '<', '>', '&'.
template <bool kWriter>
inline unsigned Specials(__m128i v) {
  __m128i sp = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))),
                            _mm_cmpeq_epi8(_mm_and_si128(v, _mm_set1_epi8(static_cast<char>(0xE0))), _mm_setzero_si128()));
  if constexpr (kWriter) {
    sp = _mm_or_si128(sp, _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('<')),
                                                    _mm_cmpeq_epi8(v, _mm_set1_epi8('>'))),
                                       _mm_cmpeq_epi8(v, _mm_set1_epi8('&'))));
  }
  return static_cast<unsigned>(_mm_movemask_epi8(sp));
}

// The n (1–15) bytes at q in a block, zeros after them; reads only those bytes.
inline __m128i LoadPartial(const char* q, size_t n) {
  std::uint64_t lo = 0, hi = 0;
  if (n > 8) {
    std::memcpy(&lo, q, 8);
    std::memcpy(&hi, q + n - 8, 8);
    hi >>= 8 * (16 - n);
  } else if (n >= 4) {  // two overlapping words: the shared bytes are the same in both
    std::uint32_t a, b;
    std::memcpy(&a, q, 4);
    std::memcpy(&b, q + n - 4, 4);
    lo = a | static_cast<std::uint64_t>(b) << (8 * (n - 4));
  } else {
    auto byte = [&](size_t i) { return static_cast<std::uint64_t>(static_cast<unsigned char>(q[i])) << (8 * i); };
    lo = byte(0) | byte(n / 2) | byte(n - 1);
  }
  return _mm_set_epi64x(static_cast<long long>(hi), static_cast<long long>(lo));
}
#endif

// Character by character: the first character starting before limit that
// needs attention (as SkipPlain), or the end of the last one that starts
// before limit (which may reach past it, never past end).
template <bool kWriter>
inline const char* WalkPlain(const char* q, const char* limit, const char* end) {
  auto u = [](const char* c) { return reinterpret_cast<const unsigned char*>(c); };
  while (q < limit) {
    unsigned char c = *u(q);
    if (c < 0x80) {
      if (c == '"' || c == '\\' || c < 0x20) return q;
      if (kWriter && (c == '<' || c == '>' || c == '&')) return q;
      ++q;
      continue;
    }
    size_t len = Utf8Len(u(q), u(end));
    if (len == 0 || (kWriter && len == 3 && IsEscapedByWriter(q))) return q;
    q += len;
  }
  return q;
}

// The first byte at or after q inside a string that needs attention, or end:
// '"', '\\', a control character, a byte that starts no valid UTF-8 sequence,
// and for the writer also '<', '>', '&' and IsEscapedByWriter. Blocks with
// multi-byte characters are classified whole (Classify); only blocks with
// something unusual in them are walked character by character.
template <bool kWriter>
inline const char* SkipPlain(const char* q, const char* end) {
#if defined(__SSE2__)
  while (end - q >= 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
    unsigned special = Specials<kWriter>(v);
    if (_mm_movemask_epi8(v) == 0) {  // ASCII only
      if (special) return q + __builtin_ctz(special);
      q += 16;
      continue;
    }
    Block b = Classify<kWriter>(v, special, 16);
    if (b.stop) return q + b.plain;
    if (b.plain >= 0) {
      q += b.plain;  // the whole block, or up to a character that continues in the next one
      continue;
    }
    // Something unusual in the block: its characters one by one.
    const char* stop = WalkPlain<kWriter>(q, q + 16, end);
    if (stop < q + 16) return stop;
    q = stop;  // past the block, or to the end of a character that leaves it
  }
#endif
  return WalkPlain<kWriter>(q, end, end);
}

const char* Found(const char* p, const char* end) {
  if (p >= end) return "sisendi lõpp";
  switch (*p) {
    case '"':
      return "tekst";
    case '{':
      return "objekt";
    case '[':
      return "massiiv";
    case 't':
    case 'f':
      return "tõeväärtus";
    case 'n':
      return "null";
    default:
      return (*p == '-' || (*p >= '0' && *p <= '9')) ? "arv" : "vigane märk";
  }
}

}  // namespace

Error ToError(const ReadError& e) {
  std::string m = "vigane JSON (bait " + std::to_string(e.offset);
  if (!e.key.empty()) m += ", väli „" + e.key + "“";
  m += "): " + e.reason;
  return Error{std::move(m)};
}

bool Reader::Fail(const char* at, std::string reason) {
  error_.offset = static_cast<size_t>(at - begin_);
  error_.reason = std::move(reason);
  return false;
}

bool Reader::TypeFail(const char* expected) {
  return Fail(p_, std::string("oodati ") + expected + ", leiti " + Found(p_, end_));
}

bool Reader::AtEnd() {
  SkipSpace();
  if (p_ != end_) return Fail(p_, "dokumendi järel on üleliigne sisu");
  return true;
}

bool Reader::Open(char bracket, const char* what) {
  if (p_ >= end_ || *p_ != bracket) return TypeFail(what);
  if (depth_ >= kMaxDepth) return Fail(p_, "liiga sügav pesastus (üle 10000 taseme)");
  ++depth_;
  ++p_;
  return true;
}

bool Reader::AtClose(char close) {
  SkipSpace();
  if (p_ < end_ && *p_ == close) {
    ++p_;
    --depth_;
    return true;
  }
  return false;
}

bool Reader::NextAfterSpace(char close, bool& more) {
  SkipSpace();
  if (p_ < end_ && *p_ == ',') {
    ++p_;
    more = true;
    return true;
  }
  if (p_ < end_ && *p_ == close) {
    ++p_;
    --depth_;
    more = false;
    return true;
  }
  return Fail(p_, close == '}' ? "oodati ',' või '}'" : "oodati ',' või ']'");
}

bool Reader::TryKey(const char* token, size_t n) {
#if defined(__SSE2__)
  if (end_ - p_ >= 32) {
    __m128i a0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p_));
    __m128i b0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(token));
    __m128i a1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p_ + 16));
    __m128i b1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(token + 16));
    auto eq = static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(a0, b0))) |
              (static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(a1, b1))) << 16);
    std::uint32_t want = (std::uint32_t{1} << n) - 1;
    if ((eq & want) != want) return false;
    p_ += n;
    return true;
  }
#endif
  if (static_cast<size_t>(end_ - p_) < n || std::memcmp(p_, token, n) != 0) return false;
  p_ += n;
  return true;
}

bool Reader::Key(std::string_view& key) {
  SkipSpace();
  if (p_ >= end_ || *p_ != '"') return Fail(p_, "oodati võtit jutumärkides");
  // Fast path: a plain ASCII key without escapes is viewed in place.
  const char* q = p_ + 1;
  while (q < end_) {
    unsigned char c = static_cast<unsigned char>(*q);
    if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
    ++q;
  }
  if (q < end_ && *q == '"') {
    key = std::string_view(p_ + 1, static_cast<size_t>(q - p_ - 1));
    p_ = q + 1;
  } else {
    if (!ScanString<true>(&scratch_)) return false;
    key = scratch_;
  }
  SkipSpace();
  if (p_ >= end_ || *p_ != ':') return Fail(p_, "oodati ':'");
  ++p_;
  return true;
}

template <bool kOut>
bool Reader::ScanString(std::string* out) {
  if constexpr (kOut) out->clear();
  const char* q = p_ + 1;
  const char* run = q;  // bytes not yet appended that are kept unchanged
  for (;;) {
    q = SkipPlain<false>(q, end_);
    if (q == end_) return Fail(q, "lõpetamata tekst");
    unsigned char c = static_cast<unsigned char>(*q);
    if (c == '"') {
      if constexpr (kOut) out->append(run, q);
      p_ = q + 1;
      return true;
    }
    if (c >= 0x80) {  // each byte that starts no valid sequence is read as one U+FFFD
      if constexpr (kOut) {
        out->append(run, q);
        out->append(kReplacementUTF8, 3);
      }
      ++q;
      run = q;
      continue;
    }
    if (c < 0x20) return Fail(q, "tekstis on juhtmärk, mis tuleb kirjutada paojadana");
    // A backslash escape.
    if constexpr (kOut) out->append(run, q);
    if (end_ - q < 2) return Fail(q, "lõpetamata paojada");
    char e = q[1];
    char simple = 0;
    switch (e) {
      case '"': simple = '"'; break;
      case '\\': simple = '\\'; break;
      case '/': simple = '/'; break;
      case 'b': simple = '\b'; break;
      case 'f': simple = '\f'; break;
      case 'n': simple = '\n'; break;
      case 'r': simple = '\r'; break;
      case 't': simple = '\t'; break;
      case 'u': break;
      default:
        return Fail(q, "vigane paojada");
    }
    if (simple != 0) {
      if constexpr (kOut) out->push_back(simple);
      q += 2;
    } else {
      int cp = Hex4(q + 2, end_);
      if (cp < 0) return Fail(q, "vigane \\u paojada");
      q += 6;
      char32_t c32 = static_cast<char32_t>(cp);
      if (cp >= 0xD800 && cp <= 0xDBFF) {
        // A high surrogate counts only with a low surrogate escape right after it.
        int lo = (end_ - q >= 6 && q[0] == '\\' && q[1] == 'u') ? Hex4(q + 2, end_) : -1;
        if (lo >= 0xDC00 && lo <= 0xDFFF) {
          c32 = 0x10000 + ((static_cast<char32_t>(cp) - 0xD800) << 10) + (static_cast<char32_t>(lo) - 0xDC00);
          q += 6;
        } else {
          c32 = text::kReplacement;
        }
      } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
        c32 = text::kReplacement;
      }
      if constexpr (kOut) text::AppendUTF8(*out, c32);
    }
    run = q;
  }
}

bool Reader::String(std::string& out) {
  if (p_ >= end_ || *p_ != '"') return TypeFail("teksti");
  return ScanString<true>(&out);
}

bool Reader::Bool(bool& out) {
  if (end_ - p_ >= 4 && std::memcmp(p_, "true", 4) == 0) {
    p_ += 4;
    out = true;
    return true;
  }
  if (end_ - p_ >= 5 && std::memcmp(p_, "false", 5) == 0) {
    p_ += 5;
    out = false;
    return true;
  }
  return TypeFail("tõeväärtust");
}

bool Reader::NumberToken(const char*& start, bool& integral) {
  start = p_;
  const char* q = p_;
  integral = true;
  if (q < end_ && *q == '-') ++q;
  if (q >= end_ || *q < '0' || *q > '9') return Fail(p_, "vigane arv");
  if (*q == '0') {
    ++q;
  } else {
    while (q < end_ && *q >= '0' && *q <= '9') ++q;
  }
  if (q < end_ && *q == '.') {
    integral = false;
    ++q;
    if (q >= end_ || *q < '0' || *q > '9') return Fail(q, "vigane arv: punkti järel peab olema number");
    while (q < end_ && *q >= '0' && *q <= '9') ++q;
  }
  if (q < end_ && (*q == 'e' || *q == 'E')) {
    integral = false;
    ++q;
    if (q < end_ && (*q == '+' || *q == '-')) ++q;
    if (q >= end_ || *q < '0' || *q > '9') return Fail(q, "vigane arv: astendajas peab olema number");
    while (q < end_ && *q >= '0' && *q <= '9') ++q;
  }
  p_ = q;
  return true;
}

namespace {

inline bool IsDigit(char c) { return static_cast<unsigned char>(c - '0') < 10; }

// Eight ASCII digits at q (8 readable bytes), checked and converted in a few
// word operations.
inline bool EightDigits(const char* q, std::uint64_t& value) {
  std::uint64_t v;
  std::memcpy(&v, q, 8);
  if ((((v & 0xF0F0F0F0F0F0F0F0ull) | (((v + 0x0606060606060606ull) & 0xF0F0F0F0F0F0F0F0ull) >> 4))) !=
      0x3333333333333333ull) {
    return false;
  }
  v -= 0x3030303030303030ull;
  v = (v * 10) + (v >> 8);  // pairs of digits
  v = (((v & 0x000000FF000000FFull) * 0x000F424000000064ull) +
       (((v >> 16) & 0x000000FF000000FFull) * 0x0000271000000001ull)) >>
      32;
  value = v;
  return true;
}

// Accumulates the digits at q into m; returns the end of the digits.
inline const char* Digits(const char* q, const char* end, std::uint64_t& m) {
  std::uint64_t eight;
  while (end - q >= 8 && EightDigits(q, eight)) {
    m = m * 100000000 + eight;
    q += 8;
  }
  while (q < end && IsDigit(*q)) m = m * 10 + static_cast<unsigned>(*q++ - '0');
  return q;
}

// Powers of ten that a double holds exactly.
constexpr double kExactPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                  1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

}  // namespace

// The sign and the integer digits of a number at q (JSON: one zero, or digits
// without a leading zero), gathered into m; the number of digits, 0 when none.
inline size_t WholePart(const char*& q, const char* end, bool& negative, std::uint64_t& m) {
  negative = q < end && *q == '-';
  if (negative) ++q;
  const char* start = q;
  if (q < end && *q == '0') {
    ++q;
  } else {
    q = Digits(q, end, m);
  }
  return static_cast<size_t>(q - start);
}

bool Reader::Int(std::int64_t& out) {
  // Fast path: at most 18 digits, which cannot overflow; anything else (and
  // every error) goes through the general path.
  const char* q = p_;
  bool negative;
  std::uint64_t v = 0;
  size_t digits = WholePart(q, end_, negative, v);
  if (digits == 0 || digits > 18 || (q < end_ && (IsDigit(*q) || *q == '.' || *q == 'e' || *q == 'E'))) {
    return IntSlow(out);
  }
  out = negative ? -static_cast<std::int64_t>(v) : static_cast<std::int64_t>(v);
  p_ = q;
  return true;
}

bool Reader::Double(double& out) {
  // One scan checks the grammar and gathers the digits. Up to 19 significant
  // digits without exponent whose value is an exact integer over an exact power
  // of ten take one correctly rounded division; other well-formed numbers go to
  // from_chars with the token already cut out; errors go the general way.
  const char* q = p_;
  bool negative;
  std::uint64_t m = 0;
  size_t int_digits = WholePart(q, end_, negative, m);
  if (int_digits == 0) return DoubleSlow(out);
  size_t frac_digits = 0;
  if (q < end_ && *q == '.') {
    const char* f = ++q;
    q = Digits(q, end_, m);
    frac_digits = static_cast<size_t>(q - f);
    if (frac_digits == 0) return DoubleSlow(out);
  }
  bool exponent = q < end_ && (*q == 'e' || *q == 'E');
  if (!exponent && int_digits + frac_digits <= 19 && frac_digits <= 22 && m <= (std::uint64_t{1} << 53)) {
    double v = static_cast<double>(m);
    if (frac_digits != 0) v /= kExactPow10[frac_digits];
    out = negative ? -v : v;
    p_ = q;
    return true;
  }
  if (exponent) return DoubleSlow(out);
  auto [ptr, ec] = std::from_chars(p_, q, out);
  if (ec != std::errc() || ptr != q) return DoubleSlow(out);  // out of range: the general path decides
  p_ = q;
  return true;
}

bool Reader::IntSlow(std::int64_t& out) {
  if (p_ >= end_ || !(*p_ == '-' || (*p_ >= '0' && *p_ <= '9'))) return TypeFail("täisarvu");
  const char* start;
  bool integral;
  if (!NumberToken(start, integral)) return false;
  if (!integral) return Fail(start, "oodati täisarvu, leiti murdosa või astendajaga arv");
  auto [ptr, ec] = std::from_chars(start, p_, out);
  if (ec != std::errc() || ptr != p_) return Fail(start, "täisarv ei mahu 64 bitti");
  return true;
}

bool Reader::DoubleSlow(double& out) {
  if (p_ >= end_ || !(*p_ == '-' || (*p_ >= '0' && *p_ <= '9'))) return TypeFail("arvu");
  const char* start;
  bool integral;
  if (!NumberToken(start, integral)) return false;
  auto [ptr, ec] = std::from_chars(start, p_, out);
  if (ec == std::errc() && ptr == p_) return true;
  if (ec != std::errc::result_out_of_range) return Fail(start, "vigane arv");
  // Out of range: a value too small for a double reads as zero with its sign,
  // one too large fails. Estimate the decimal exponent of the first non-zero digit.
  const char* q = start;
  bool negative = *q == '-';
  if (negative) ++q;
  long long magnitude = 0;
  bool seen = false;
  long long int_digits = 0, leading_frac_zeros = 0;
  for (; q < p_ && *q >= '0' && *q <= '9'; ++q) {
    if (*q != '0') seen = true;
    if (seen) ++int_digits;
  }
  if (q < p_ && *q == '.') {
    for (++q; q < p_ && *q >= '0' && *q <= '9'; ++q) {
      if (!seen && *q == '0') ++leading_frac_zeros;
      if (*q != '0') seen = true;
    }
  }
  long long exp = 0;
  if (q < p_ && (*q == 'e' || *q == 'E')) {
    ++q;
    bool eneg = *q == '-';
    if (*q == '+' || *q == '-') ++q;
    for (; q < p_; ++q) {
      if (exp < 1000000000) exp = exp * 10 + (*q - '0');
    }
    if (eneg) exp = -exp;
  }
  magnitude = (int_digits > 0 ? int_digits - 1 : -(leading_frac_zeros + 1)) + exp;
  if (magnitude < 0) {
    out = negative ? -0.0 : 0.0;
    return true;
  }
  return Fail(start, "arv on liiga suur");
}

bool Reader::TimeValue(Time& out) {
  const char* at = p_;
  if (p_ >= end_ || *p_ != '"') return TypeFail("aega tekstina");
  if (!ScanString<true>(&scratch_)) return false;
  Result<Time> t = ParseTime(scratch_);
  if (!t.ok()) return Fail(at, t.error().message);
  out = *t;
  return true;
}

bool Reader::Skip() {
  // Iterative, so that deep nesting can never exhaust the stack: one bit per
  // open container (1 = object).
  std::uint64_t kinds[(kMaxDepth + 63) / 64];
  int level = 0;
  auto is_object = [&] { return (kinds[(level - 1) / 64] >> ((level - 1) % 64)) & 1; };
  for (;;) {
    // A value.
    SkipSpace();
    if (p_ >= end_) return Fail(p_, "ootamatu sisendi lõpp");
    char c = *p_;
    if (c == '{' || c == '[') {
      if (depth_ >= kMaxDepth) return Fail(p_, "liiga sügav pesastus (üle 10000 taseme)");
      ++depth_;
      std::uint64_t bit = std::uint64_t{1} << (level % 64);
      if (c == '{') {
        kinds[level / 64] |= bit;
      } else {
        kinds[level / 64] &= ~bit;
      }
      ++level;
      ++p_;
      SkipSpace();
      if (p_ < end_ && *p_ == (c == '{' ? '}' : ']')) {
        ++p_;
        --depth_;
        --level;
      } else {
        if (c == '{') {
          std::string_view key;
          if (!Key(key)) return false;
        }
        continue;
      }
    } else if (c == '"') {
      if (!ScanString<false>(nullptr)) return false;
    } else if (c == 't' || c == 'f') {
      bool b;
      if (!Bool(b)) return Fail(p_, "vigane literaal");
    } else if (c == 'n') {
      if (!AtNull()) return Fail(p_, "vigane literaal");
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      const char* start;
      bool integral;
      if (!NumberToken(start, integral)) return false;
    } else {
      return Fail(p_, "ootamatu märk");
    }
    // After a value: close containers or move to the next member.
    for (;;) {
      if (level == 0) return true;
      bool object = is_object();
      bool more;
      if (!Next(object ? '}' : ']', more)) return false;
      if (more) {
        if (object) {
          std::string_view key;
          if (!Key(key)) return false;
        }
        break;
      }
      --level;
    }
  }
}

Result<void> Validate(std::string_view doc) {
  Reader r(doc);
  if (!r.Skip() || !r.AtEnd()) return ToError(r.error());
  return Ok();
}

namespace detail {

size_t FindKey(const std::string_view* keys, size_t n, std::string_view key, size_t hint) {
  if (hint < n && keys[hint] == key) return hint;
  for (size_t i = 0; i < n; ++i) {
    if (keys[i] == key) return i;
  }
  for (size_t i = 0; i < n; ++i) {
    if (text::EqualFold(keys[i], key)) return i;
  }
  return n;
}

}  // namespace detail

// ---------------------------------------------------------------------------

void Writer::Next(size_t n) {
  if (sink_) {
    if (p_ != start_) sink_(context_, std::string_view(start_, static_cast<size_t>(p_ - start_)));
    p_ = start_;
    if (static_cast<size_t>(end_ - start_) >= n) return;
    const size_t size = n > kBlock ? n : kBlock;
    current_.reset(new char[size]);
    start_ = p_ = current_.get();
    end_ = start_ + size;
    return;
  }
  full_.push_back({std::move(current_), start_, static_cast<size_t>(p_ - start_)});
  const size_t size = n > kBlock ? n : kBlock;
  current_.reset(new char[size]);  // not zeroed: every byte is written before it is read
  start_ = p_ = current_.get();
  end_ = start_ + size;
}

void Writer::Finish() {
  if (sink_) {
    if (p_ != start_) sink_(context_, std::string_view(start_, static_cast<size_t>(p_ - start_)));
    p_ = start_;
    return;
  }
  const size_t last = static_cast<size_t>(p_ - start_);
  if (!full_.empty()) {
    size_t total = last;
    for (const Full& f : full_) total += f.size;
    out_->reserve(out_->size() + total);
    for (const Full& f : full_) out_->append(f.data, f.size);
  }
  out_->append(start_, last);
  full_.clear();
  current_.reset();
  start_ = p_ = buf_;
  end_ = buf_ + kBuffer;
}

void Writer::FailWith(std::string message) {
  if (!failed_) error_ = std::move(message);
  failed_ = true;
}

const char* Writer::Special(const char* q, const char* end) {
  static constexpr char kHex[] = "0123456789abcdef";
  unsigned char c = static_cast<unsigned char>(*q);
  if (c >= 0x80) {
    if (Utf8Len(reinterpret_cast<const unsigned char*>(q), reinterpret_cast<const unsigned char*>(end)) == 3) {
      // IsEscapedByWriter: U+2028, U+2029 and the bidirectional controls, as \u20xx.
      const unsigned low = (static_cast<unsigned>(q[1]) & 0x3F) << 6 | (static_cast<unsigned>(q[2]) & 0x3F);
      const char u[6] = {'\\', 'u', '2', '0', kHex[(low >> 4) & 15], kHex[low & 15]};
      Append(u, 6);
      return q + 3;
    }
    Append(kReplacementUTF8, 3);  // each invalid byte becomes one U+FFFD
    return q + 1;
  }
  switch (c) {
    case '"': Append("\\\"", 2); break;
    case '\\': Append("\\\\", 2); break;
    case '\n': Append("\\n", 2); break;
    case '\r': Append("\\r", 2); break;
    case '\t': Append("\\t", 2); break;
    case '\b': Append("\\b", 2); break;
    case '\f': Append("\\f", 2); break;
    default: {  // the other controls and < > &
      char u[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
      Append(u, 6);
    }
  }
  return q + 1;
}

#if defined(__SSE2__)
// Text goes out in 16-byte blocks: each is classified and stored whole, and
// the output advances over its plain bytes only. Room for the whole text (and
// one block past it) is made once, and again after each escape.
void Writer::String(std::string_view s) {
  const char* q = s.data();
  const char* const end = q + s.size();
  char* o = Room(s.size() + kBlockRoom);
  *o++ = '"';
  while (q < end) {
    const size_t n = std::min<size_t>(static_cast<size_t>(end - q), 16);
    const __m128i v = n == 16 ? _mm_loadu_si128(reinterpret_cast<const __m128i*>(q)) : LoadPartial(q, n);
    const unsigned inside = (1u << n) - 1;
    const unsigned special = Specials<true>(v) & inside;
    const unsigned high = static_cast<unsigned>(_mm_movemask_epi8(v)) & inside;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o), v);
    if ((special | high) == 0) {  // plain ASCII
      o += n;
      q += n;
      continue;
    }
    const Block b = high ? Classify<true>(v, special, static_cast<int>(n)) : Block{__builtin_ctz(special), true};
    if (b.plain > 0) {
      o += b.plain;
      q += b.plain;
    }
    if (b.plain >= 0 && !b.stop) continue;
    p_ = o;
    if (b.plain < 0) {  // something unusual in the block: its characters one by one
      const char* start = q;
      q = WalkPlain<true>(q, q + n, end);
      Append(start, static_cast<size_t>(q - start));
      if (q < start + n) q = Special(q, end);
    } else {
      q = Special(q, end);
    }
    o = Room(static_cast<size_t>(end - q) + kBlockRoom);
  }
  *o++ = '"';
  p_ = o;
}
#else
void Writer::String(std::string_view s) {
  Char('"');
  const char* q = s.data();
  const char* end = q + s.size();
  for (;;) {
    const char* run = q;
    q = SkipPlain<true>(q, end);
    Append(run, static_cast<size_t>(q - run));
    if (q == end) break;
    q = Special(q, end);
  }
  Char('"');
}
#endif

namespace {

// Writes the decimal digits of v (no leading zeros) ending at end; returns their start.
// Groups of eight digits are cut off first so that the pairs are made in 32 bits.
inline char* DigitsBackward(std::uint64_t v, char* end) {
  while (v >= 100000000) {
    auto r = static_cast<std::uint32_t>(v % 100000000);
    v /= 100000000;
    std::uint32_t hi = r / 10000, lo = r % 10000;
    end -= 8;
    PutTwoDigits(end, hi / 100);
    PutTwoDigits(end + 2, hi % 100);
    PutTwoDigits(end + 4, lo / 100);
    PutTwoDigits(end + 6, lo % 100);
  }
  auto w = static_cast<std::uint32_t>(v);
  while (w >= 100) {
    std::uint32_t r = w % 100;
    w /= 100;
    end -= 2;
    PutTwoDigits(end, r);
  }
  if (w >= 10) {
    end -= 2;
    PutTwoDigits(end, w);
  } else {
    *--end = static_cast<char>('0' + w);
  }
  return end;
}

// Writes the decimal digits of v at o (no leading zeros) and returns their
// end; most numbers in documents have at most eight digits and take the
// branches for their size without a loop. Needs 24 bytes of room at o.
inline char* DigitsForward(std::uint64_t v, char* o) {
  // Up to four digits of x < 10000, without leading zeros.
  auto upto4 = [&](char* at, std::uint32_t x) {
    if (x < 100) {
      if (x < 10) {
        *at = static_cast<char>('0' + x);
        return at + 1;
      }
      PutTwoDigits(at, x);
      return at + 2;
    }
    const std::uint32_t hi = x / 100, lo = x % 100;
    if (hi < 10) {
      *at = static_cast<char>('0' + hi);
      PutTwoDigits(at + 1, lo);
      return at + 3;
    }
    PutTwoDigits(at, hi);
    PutTwoDigits(at + 2, lo);
    return at + 4;
  };
  if (v < 10000) return upto4(o, static_cast<std::uint32_t>(v));
  if (v < 100000000) {
    const auto x = static_cast<std::uint32_t>(v);
    o = upto4(o, x / 10000);
    const std::uint32_t lo = x % 10000;
    PutTwoDigits(o, lo / 100);
    PutTwoDigits(o + 2, lo % 100);
    return o + 4;
  }
  char digits[48];
  char* end = digits + 24;
  char* begin = DigitsBackward(v, end);
  std::memcpy(o, begin, 24);
  return o + (end - begin);
}

}  // namespace

void Writer::Int(std::int64_t v) {
  char* o = Room(32);
  std::uint64_t a = static_cast<std::uint64_t>(v);
  if (v < 0) {
    *o++ = '-';
    a = 0 - a;
  }
  p_ = DigitsForward(a, o);
}

void Writer::Double(double v) {
  if (!std::isfinite(v)) {
    FailWith("arvu ei saa JSON-is kirjutada: NaN ja lõpmatus pole lubatud");
    Append("null", 4);
    return;
  }
  // At most: sign, "0.", six zeros and 17 digits, or sign, 17 digits, a point and
  // "e-324"; the copies below move whole 24-byte blocks and need the slack.
  char* o = Room(64);
  if (std::signbit(v)) {
    *o++ = '-';
    v = -v;
  }
  if (v < 9007199254740992.0) {  // 2^53: below it every whole number is exact
    auto whole = static_cast<std::uint64_t>(v);
    if (static_cast<double>(whole) == v) {  // no shorter digits read back to it, so they are the shortest
      p_ = DigitsForward(whole, o);
      return;
    }
  }
  // The shortest digits that read back to the same value (Dragonbox), then
  // laid out: plain decimal when the first digit's power of ten is from -6 to
  // 20 (the magnitudes from 1e-6 up to 1e21), exponent form otherwise.
  auto dec = jkj::dragonbox::to_decimal(v, jkj::dragonbox::policy::sign::ignore);
  char digits[48] = {};
  char* dend = digits + 24;
  char* dbeg = DigitsBackward(dec.significand, dend);
  int n = static_cast<int>(dend - dbeg);
  int exp10 = dec.exponent + n - 1;  // power of ten of the first digit
  if (exp10 >= -6 && exp10 <= 20) {
    if (dec.exponent >= 0) {  // a whole number: digits, then zeros
      std::memcpy(o, dbeg, 24);
      o += n;
      std::memset(o, '0', 24);
      o += dec.exponent;
    } else if (exp10 >= 0) {  // digits around the point
      std::memcpy(o, dbeg, 24);
      o += exp10 + 1;
      *o++ = '.';
      std::memcpy(o, dbeg + exp10 + 1, 24);
      o += n - exp10 - 1;
    } else {  // 0.000ddd
      std::memcpy(o, "0.000000", 8);
      o += 1 - exp10;
      std::memcpy(o, dbeg, 24);
      o += n;
    }
  } else {
    *o++ = *dbeg;
    if (n > 1) {
      *o++ = '.';
      std::memcpy(o, dbeg + 1, 24);
      o += n - 1;
    }
    *o++ = 'e';
    *o++ = exp10 < 0 ? '-' : '+';
    int e = exp10 < 0 ? -exp10 : exp10;
    if (e >= 100) {
      *o++ = static_cast<char>('0' + e / 100);
      e %= 100;
      PutTwoDigits(o, e);
      o += 2;
    } else if (e >= 10) {
      PutTwoDigits(o, e);
      o += 2;
    } else {
      *o++ = static_cast<char>('0' + e);
    }
  }
  p_ = o;
}

void Writer::TimeValue(const Time& t) {
  char* o = Room(kMaxTimeText + 2);
  size_t n = FormatTimeTo(o + 1, t);
  if (n == 0) return FailWith(std::string(kYearOutOfRange));
  o[0] = '"';
  o[n + 1] = '"';
  p_ = o + n + 2;
}

}  // namespace core::base::json
