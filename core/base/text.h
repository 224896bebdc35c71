// Unicode text helpers shared by every package: UTF-8 decoding where each
// invalid byte is one U+FFFD, lower-casing per code point, Unicode white space.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace core::base::text {

inline constexpr char32_t kReplacement = 0xFFFD;

// Decodes the code point at s[i] and advances i. A byte that does not start a
// valid, shortest-form UTF-8 sequence (surrogates and values above U+10FFFF
// included) gives U+FFFD and advances i by one.
char32_t Decode(std::string_view s, size_t& i);

// Length of the valid UTF-8 sequence at s[i], or 0 when s[i] starts none.
size_t ValidSequence(std::string_view s, size_t i);

// Appends the UTF-8 form of a code point (U+FFFD for surrogates and out-of-range values).
void AppendUTF8(std::string& out, char32_t c);

// The text with every invalid byte replaced by U+FFFD.
std::string Sanitize(std::string_view s);

// Number of characters: code points, each invalid byte counting as one.
size_t CountChars(std::string_view s);

// s as one URL path segment: letters, digits and "-_.~$&+:=@" stay, every
// other byte (the slash, "?", "%" and the space included) %XX with upper-case
// hex digits.
std::string EscapePathSegment(std::string_view s);

// The one rule for bidirectional embeddings, overrides and isolates
// (U+202A–U+202E, U+2066–U+2069): they reorder the text shown around them, so
// no output of this system passes one on. Texts for people show U+FFFD in
// place of each (Displayable here, and the escapers of the pages, documents,
// tables, charts and the command line); JSON writes them as \u escapes, which
// read back unchanged.
bool IsBidiControl(char32_t c);

// s with every bidirectional control (and every invalid byte) as U+FFFD;
// everything else as it is.
std::string Displayable(std::string_view s);

// s fit to be shown as plain text: invalid bytes, control characters (C0,
// DEL, C1) and bidirectional controls each as U+FFFD; tab and line feed kept
// when keep_lines, else a space; a carriage return always a space; U+FFFE and
// U+FFFF as U+FFFD when noncharacters_too (XML cannot hold them), else kept.
std::string Neutralize(std::string_view s, bool keep_lines, bool noncharacters_too);

// True when all of s is valid, shortest-form UTF-8.
bool IsValidUTF8(std::string_view s);

// s with %XX decoded (either case of hex digit) and, when plus_is_space
// (form bodies and query strings), "+" as a space; a "%" not followed by two
// hex digits stays as it is.
std::string PercentDecode(std::string_view s, bool plus_is_space);

// s with the ASCII letters A–Z in lower case; every other byte as it is.
std::string AsciiLower(std::string_view s);

// s without leading and trailing spaces and tabs (HTTP's optional white
// space), a view into s. TrimSpace trims all Unicode white space.
std::string_view TrimBlanks(std::string_view s);

// True for the Unicode White_Space class (tab, line feed, space, no-break space, …).
bool IsSpace(char32_t c);

// Lower-cases per code point with Unicode simple case mapping; invalid bytes become U+FFFD.
std::string ToLower(std::string_view s);

// The text without leading and trailing white space (a view into s).
std::string_view TrimSpace(std::string_view s);

// The text cut at white space into non-empty words (views into s).
std::vector<std::string_view> SplitSpace(std::string_view s);

// Case-insensitive equality under Unicode simple case folding (invalid bytes
// compare as U+FFFD).
bool EqualFold(std::string_view a, std::string_view b);

}  // namespace core::base::text
