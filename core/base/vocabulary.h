// A fixed vocabulary: stored values with their Estonian titles, looked up by exact bytes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace core::base {

struct VocabularyRow {
  std::string_view value, title;
};

// Title of value in rows; the value itself when no row matches.
template <size_t N>
std::string VocabularyTitle(const VocabularyRow (&rows)[N], std::string_view value) {
  for (const auto& r : rows) {
    if (r.value == value) return std::string(r.title);
  }
  return std::string(value);
}

// True exactly when value is one of the rows' values.
template <size_t N>
bool VocabularyValid(const VocabularyRow (&rows)[N], std::string_view value) {
  for (const auto& r : rows) {
    if (r.value == value) return true;
  }
  return false;
}

// The rows' values as a list of T, in order.
template <class T, size_t N>
std::vector<T> VocabularyValues(const VocabularyRow (&rows)[N]) {
  std::vector<T> out;
  for (const auto& r : rows) out.emplace_back(r.value);
  return out;
}

}  // namespace core::base
