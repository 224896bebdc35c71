/*
 * Turns an analysis title and the save dialog's answer into a file name, a path and a document
 * format, then saves through report/document. ExportFileName suggests the first name,
 * ExportNameForFilter swaps its extension when the user picks another filter, ExportTo settles the
 * final path and format, and Export writes the file and builds the status text. The two extension
 * checks share extensionDot and formatOfName, so a typed known extension always outranks the
 * chosen filter.
 */
#include <algorithm>
#include <cctype>

#include "app/present/present.h"
#include "core/base/text.h"
#include "report/document/document.h"

namespace app::present {

namespace {

using report::document::Format;

// The Latin base letter of an Estonian letter (lower case), or 0.
char baseLetter(char32_t c) {
  switch (c) {
    case U'õ': case U'ö': return 'o';
    case U'ä': return 'a';
    case U'ü': return 'u';
    case U'š': return 's';
    case U'ž': return 'z';
    default: return 0;
  }
}

std::string lowerASCII(std::string_view s) { return core::base::text::AsciiLower(s); }

// The position of the last dot of the path's file name, or npos.
size_t extensionDot(std::string_view path) {
  // A dot before the last slash belongs to a folder, so "/d.csv/a" has no extension.
  const size_t slash = path.rfind('/');
  const size_t start = slash == std::string_view::npos ? 0 : slash + 1;
  const size_t dot = path.rfind('.');
  return dot != std::string_view::npos && dot >= start ? dot : std::string_view::npos;
}

// The format a file name's extension names, if any.
std::optional<Format> formatOfName(std::string_view path) {
  const size_t dot = extensionDot(path);
  if (dot == std::string_view::npos) return std::nullopt;
  const std::string_view name = path.substr(dot);
  const std::string ext = lowerASCII(name.substr(1));
  if (ext == "html" || ext == "htm") return Format::kHtml;
  if (ext == "md" || ext == "markdown") return Format::kMarkdown;
  if (ext == "csv") return Format::kCsv;
  if (ext == "xlsx") return Format::kXlsx;
  return std::nullopt;
}

// The filter's format; HTML for a filter not offered.
Format formatOfFilter(std::string_view filter) {
  // A filter text that matches no entry keeps the HTML default, e.g. "Kõik failid (*)".
  Format format = Format::kHtml;
  for (const ExportFilter& f : kExportFilters) {
    if (f.Text == filter) format = f.Format;
  }
  return format;
}

}  // namespace

std::string ExportFileName(std::string_view title) {
  namespace t = core::base::text;
  constexpr size_t kLongest = 60;
  const std::string lower = t::ToLower(title);
  std::string name;  // ASCII only
  bool gap = false;
  for (size_t i = 0; i < lower.size();) {
    // The title is lower-cased first, so a capital Õ or Š reaches baseLetter as õ or š.
    const char32_t c = t::Decode(lower, i);
    // ASCII letters and digits pass unchanged and Estonian letters map through baseLetter; every
    // other code point gives 0, which marks a gap.
    const char out = (c < 0x80 && std::isalnum(static_cast<int>(c))) ? char(c) : baseLetter(c);
    if (out == 0) {
      // A gap before the first kept character is dropped, so leading punctuation adds no dash, and
      // a run of several gaps still gives a single dash.
      gap = !name.empty();
      continue;
    }
    if (gap) name += '-';
    gap = false;
    name += out;
  }
  // Longer names end at the last whole word that fits (a single word is cut).
  if (name.size() > kLongest) {
    const size_t dash = name.rfind('-', kLongest);
    // If position 60 holds a dash, the first 60 characters are whole words; otherwise the name is
    // cut at the last dash before it, or at 60 when it has no dash (one long word).
    name.resize(name[kLongest] == '-' ? kLongest : dash != std::string::npos && dash > 0 ? dash : kLongest);
  }
  if (name.empty()) name = "analuus";
  return name + ".html";
}

std::string ExportNameForFilter(std::string_view name, std::string_view filter) {
  // A name with no known extension, such as "analuus.v2", stays as it is; otherwise everything up
  // to and including the dot is kept.
  if (!formatOfName(name)) return std::string(name);
  return std::string(name.substr(0, extensionDot(name) + 1)) +
         std::string(report::document::Extension(formatOfFilter(filter)));
}

std::optional<ExportTarget> ExportTo(std::string_view path, std::string_view filter) {
  if (path.empty()) return std::nullopt;
  if (auto f = formatOfName(path)) return ExportTarget{std::string(path), *f};
  const Format format = formatOfFilter(filter);
  std::string out(path);
  // The path is known to be non-empty here. One that already ends in a dot reuses that dot, so
  // "/d/a." becomes "/d/a.csv" and not "/d/a..csv".
  if (out.back() != '.') out += '.';
  out += report::document::Extension(format);
  return ExportTarget{std::move(out), format};
}

core::base::Result<std::string> Export(const core::analysis::Analysis& a, const ExportTarget& target) {
  if (auto e = report::document::Save(a, target.Format, target.Path); !e.ok()) {
    return core::base::Error{"Viga: " + e.error().message, e.error().kind};
  }
  // The status names only the file, not its folder.
  const size_t slash = target.Path.rfind('/');
  return "Salvestatud: " + (slash == std::string::npos ? target.Path : target.Path.substr(slash + 1));
}

}  // namespace app::present
