// The JSON wire form of records.
//
// Each record declares its fields once, in its own namespace:
//
//   constexpr auto JsonFields(const Point*) {
//     return std::tuple{json::F("year", &Point::Year), json::F("value", &Point::Value)};
//   }
//
// and Read<T> and Write<T> are derived from that one table. Writing: keys in
// field order; OmitEmpty fields left out when empty; other lists and maps
// without entries written as null; map keys in byte order; "<", ">", "&"
// escaped; invalid UTF-8 replaced by U+FFFD; shortest round-trip numbers.
// Reading: unknown keys skipped (but still checked); a key that matches only
// when case is ignored is taken; the last of repeated keys wins; null or a
// missing key leaves the zero value; integer fields take only integral
// numbers without fraction or exponent; anything else fails the whole read.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/base/named.h"
#include "core/base/result.h"
#include "core/base/time.h"

namespace core::base::json {

// Nesting deeper than this many arrays and objects fails the read.
inline constexpr int kMaxDepth = 10000;

// One entry of a record's field table.
template <class R, class M>
struct Field {
  std::string_view key;
  M R::*member;
  bool omit_empty;
};

// A field that is always written.
template <class R, class M>
constexpr Field<R, M> F(std::string_view key, M R::*member) {
  return {key, member, false};
}

// A field that is left out when it is empty (empty text, 0, false, no value, no entries).
template <class R, class M>
constexpr Field<R, M> OmitEmpty(std::string_view key, M R::*member) {
  return {key, member, true};
}

// A record is a type with a JsonFields table found by argument-dependent lookup.
template <class R>
concept Record = requires(const R* r) { JsonFields(r); };

// ---------------------------------------------------------------------------
// Reading

// Where and why a read failed.
struct ReadError {
  size_t offset = 0;       // byte offset in the document
  std::string reason;      // Estonian
  std::string key;         // innermost field being read, if any
};

// Error text of a failed read: "vigane JSON (bait 12, väli „horizon“): …".
Error ToError(const ReadError& e);

// The low-level scanner over one document. Records are read through it by ReadValue.
class Reader {
 public:
  explicit Reader(std::string_view doc) : p_(doc.data()), begin_(doc.data()), end_(doc.data() + doc.size()) {}

  void SkipSpace() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }
  // After SkipSpace: consumes the literal null when it is next.
  bool AtNull() {
    if (end_ - p_ >= 4 && std::memcmp(p_, "null", 4) == 0) {
      p_ += 4;
      return true;
    }
    return false;
  }
  bool String(std::string& out);
  bool Bool(bool& out);
  bool Int(std::int64_t& out);
  bool Double(double& out);
  bool TimeValue(Time& out);
  // Any well-formed value, without keeping it.
  bool Skip();
  // '{' or '[' with the depth check; `what` names the expected type for the error.
  bool Open(char bracket, const char* what);
  // After a member or element: true with more=true at ',', more=false at the closing bracket.
  bool Next(char close, bool& more) {
    if (p_ < end_) {  // the common case without white space first
      if (*p_ == ',') {
        ++p_;
        more = true;
        return true;
      }
      if (*p_ == close) {
        ++p_;
        --depth_;
        more = false;
        return true;
      }
    }
    return NextAfterSpace(close, more);
  }
  // Empty container right after Open: consumes the closing bracket.
  bool AtClose(char close);
  // An object key and its colon; the view stays valid until the next call.
  bool Key(std::string_view& key);
  // After SkipSpace: consumes the key and colon when the next n bytes are exactly
  // token ("key": with its quotes, n < 32; 32 bytes of token are readable).
  bool TryKey(const char* token, size_t n);
  bool AtEnd();

  bool Fail(const char* at, std::string reason);
  bool TypeFail(const char* expected);
  bool FailedInKey(std::string_view key) {
    if (error_.key.empty()) error_.key = std::string(key);
    return false;
  }
  const ReadError& error() const { return error_; }

 private:
  template <bool kOut>
  bool ScanString(std::string* out);
  bool NumberToken(const char*& start, bool& integral);
  bool NextAfterSpace(char close, bool& more);
  bool DoubleSlow(double& out);
  bool IntSlow(std::int64_t& out);

