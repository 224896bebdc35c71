// The JSON scanner and writer. Hand-written rather than on a JSON library: the
// wire rules (invalid UTF-8 and lone surrogates read as U+FFFD, case-folded
// keys, the number format) are not what the common libraries do.
#include "core/base/json.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include "core/base/text.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace core::base::json {
namespace {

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

bool Reader::AtNull() {
  if (end_ - p_ >= 4 && std::memcmp(p_, "null", 4) == 0) {
    p_ += 4;
    return true;
  }
  return false;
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

bool Reader::Next(char close, bool& more) {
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
  const char* run = q;
  for (;;) {
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i slash = _mm_set1_epi8('\\');
    const __m128i space = _mm_set1_epi8(0x20);
    while (end_ - q >= 16) {
      __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
      // Signed compare: bytes below 0x20 and bytes from 0x80 up are both "less than space".
      __m128i m = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, slash)),
                               _mm_cmplt_epi8(v, space));
      int mask = _mm_movemask_epi8(m);
      if (mask != 0) {
        q += __builtin_ctz(static_cast<unsigned>(mask));
        goto special;
      }
      q += 16;
    }
#endif
    while (q < end_) {
      unsigned char c = static_cast<unsigned char>(*q);
      if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) goto special;
      ++q;
    }
    return Fail(q, "lõpetamata tekst");
  special : {
    unsigned char c = static_cast<unsigned char>(*q);
    if (c == '"') {
      if constexpr (kOut) out->append(run, q);
      p_ = q + 1;
      return true;
    }
    if (c >= 0x80) {
      size_t len = Utf8Len(reinterpret_cast<const unsigned char*>(q), reinterpret_cast<const unsigned char*>(end_));
      if (len != 0) {
        q += len;
      } else {  // each invalid byte is read as one U+FFFD
        if constexpr (kOut) {
          out->append(run, q);
          out->append(kReplacementUTF8, 3);
        }
        ++q;
        run = q;
      }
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

bool Reader::Int(std::int64_t& out) {
  if (p_ >= end_ || !(*p_ == '-' || (*p_ >= '0' && *p_ <= '9'))) return TypeFail("täisarvu");
  const char* start;
  bool integral;
  if (!NumberToken(start, integral)) return false;
  if (!integral) return Fail(start, "oodati täisarvu, leiti murdosa või astendajaga arv");
  auto [ptr, ec] = std::from_chars(start, p_, out);
  if (ec != std::errc() || ptr != p_) return Fail(start, "täisarv ei mahu 64 bitti");
  return true;
}

bool Reader::Double(double& out) {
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

std::optional<Error> Validate(std::string_view doc) {
  Reader r(doc);
  if (!r.Skip() || !r.AtEnd()) return ToError(r.error());
  return std::nullopt;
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

void Writer::FailWith(std::string message) {
  if (!failed_) error_ = std::move(message);
  failed_ = true;
}

void Writer::String(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out_.push_back('"');
  const char* q = s.data();
  const char* end = q + s.size();
  const char* run = q;
  for (;;) {
#if defined(__SSE2__)
    while (end - q >= 16) {
      __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
      __m128i m = _mm_or_si128(
          _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))),
                       _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('<')), _mm_cmpeq_epi8(v, _mm_set1_epi8('>')))),
          _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('&')), _mm_cmplt_epi8(v, _mm_set1_epi8(0x20))));
      int mask = _mm_movemask_epi8(m);
      if (mask != 0) {
        q += __builtin_ctz(static_cast<unsigned>(mask));
        goto special;
      }
      q += 16;
    }
