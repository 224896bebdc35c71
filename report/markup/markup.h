// Text escaped for HTML and XML, written once for the workspace's pages and
// the SVG charts: "&", "<", ">", '"' and "'" as character references, and
// every character that could break the markup or reorder what a reader sees
// (invalid UTF-8 bytes, control characters, U+FFFE, U+FFFF, the
// bidirectional controls of core::base::text::IsBidiControl) as U+FFFD.
//
//   page += "<td>" + report::markup::Escape(name) + "</td>";
//   svg += "<title>" + report::markup::Escape(title, {.one_line = true, .xml_apostrophe = true}) + "</title>";
//
// The documents of report/document keep their own escaper: it drops control
// characters instead and turns CR LF into LF, on the fast path of whole files.
#pragma once

#include <string>
#include <string_view>

namespace report::markup {

struct Style {
  // Tab, line feed and carriage return as a space (one line of a chart).
  // Otherwise tab and line feed stay and a carriage return becomes U+FFFD.
  bool one_line = false;
  // "'" as &apos; (XML's name) rather than &#39;.
  bool xml_apostrophe = false;
};

// Appends s to out, fit for element text and a double-quoted attribute value.
void AppendEscaped(std::string& out, std::string_view s, Style style = {});

// s fit for element text and a double-quoted attribute value.
std::string Escape(std::string_view s, Style style = {});

}  // namespace report::markup