  const char* p_;
  const char* begin_;
  const char* end_;
  int depth_ = 0;
  std::string scratch_;
  ReadError error_;
};

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class K, class V, class C, class A>
struct IsMap<std::map<K, V, C, A>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
bool ReadValue(Reader& r, T& out);
// The same for an out that holds the zero value (a new element), which saves resetting it.
template <class T>
bool ReadNew(Reader& r, T& out);

namespace detail {

// Index of key in keys: the expected next field first, then an exact match,
// then a match when case is ignored; keys.size() when none.
size_t FindKey(const std::string_view* keys, size_t n, std::string_view key, size_t hint);

template <class R, class Tuple, size_t... I>
bool ReadField(Reader& r, R& out, const Tuple& fields, size_t idx, std::index_sequence<I...>) {
  bool ok = true;
  (void)((idx == I ? (ok = ReadValue(r, out.*(std::get<I>(fields).member)), true) : false) || ...);
  return ok;
}

// A key as the writer puts it: ,"key": in a fixed block (the comma is skipped
// for the first key). Keys too long for the block are written by Writer::Key.
struct KeyToken {
  char bytes[40] = {};
  unsigned char size = 0;  // 0: too long for the block
};

constexpr KeyToken MakeKeyToken(std::string_view key) {
  KeyToken t;
  if (key.size() + 4 > 32) return t;
  t.bytes[0] = ',';
  t.bytes[1] = '"';
  for (size_t i = 0; i < key.size(); ++i) t.bytes[2 + i] = key[i];
  t.bytes[2 + key.size()] = '"';
  t.bytes[3 + key.size()] = ':';
  t.size = static_cast<unsigned char>(key.size() + 4);
  return t;
}

template <class R>
struct Table {
  static constexpr auto fields = JsonFields(static_cast<const R*>(nullptr));
  static constexpr size_t size = std::tuple_size_v<decltype(fields)>;
  static constexpr auto keys = std::apply(
      [](const auto&... f) { return std::array<std::string_view, sizeof...(f)>{f.key...}; }, fields);
  static constexpr auto tokens = std::apply(
      [](const auto&... f) { return std::array<KeyToken, sizeof...(f)>{MakeKeyToken(f.key)...}; }, fields);
};

// Reads a record into out; out must hold the zero value unless kReset.
template <bool kReset, Record R>
bool ReadRecord(Reader& r, R& out) {
  using T = Table<R>;
  if constexpr (kReset) out = R{};
  if (!r.Open('{', "objekti")) return false;
  if (r.AtClose('}')) return true;
  size_t hint = 0;
  for (bool more = true; more;) {
    size_t idx;
    r.SkipSpace();
    // Documents written by this writer have their keys in field order: the
    // expected key is tried first, byte for byte, before the general search.
    if (hint < T::size && T::tokens[hint].size != 0 && r.TryKey(T::tokens[hint].bytes + 1, T::tokens[hint].size - 1)) {
      idx = hint;
    } else {
      std::string_view key;
      if (!r.Key(key)) return false;
      idx = FindKey(T::keys.data(), T::size, key, hint);
    }
    if (idx < T::size) {
      if (!ReadField(r, out, T::fields, idx, std::make_index_sequence<T::size>{})) return r.FailedInKey(T::keys[idx]);
      hint = idx + 1;
    } else if (!r.Skip()) {
      return false;
    }
    if (!r.Next('}', more)) return false;
  }
  return true;
}

}  // namespace detail

