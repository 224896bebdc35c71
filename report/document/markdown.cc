// The document as GitHub-flavoured Markdown. Every text is written so that it
// reads as written and makes no markup: the characters that could start or
// end markup are escaped with a backslash, line breaks become spaces, and no
// HTML is ever written.
#include <string>
#include <string_view>

#include "report/document/document.h"
#include "report/document/internal.h"

namespace report::document {

namespace {

using internal::Block;
using internal::Inline;
using internal::Span;

// Escaped everywhere: what opens or closes emphasis, code, links, HTML,
// entities, headings' closing marks, table cells, strike-through and maths.
bool alwaysEscaped(char c) {
  switch (c) {
    case '\\': case '`': case '*': case '_': case '[': case ']': case '<': case '>':
    case '|': case '&': case '~': case '#': case '$':
      return true;
    default:
      return false;
  }
}

bool alnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// A text for one line of Markdown: clean, line breaks as spaces, runs of
// spaces kept, escaped. At the start of a block (lineStart) a leading '-', '+'
// or '=' and the '.' or ')' after leading digits are escaped too, so that no
// list, rule or heading begins; a ':' before a letter or digit is escaped so
// that neither an address ("https:…") nor an emoji code (":x:") turns into
// anything else.
void escapeTo(std::string& out, std::string_view raw, bool lineStart) {
  std::string s = internal::Clean(raw);
  for (char& c : s)
    if (c == '\n') c = ' ';
  size_t i = 0;
  if (lineStart) {
    while (i < s.size() && s[i] == ' ') ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+' || s[i] == '=')) {
      out += '\\';
      out += s[i++];
    } else {
      size_t j = i;
      while (j < s.size() && s[j] >= '0' && s[j] <= '9') ++j;
      if (j > i && j < s.size() && (s[j] == '.' || s[j] == ')')) {
        out.append(s, i, j - i);
        out += '\\';
        out += s[j];
        i = j + 1;
      }
    }
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (alwaysEscaped(c) || (c == ':' && i + 1 < s.size() && (alnum(s[i + 1]) || s[i + 1] == '/'))) out += '\\';
    out += c;
  }
}

// A code span only for texts that need no escaping at all (fingerprints,
// model identifiers); anything else is plain escaped text.
bool codeSafe(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!(alnum(c) || c == '.' || c == '-' || c == '/' || c == ':' || c == '=' || c == '?' || c == ','))
      return false;
  return true;
}

std::string trimSpaces(std::string s) {
  size_t a = s.find_first_not_of(' ');
  if (a == std::string::npos) return "";
  size_t b = s.find_last_not_of(' ');
  return s.substr(a, b - a + 1);
}

bool asciiPunct(char c) { return (c >= '!' && c <= '/') || (c >= ':' && c <= '@') || (c >= '[' && c <= '`') || (c >= '{' && c <= '~'); }

// One line of runs; blockStart when the line begins a paragraph or list item.
// Styled runs are trimmed and set off from their neighbours by a space where
// their delimiters would otherwise not take effect (before them always, after
// them unless punctuation or a space follows).
std::string line(const Inline& spans, bool blockStart = true) {
  std::string out;
  bool styledBefore = false;
  for (const Span& sp : spans) {
    std::string t = sp.Kind == Span::kPlain ? internal::Clean(sp.Text) : trimSpaces(internal::Clean(sp.Text));
    for (char& c : t)
      if (c == '\n') c = ' ';
    if (t.empty()) continue;
    bool styled = sp.Kind != Span::kPlain;
    bool atStart = blockStart && out.find_first_not_of(' ') == std::string::npos;
    if (!out.empty() && out.back() != ' ') {
      if (styled || (styledBefore && t[0] != ' ' && !asciiPunct(t[0]))) out += ' ';
    }
    switch (sp.Kind) {
      case Span::kPlain: escapeTo(out, t, atStart); break;
      case Span::kStrong:
        out += "**";
        escapeTo(out, t, false);
        out += "**";
        break;
      case Span::kEmphasis:
        out += "*";
        escapeTo(out, t, false);
        out += "*";
        break;
      case Span::kCode:
        if (codeSafe(t)) out += "`" + t + "`";
        else escapeTo(out, t, atStart);
        break;
    }
    styledBefore = styled;
  }
  return trimSpaces(out);
}

void lines(std::string& out, const std::vector<Inline>& ls, std::string_view marker) {
  std::string indent(marker.size(), ' ');
  for (size_t i = 0; i < ls.size(); ++i) {
    out += i == 0 ? std::string(marker) : indent;
    std::string l = line(ls[i]);
    // An empty line would end the item; a lone backslash keeps it in.
    out += l;
    if (i + 1 < ls.size()) out += "\\";
    out += "\n";
  }
}

void table(std::string& out, const internal::Table& t) {
  if (!t.Caption.empty()) out += line({Span{t.Caption, Span::kEmphasis, ""}}) + "\n\n";
  out += "|";
  for (const auto& h : t.Header) out += " " + line({Span{h, Span::kPlain, ""}}, false) + " |";
  out += "\n|";
  for (size_t i = 0; i < t.Header.size(); ++i) out += i < t.Columns.size() && t.Columns[i] == internal::Column::kNumber ? " ---: |" : " --- |";
  out += "\n";
  for (const auto& row : t.Rows) {
    out += "|";
    for (size_t i = 0; i < t.Header.size(); ++i) {
      std::string cell = i < row.size() ? line(row[i], false) : "";
      out += " " + cell + " |";
    }
    out += "\n";
  }
}

void block(std::string& out, const Block& b) {
  switch (b.Type) {
    case Block::kHeading: out += "### " + line({Span{b.Text, Span::kPlain, ""}}) + "\n"; break;
    case Block::kParagraph:
      if (b.Lines.empty()) return;
      lines(out, b.Lines, "");
      break;
    case Block::kList:
      for (const auto& item : b.Items) lines(out, item, "- ");
      break;
    case Block::kNumbered: {
      size_t n = 0;
      for (const auto& item : b.Items) lines(out, item, std::to_string(++n) + ". ");
      break;
    }
    case Block::kTable: table(out, b.Grid); break;
    case Block::kChart:
      out += line({Span{"Joonis:", Span::kEmphasis, ""}, Span{b.Text, Span::kPlain, ""}}) + "\n";
      break;
  }
  out += "\n";
}

}  // namespace

std::string Markdown(const core::analysis::Analysis& a) {
  internal::Content c = internal::Build(a, false);
  std::string out;
  out.reserve(16384);
  out += "# " + line({Span{c.Title, Span::kPlain, ""}}) + "\n\n";
  for (const auto& b : c.Front) block(out, b);
  for (const auto& s : c.Sections) {
    out += "## " + line({Span{s.Title, Span::kPlain, ""}}) + "\n\n";
    for (const auto& b : s.Blocks) block(out, b);
  }
  while (out.size() > 1 && out[out.size() - 1] == '\n' && out[out.size() - 2] == '\n') out.pop_back();
  return out;
}

}  // namespace report::document
