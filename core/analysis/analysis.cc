/*
 * Trims an idea's outer white space, rejecting it with kIdeaTooShort when fewer than kMinIdeaChars
 * characters remain.
 */
#include "core/analysis/analysis.h"

#include "core/base/text.h"

namespace core::analysis {

base::Result<std::string> TrimIdea(std::string_view idea) {
  std::string_view trimmed = base::text::TrimSpace(idea);
  // Counting after trimming keeps padding spaces from lifting a short idea over the minimum.
  if (base::text::CountChars(trimmed) < kMinIdeaChars) return base::Error{std::string(kIdeaTooShort)};
  return std::string(trimmed);
}

}  // namespace core::analysis
