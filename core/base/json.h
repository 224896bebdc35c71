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
#include <map>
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
  bool AtNull();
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
  bool Next(char close, bool& more);
  // Empty container right after Open: consumes the closing bracket.
  bool AtClose(char close);
  // An object key and its colon; the view stays valid until the next call.
  bool Key(std::string_view& key);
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

template <class R>
struct Table {
  static constexpr auto fields = JsonFields(static_cast<const R*>(nullptr));
  static constexpr size_t size = std::tuple_size_v<decltype(fields)>;
  static constexpr auto keys = std::apply(
      [](const auto&... f) { return std::array<std::string_view, sizeof...(f)>{f.key...}; }, fields);
};

template <Record R>
bool ReadRecord(Reader& r, R& out) {
  using T = Table<R>;
  out = R{};
  if (!r.Open('{', "objekti")) return false;
  if (r.AtClose('}')) return true;
  size_t hint = 0;
  for (bool more = true; more;) {
    std::string_view key;
    if (!r.Key(key)) return false;
    size_t idx = FindKey(T::keys.data(), T::size, key, hint);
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
    return ReadValue(r, *out);
  } else if constexpr (IsVector<T>::value) {
    out.clear();
    if (r.AtNull()) return true;
    if (!r.Open('[', "massiivi")) return false;
    if (r.AtClose(']')) return true;
    for (bool more = true; more;) {
      if (!ReadValue(r, out.emplace_back())) return false;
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
      auto& value = out[typename T::key_type(std::string(key))];
      if (!ReadValue(r, value)) return false;
      if (!r.Next('}', more)) return false;
    }
    return true;
  } else if constexpr (Record<T>) {
    if (r.AtNull()) return out = T{}, true;
    return detail::ReadRecord(r, out);
  } else {
    static_assert(sizeof(T) == 0, "type has no JSON form");
  }
}

// Reads a whole document as a T: the complete value, or an error with the
// byte offset and the reason. Never a partly read value.
template <class T>
Result<T> Read(std::string_view doc) {
  Reader r(doc);
  T out{};
  if (!ReadValue(r, out) || !r.AtEnd()) return ToError(r.error());
  return out;
}

// Checks that a document is one well-formed JSON value.
std::optional<Error> Validate(std::string_view doc);

// ---------------------------------------------------------------------------
// Writing

// Appends JSON tokens to out; the first failure (a NaN, an infinity, a time
// outside years 0000–9999) is kept and makes the whole write fail.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}
  void Raw(std::string_view s) { out_.append(s); }
  void Char(char c) { out_.push_back(c); }
  void String(std::string_view s);
  void Int(std::int64_t v);
  void Double(double v);
  void Bool(bool v) { out_.append(v ? "true" : "false"); }
  void TimeValue(const Time& t);
  void Key(std::string_view key) {  // keys of field tables are plain ASCII
    out_.push_back('"');
    out_.append(key);
    out_.append("\":", 2);
  }
  bool failed() const { return failed_; }
  const std::string& error() const { return error_; }

 private:
  void FailWith(std::string message);
  std::string& out_;
  bool failed_ = false;
  std::string error_;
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
    std::apply(
        [&](const auto&... f) {
          (
              [&] {
                const auto& m = v.*(f.member);
                if (f.omit_empty && IsEmpty(m)) return;
                if (!first) w.Char(',');
                first = false;
                w.Key(f.key);
                WriteValue(w, m);
              }(),
              ...);
        },
        detail::Table<T>::fields);
    w.Char('}');
  } else {
    static_assert(sizeof(T) == 0, "type has no JSON form");
  }
}

// Writes v as one compact JSON document, or the reason it cannot be written.
template <class T>
Result<std::string> Write(const T& v) {
  std::string out;
  Writer w(out);
  WriteValue(w, v);
  if (w.failed()) return Error{w.error()};
  return out;
}

}  // namespace core::base::json
