/*
 * Implements the helpers declared beside it. Escaping is handed to report::markup. ParseForm
 * splits a body on "&" and then on the first "=", and percent-decodes each side. Value looks up a
 * name in the parsed pairs, and LinkAllowed screens an address byte by byte before it checks the
 * scheme.
 */
#include "server/web/html.h"

#include "core/base/text.h"
#include "report/markup/markup.h"

namespace server::web {

namespace text = core::base::text;

void AppendEsc(std::string& out, std::string_view s) { report::markup::AppendEscaped(out, s); }

std::string Esc(std::string_view s) { return report::markup::Escape(s); }

namespace {

std::string decode(std::string_view s) { return text::PercentDecode(s, true); }

}  // namespace

Form ParseForm(std::string_view body) {
  Form f;
  // Each pass takes the text up to the next "&". For "a=1&&b" the pairs are "a=1", "" and "b". The
  // empty pair is skipped, and "b" becomes a name with an empty value.
  while (!body.empty()) {
    std::string_view pair = body.substr(0, body.find('&'));
    // Taking the minimum lets the last pair, which has no "&" after it, empty the body rather than
    // step past its end.
    body.remove_prefix(std::min(pair.size() + 1, body.size()));
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    // When there is no "=", substr(0, npos) keeps the whole pair as the name.
    f.emplace_back(decode(pair.substr(0, eq)), eq == std::string_view::npos ? "" : decode(pair.substr(eq + 1)));
  }
  return f;
}

std::optional<std::string> Value(const Form& f, std::string_view name) {
  // A linear scan, so when a name repeats, only its first value is ever returned.
  for (const auto& [k, v] : f)
    if (k == name) return v;
  return std::nullopt;
}

bool LinkAllowed(std::string_view address) {
  for (unsigned char c : address)
    if (c <= 0x20 || c == 0x7f) return false;
  auto starts = [&](std::string_view scheme) {
    if (address.size() <= scheme.size()) return false;
    for (size_t i = 0; i < scheme.size(); ++i) {
      char c = address[i];
      // Only ASCII letters of the address are folded; the scheme literals are already lower case.
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != scheme[i]) return false;
    }
    return true;
  };
  return starts("http://") || starts("https://");
}

}  // namespace server::web
