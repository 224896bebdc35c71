/*
 * Escapes text for HTML and XML in one pass over the bytes. Printable ASCII takes a fast path
 * where only the five markup characters become references. Every other sequence is decoded to a
 * code point and then kept, turned into a space, kept as tab or line feed, or replaced by U+FFFD,
 * depending on the style. Escape is AppendEscaped into an empty string.
 */
#include "report/markup/markup.h"

#include "core/base/text.h"

namespace report::markup {

namespace text = core::base::text;

void AppendEscaped(std::string& out, std::string_view s, Style style) {
  out.reserve(out.size() + s.size());
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char b = static_cast<unsigned char>(s[i]);
    if (b >= 0x20 && b < 0x7f) {  // printable ASCII, the common case
      switch (b) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += style.xml_apostrophe ? "&apos;" : "&#39;"; break;
        default: out.push_back(static_cast<char>(b));
      }
      ++i;
      continue;
    }
    // Outside the ASCII branch, the loop moves i forward only through this Decode call.
    const char32_t c = text::Decode(s, i);
    if (style.one_line && (c == '\t' || c == '\n' || c == '\r')) {
      out.push_back(' ');
    } else if (!style.one_line && (c == '\t' || c == '\n')) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x20 || (c >= 0x7f && c <= 0x9f) || c == 0xfffe || c == 0xffff || text::IsBidiControl(c)) {
      text::AppendUTF8(out, text::kReplacement);
    } else {
      text::AppendUTF8(out, c);
    }
  }
}

std::string Escape(std::string_view s, Style style) {
  std::string out;
  AppendEscaped(out, s, style);
  return out;
}

}  // namespace report::markup