#endif
    while (q < end) {
      unsigned char c = static_cast<unsigned char>(*q);
      if (c == '"' || c == '\\' || c == '<' || c == '>' || c == '&' || c < 0x20 || c >= 0x80) goto special;
      ++q;
    }
    out_.append(run, q);
    out_.push_back('"');
    return;
  special : {
    unsigned char c = static_cast<unsigned char>(*q);
    if (c >= 0x80) {
      size_t len = Utf8Len(reinterpret_cast<const unsigned char*>(q), reinterpret_cast<const unsigned char*>(end));
      if (len == 3 && c == 0xE2 && static_cast<unsigned char>(q[1]) == 0x80 &&
          (static_cast<unsigned char>(q[2]) == 0xA8 || static_cast<unsigned char>(q[2]) == 0xA9)) {
        // U+2028 and U+2029 end lines in JavaScript: escaped like the HTML characters.
        out_.append(run, q);
        out_.append(static_cast<unsigned char>(q[2]) == 0xA8 ? "\\u2028" : "\\u2029");
        q += 3;
        run = q;
      } else if (len != 0) {
        q += len;
      } else {
        out_.append(run, q);
        out_.append(kReplacementUTF8, 3);
        ++q;
        run = q;
      }
      continue;
    }
    out_.append(run, q);
    switch (c) {
      case '"': out_.append("\\\""); break;
      case '\\': out_.append("\\\\"); break;
      case '\n': out_.append("\\n"); break;
      case '\r': out_.append("\\r"); break;
      case '\t': out_.append("\\t"); break;
      case '\b': out_.append("\\b"); break;
      case '\f': out_.append("\\f"); break;
      default: {
        char u[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
        out_.append(u, 6);
      }
    }
    ++q;
    run = q;
  }
  }
}

void Writer::Int(std::int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void Writer::Double(double v) {
  if (!std::isfinite(v)) {
    FailWith("arvu ei saa JSON-is kirjutada: NaN ja lõpmatus pole lubatud");
    out_.append("null");
    return;
  }
  if (v == 0) {
    out_.append(std::signbit(v) ? "-0" : "0");
    return;
  }
  // The shortest digits that read back to the same value, from the scientific
  // form ("d.ddde±XX"); laid out in plain decimal within [1e-6, 1e21). The
  // fixed form of to_chars is not used: for large whole values it prints the
  // exact binary value (999999999999999868928) rather than the shortest digits.
  char buf[40];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const char* p = buf;
  char* out_end = r.ptr;
  if (*p == '-') ++p;
  char* e = static_cast<char*>(std::memchr(buf, 'e', static_cast<size_t>(out_end - buf)));
  char digits[20];
  int n = 0;
  for (const char* q = p; q < e; ++q) {
    if (*q != '.') digits[n++] = *q;
  }
  int exp = 0;
  bool exp_negative = e[1] == '-';
  for (const char* q = e + 2; q < out_end; ++q) exp = exp * 10 + (*q - '0');
  if (exp_negative) exp = -exp;
  char plain[48];
  char* o = plain;
  if (v < 0) *o++ = '-';
  double a = std::fabs(v);
  if (a >= 1e-6 && a < 1e21) {
    if (exp >= 0) {
      if (n <= exp + 1) {
        std::memcpy(o, digits, static_cast<size_t>(n));
        o += n;
        for (int i = n; i <= exp; ++i) *o++ = '0';
      } else {
        std::memcpy(o, digits, static_cast<size_t>(exp + 1));
        o += exp + 1;
        *o++ = '.';
        std::memcpy(o, digits + exp + 1, static_cast<size_t>(n - exp - 1));
        o += n - exp - 1;
      }
    } else {
      *o++ = '0';
      *o++ = '.';
      for (int i = -1; i > exp; --i) *o++ = '0';
      std::memcpy(o, digits, static_cast<size_t>(n));
      o += n;
    }
    out_.append(plain, o);
    return;
  }
  // Exponent form without leading zeros in the exponent: 1e-07 becomes 1e-7, 1e+21 stays.
  out_.append(buf, e + 2);
  char* d = e + 2;
  while (d + 1 < out_end && *d == '0') ++d;
  out_.append(d, out_end);
}

void Writer::TimeValue(const Time& t) {
  out_.push_back('"');
  if (!AppendTime(out_, t)) FailWith("aega ei saa kirjutada: aasta on väljaspool vahemikku 0000–9999");
  out_.push_back('"');
}

}  // namespace core::base::json