// Reads one value of type T at the reader's position into out (reset first).
template <class T>
bool ReadValue(Reader& r, T& out) {
  r.SkipSpace();
  if constexpr (std::is_same_v<T, std::string>) {
    if (r.AtNull()) return out.clear(), true;
    return r.String(out);
  } else if constexpr (NamedText<T>) {
    return ReadValue(r, out.value);
  } else if constexpr (std::is_same_v<T, bool>) {
    if (r.AtNull()) return out = false, true;
    return r.Bool(out);
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    if (r.AtNull()) return out = 0, true;
    return r.Int(out);
  } else if constexpr (std::is_same_v<T, double>) {
    if (r.AtNull()) return out = 0, true;
    return r.Double(out);
  } else if constexpr (std::is_same_v<T, Time>) {
    if (r.AtNull()) return out = Time{}, true;
    return r.TimeValue(out);
  } else if constexpr (IsOptional<T>::value) {
    if (r.AtNull()) return out.reset(), true;
    out.emplace();
    return ReadNew(r, *out);
  } else if constexpr (IsVector<T>::value) {
    out.clear();
    if (r.AtNull()) return true;
    if (!r.Open('[', "massiivi")) return false;
    if (r.AtClose(']')) return true;
    for (bool more = true; more;) {
      if (!ReadNew(r, out.emplace_back())) return false;
      if (!r.Next(']', more)) return false;
    }
    return true;
  } else if constexpr (IsMap<T>::value) {
    out.clear();
    if (r.AtNull()) return true;
    if (!r.Open('{', "objekti")) return false;
    if (r.AtClose('}')) return true;
    for (bool more = true; more;) {
      std::string_view key;
      if (!r.Key(key)) return false;
      auto [it, inserted] = out.try_emplace(typename T::key_type(std::string(key)));
      if (!(inserted ? ReadNew(r, it->second) : ReadValue(r, it->second))) return false;
      if (!r.Next('}', more)) return false;
    }
    return true;
  } else if constexpr (Record<T>) {
    if (r.AtNull()) return out = T{}, true;
    return detail::ReadRecord<true>(r, out);
  } else {
    static_assert(sizeof(T) == 0, "type has no JSON form");
  }
}

template <class T>
bool ReadNew(Reader& r, T& out) {
  if constexpr (Record<T>) {
    r.SkipSpace();
    if (r.AtNull()) return true;
    return detail::ReadRecord<false>(r, out);
  } else {
    return ReadValue(r, out);
  }
}

// Reads a whole document as a T: the complete value, or an error with the
// byte offset and the reason. Never a partly read value.
template <class T>
[[nodiscard]] Result<T> Read(std::string_view doc) {
  Reader r(doc);
  T out{};
  if (!ReadValue(r, out) || !r.AtEnd()) return ToError(r.error());
  return out;
}

// Checks that a document is one well-formed JSON value.
[[nodiscard]] Result<void> Validate(std::string_view doc);

// ---------------------------------------------------------------------------
// Writing

// Appends JSON tokens to out; the first failure (a NaN, an infinity, a time
// outside years 0000–9999) is kept and makes the whole write fail. Tokens are
// gathered in blocks of the writer (the first inside it, more on the heap as
// needed) and reach out in one piece, at its exact size, on Finish() (or when
// the writer is destroyed): out never grows step by step.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(&out) {}
  // A writer that hands its bytes to sink(context, piece) instead of keeping
  // them: in order, each block as it fills and the rest at Finish, reusing
  // one block, so that a long document is never whole in memory.
  using Sink = void (*)(void* context, std::string_view piece);
  Writer(Sink sink, void* context) : sink_(sink), context_(context) {}
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;
  ~Writer() { Finish(); }

  void Raw(std::string_view s) { Append(s.data(), s.size()); }
  void Char(char c) {
    if (p_ == end_) Next(1);
    *p_++ = c;
  }
  void String(std::string_view s);
  void Int(std::int64_t v);
  void Double(double v);
  void Bool(bool v) { v ? Append("true", 4) : Append("false", 5); }
  void TimeValue(const Time& t);
  // The key of a record field with its colon, after a comma unless it is the first.
  // Keys of field tables are plain ASCII and need no escaping.
  void Key(std::string_view key, bool first = true) {
    char* o = Room(key.size() + 4);
    if (!first) *o++ = ',';
    *o++ = '"';
    std::memcpy(o, key.data(), key.size());
    o += key.size();
    *o++ = '"';
    *o++ = ':';
    p_ = o;
  }
  // A prepared key token (see detail::KeyToken): 32 bytes are copied, size of them count.
  [[gnu::always_inline]] void PreparedKey(const char* bytes, size_t size, bool first) {
    char* o = Room(32);
    std::memcpy(o, bytes + (first ? 1 : 0), 32);
    p_ = o + size - (first ? 1 : 0);
  }
  // Appends everything written so far to out (one allocation when out must grow).
  void Finish();
  bool failed() const { return failed_; }
  const std::string& error() const { return error_; }

 private:
  static constexpr size_t kBuffer = 16384;  // the first block, inside the writer
  static constexpr size_t kBlock = 65536;   // each further block (small enough for the heap's free lists)
  static constexpr size_t kBlockRoom = 24;  // the closing quote and a 16-byte piece of text stored whole
  struct Full {
    std::unique_ptr<char[]> owned;  // empty for buf_
    const char* data;
    size_t size;
  };
  void FailWith(std::string message);
  // Writes the escape of the character at q that cannot go out as it is; returns the position after it.
  const char* Special(const char* q, const char* end);
  // Keeps the current block and starts one with room for at least n bytes.
  void Next(size_t n);
  void Append(const char* s, size_t n) {
    if (static_cast<size_t>(end_ - p_) < n) Next(n);
    std::memcpy(p_, s, n);
    p_ += n;
  }
  // Room for at least n more bytes at p_.
  char* Room(size_t n) {
    if (static_cast<size_t>(end_ - p_) < n) Next(n);
    return p_;
  }

  std::string* out_ = nullptr;
  Sink sink_ = nullptr;
  void* context_ = nullptr;
  bool failed_ = false;
  std::string error_;
  std::vector<Full> full_;           // the blocks filled before the current one
  std::unique_ptr<char[]> current_;  // owns the current block unless it is buf_
  char* start_ = buf_;
  char* p_ = buf_;
  char* end_ = buf_ + kBuffer;
  char buf_[kBuffer];
};

