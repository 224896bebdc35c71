// The pieces every page is made of: text escaped for HTML element text and
// attribute values, form and query values, and the one check that decides
// whether an address from an analysis may become a link.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace server::web {

// s fit for element text and for a double-quoted attribute value: "&", "<",
// ">", '"' and "'" as character references; invalid UTF-8 bytes, control
// characters other than tab and line feed, U+FFFE/U+FFFF and the
// bidirectional controls (core::base::text::IsBidiControl) each become U+FFFD
// (so the page stays well-formed XML as well as HTML, and no text reorders
// what follows it).
std::string Esc(std::string_view s);

// Appends Esc(s) to out.
void AppendEsc(std::string& out, std::string_view s);

// The name–value pairs of an application/x-www-form-urlencoded body or a
// query ("+" as space, %XX decoded; a malformed escape stays as written), in order.
using Form = std::vector<std::pair<std::string, std::string>>;
Form ParseForm(std::string_view body);

// The first value named name, or nothing.
std::optional<std::string> Value(const Form& f, std::string_view name);

// True when address is an absolute http or https URL (scheme in any case)
// without white space or control characters: only such an address becomes a link.
bool LinkAllowed(std::string_view address);

}  // namespace server::web
