// Screening of a user's text for the analysis service: the input guard's table
// and the screening's own entries over a folded form of the text, so that
// zero-width characters, look-alike letters, spaced letters, odd white space and
// inflected wording do not hide an attempt.
#pragma once

#include <string_view>
#include <vector>

#include "core/guard/guard.h"

namespace core::guard {

// The findings of a text: every finding of Scan(text), and the matches of the
// seven entries and of the screening's own entries (chat-template role tokens,
// inflected Estonian and further English wording, under the seven's kind names)
// in the folded text — NFKC, format characters (Cf) removed, letters of other
// scripts that ICU's confusable skeleton equates with a Latin letter replaced by
// it, white-space runs as one space, single letters separated by single spaces
// joined into a word. A folded match that overlaps a finding of the same kind is
// not reported again. Findings are in table order (the seven, then the
// screening's entries), within an entry in text order; each Excerpt is cut from
// the original text at the matched place (as Scan's excerpts are). Thread-safe.
std::vector<Finding> Screen(std::string_view text);

}  // namespace core::guard
