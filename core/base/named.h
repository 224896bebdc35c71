// Named text types: distinct types that each carry any text unchanged.
#pragma once

#include <compare>
#include <string>
#include <string_view>

namespace core::base {

// Named<Tag> is a text with its own type, so that a risk type is not a party kind.
// It is never validated: whatever text it is given, it keeps byte for byte.
template <class Tag>
struct Named {
  using NamedTag = Tag;
  std::string value;

  Named() = default;
  Named(std::string v) : value(std::move(v)) {}
  Named(std::string_view v) : value(v) {}
  Named(const char* v) : value(v) {}

  bool empty() const { return value.empty(); }
  const std::string& str() const { return value; }

  friend bool operator==(const Named&, const Named&) = default;
  friend auto operator<=>(const Named&, const Named&) = default;
  friend bool operator==(const Named& a, std::string_view b) { return a.value == b; }
  friend bool operator==(const Named& a, const char* b) { return a.value == b; }
};

template <class T>
concept NamedText = requires(T t) {
  { t.value } -> std::convertible_to<std::string>;
  typename T::NamedTag;
};

}  // namespace core::base