template <class T>
bool IsEmpty(const T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    return v.empty();
  } else if constexpr (NamedText<T>) {
    return v.value.empty();
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == 0;
  } else if constexpr (IsOptional<T>::value) {
    return !v.has_value();
  } else if constexpr (IsVector<T>::value || IsMap<T>::value) {
    return v.empty();
  } else if constexpr (std::is_same_v<T, Time>) {
    return v.IsZero();
  } else {
    return false;
  }
}

template <class T>
void WriteValue(Writer& w, const T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    w.String(v);
  } else if constexpr (NamedText<T>) {
    w.String(v.value);
  } else if constexpr (std::is_same_v<T, bool>) {
    w.Bool(v);
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    w.Int(v);
  } else if constexpr (std::is_same_v<T, double>) {
    w.Double(v);
  } else if constexpr (std::is_same_v<T, Time>) {
    w.TimeValue(v);
  } else if constexpr (IsOptional<T>::value) {
    if (v) {
      WriteValue(w, *v);
    } else {
      w.Raw("null");
    }
  } else if constexpr (IsVector<T>::value) {
    if (v.empty()) return w.Raw("null");
    w.Char('[');
    bool first = true;
    for (const auto& e : v) {
      if (!first) w.Char(',');
      first = false;
      WriteValue(w, e);
    }
    w.Char(']');
  } else if constexpr (IsMap<T>::value) {
    if (v.empty()) return w.Raw("null");
    w.Char('{');
    bool first = true;
    for (const auto& [k, e] : v) {  // std::map iterates in byte order of its text keys
      if (!first) w.Char(',');
      first = false;
      if constexpr (NamedText<typename T::key_type>) {
        w.String(k.value);
      } else {
        w.String(k);
      }
      w.Char(':');
      WriteValue(w, e);
    }
    w.Char('}');
  } else if constexpr (Record<T>) {
    w.Char('{');
    bool first = true;
    using Tbl = detail::Table<T>;
    [&]<size_t... I>(std::index_sequence<I...>) {
      (
          [&] {
            const auto& f = std::get<I>(Tbl::fields);
            const auto& m = v.*(f.member);
            if (f.omit_empty && IsEmpty(m)) return;
            constexpr auto token = Tbl::tokens[I];
            if constexpr (token.size != 0) {
              w.PreparedKey(Tbl::tokens[I].bytes, token.size, first);
            } else {
              w.Key(f.key, first);
            }
            first = false;
            WriteValue(w, m);
          }(),
          ...);
    }(std::make_index_sequence<Tbl::size>{});
    w.Char('}');
  } else {
    static_assert(sizeof(T) == 0, "type has no JSON form");
  }
}

// Writes v as one compact JSON document, or the reason it cannot be written.
template <class T>
[[nodiscard]] Result<std::string> Write(const T& v) {
  std::string out;
  {
    Writer w(out);
    WriteValue(w, v);
    w.Finish();
    if (w.failed()) return Error{w.error()};
  }
  return out;
}

}  // namespace core::base::json
