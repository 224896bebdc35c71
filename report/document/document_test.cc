/*
 * Checks the document module by rendering sample analyses, loaded from JSON files under the source
 * tree, and reading the output back. HTML, SVG and fragments go through libxml2's strict XML and
 * HTML parsers; the Markdown goes through cmark-gfm, rendered to HTML. Shared checks confirm that
 * a page is well formed, of the expected shape and inert, and that every Markdown table row has
 * its header's column count. The cases cover section order, marked user input, the date, the
 * worked year, the fingerprint, hostile texts in each place, cut or widened results and the
 * escaping helpers. A last case runs the page in headless Chromium and reads its console log; it
 * is skipped when no Chromium binary is found.
 */
#include "report/document/document.h"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm.h>
#include <gtest/gtest.h>
#include <libxml/HTMLparser.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/base/json.h"
#include "report/chart/chart.h"
#include "report/document/html.h"
#include "report/sections/sections.h"
#include "testing/server_process.h"
#include "testing/xml_nodes.h"

namespace report::document {
namespace {

using core::analysis::Analysis;
namespace scenario = core::scenario;

// A file that cannot be read or parsed records a test failure and yields an empty Analysis, so the
// calling test goes on and fails on its own checks.
Analysis load(const std::string& name) {
  std::ifstream f(std::string(KAALUKODA_SOURCE_DIR) + "/tests/data/" + name, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  auto a = core::base::json::Read<Analysis>(ss.str());
  EXPECT_TRUE(a.ok()) << a.error().message;
  return a.ok() ? *a : Analysis{};
}

// ---------------------------------------------------------------------------
// Reading the documents back: libxml2 (XML and HTML) and cmark-gfm

using DocPtr = std::unique_ptr<xmlDoc, decltype(&xmlFreeDoc)>;

// The parsed document, freed with xmlFreeDoc, and every message the parser reported while building
// it; a parse counts as clean only when errors is empty.
struct Parsed {
  DocPtr doc{nullptr, &xmlFreeDoc};
  std::vector<std::string> errors;
};

void collectError(void* ctx, const xmlError* e) {
  // libxml2's HTML parser knows HTML 4 only; elements it does not know (the
  // HTML5 sections, inline SVG) are reported as such and are no fault here.
  if (e->domain == XML_FROM_HTML && e->code == XML_HTML_UNKNOWN_TAG) return;
  // A message without text is still recorded, so that each reported error counts.
  static_cast<std::vector<std::string>*>(ctx)->push_back(e->message ? e->message : "libxml2");
}

// Every error and warning of the strict XML parser.
Parsed parseXml(const std::string& s) {
  Parsed p;
  // libxml2's structured error handler is process-wide; it is set just for this parse and reset
  // before returning, so it never points at the errors of a Parsed that has been moved away.
  xmlSetStructuredErrorFunc(&p.errors, reinterpret_cast<xmlStructuredErrorFunc>(collectError));
  // XML_PARSE_NONET keeps the parser from fetching anything over the network while it reads the
  // page.
  p.doc.reset(xmlReadMemory(s.data(), int(s.size()), "doc.xml", "UTF-8", XML_PARSE_NONET));
  xmlSetStructuredErrorFunc(nullptr, nullptr);
  // A missing document counts as an error even when the handler reported nothing.
  if (!p.doc) p.errors.push_back("no document");
  return p;
}

Parsed parseHtml(const std::string& s) {
  Parsed p;
  xmlSetStructuredErrorFunc(&p.errors, reinterpret_cast<xmlStructuredErrorFunc>(collectError));
  p.doc.reset(htmlReadMemory(s.data(), int(s.size()), "doc.html", "UTF-8", HTML_PARSE_NONET));
  xmlSetStructuredErrorFunc(nullptr, nullptr);
  if (!p.doc) p.errors.push_back("no document");
  return p;
}

std::vector<xmlNode*> elements(const Parsed& p) { return tests::xml::Elements(p.doc.get()); }
constexpr auto collect = tests::xml::Collect;
constexpr auto name = tests::xml::Name;
constexpr auto attr = tests::xml::Attr;
constexpr auto content = tests::xml::Content;

// A parse that produced no document reads as empty text, so later searches simply fail.
std::string allText(const Parsed& p) { return p.doc ? content(xmlDocGetRootElement(p.doc.get())) : ""; }

// The class must equal the whole attribute value; an empty cls matches every element of that name.
std::vector<xmlNode*> having(const Parsed& p, const std::string& element, const std::string& cls = "") {
  std::vector<xmlNode*> out;
  for (xmlNode* n : elements(p))
    if (name(n) == element && (cls.empty() || attr(n, "class") == cls)) out.push_back(n);
  return out;
}

// Nothing that runs, loads or links: no script, embedded object or image, no
// event handler, no style attribute, no reference to any file or address.
void expectInert(const Parsed& p) {
  // Every element is checked, including those inside inline SVG, where foreignObject, image and
  // use are the ones that could embed or reference content.
  for (xmlNode* n : elements(p)) {
    for (const char* bad : {"script", "img", "iframe", "object", "embed", "link", "a", "foreignObject", "image", "use"})
      EXPECT_NE(name(n), bad);
    for (xmlAttr* a = n->properties; a; a = a->next) {
      std::string key = reinterpret_cast<const char*>(a->name);
      // Any attribute whose name starts with "on" is taken as an event handler.
      EXPECT_NE(key.substr(0, 2), "on") << name(n);
      EXPECT_NE(key, "style") << name(n);
      EXPECT_NE(key, "href") << name(n);
      EXPECT_NE(key, "src") << name(n);
    }
  }
}

// The document as GitHub renders it: cmark-gfm with tables, autolinks and
// strike-through, raw HTML let through (so that any would show).
std::string gfm(const std::string& md) {
  // The core extensions must be registered before cmark_find_syntax_extension can find them by
  // name.
  cmark_gfm_core_extensions_ensure_registered();
  cmark_parser* parser = cmark_parser_new(CMARK_OPT_UNSAFE);
  for (const char* ext : {"table", "autolink", "strikethrough"})
    cmark_parser_attach_syntax_extension(parser, cmark_find_syntax_extension(ext));
  cmark_parser_feed(parser, md.data(), md.size());
  cmark_node* doc = cmark_parser_finish(parser);
  char* html = cmark_render_html(doc, CMARK_OPT_UNSAFE, cmark_parser_get_syntax_extensions(parser));
  std::string out = html;
  // The rendered string is allocated by cmark and released with free; the parser is freed last
  // because rendering uses its list of extensions.
  free(html);
  cmark_node_free(doc);
  cmark_parser_free(parser);
  return out;
}

// The rendered Markdown as one XHTML document.
Parsed renderedMarkdown(const std::string& md) {
  // The fragment is wrapped in a full page declaring UTF-8, so that libxml2 reads the Estonian
  // letters as written.
  return parseHtml("<!DOCTYPE html><html><head><meta charset=\"utf-8\"></head><body>" + gfm(md) + "</body></html>");
}

// Cells of a Markdown table row: the '|' not escaped by a backslash, less one.
size_t cells(const std::string& line) {
  size_t pipes = 0;
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '\\') ++i;
    else if (line[i] == '|') ++pipes;
  }
  // For "| a | b\|c |" the escaped pipe is skipped, leaving three pipes and so two cells; callers
  // pass only lines that start with '|', so there is at least one.
  return pipes - 1;
}

// Every table of the Markdown: each row has the header's column count.
void expectTablesSquare(const std::string& md) {
  // A table is a run of lines starting with '|'. The first line fixes the column count, and the
  // delimiter row is checked against it like any other; any other line ends the table.
  std::istringstream in(md);
  std::string line;
  size_t columns = 0;
  int tables = 0;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] != '|') {
      columns = 0;
      continue;
    }
    if (columns == 0) {
      columns = cells(line);
      ++tables;
      continue;
    }
    EXPECT_EQ(cells(line), columns) << line;
  }
  EXPECT_GT(tables, 0);
}

// The HTML: well-formed XML and HTML, of the expected shape, inert.
void expectSoundHtml(const std::string& html) {
  // The page must start with the doctype followed by a newline; rfind from position 0 is a
  // starts-with test.
  ASSERT_EQ(html.rfind("<!DOCTYPE html>\n", 0), 0u);
  // Passing both parsers means the page is well-formed XML as well as valid HTML to an HTML
  // reader.
  Parsed x = parseXml(html);
  ASSERT_TRUE(x.errors.empty()) << x.errors.front();
  Parsed h = parseHtml(html);
  ASSERT_TRUE(h.errors.empty()) << h.errors.front();
  xmlNode* root = xmlDocGetRootElement(x.doc.get());
  EXPECT_EQ(name(root), "html");
  EXPECT_EQ(attr(root, "lang"), "et");
  ASSERT_EQ(having(x, "meta").empty(), false);
  EXPECT_EQ(attr(having(x, "meta")[0], "charset"), "utf-8");
  ASSERT_EQ(having(x, "style").size(), 1u);
  std::string css = content(having(x, "style")[0]);
  EXPECT_NE(css.find("@page { size: A4;"), std::string::npos);
  EXPECT_NE(css.find("@media print"), std::string::npos);
  EXPECT_EQ(html.find("<?xml"), std::string::npos);
  expectInert(x);
  // The ids are gathered in a full pass before any reference is checked, so a reference to a later
  // element is found too.
  std::set<std::string> ids;
  for (xmlNode* n : elements(x)) {
    std::string id = attr(n, "id");
    if (!id.empty()) {
      EXPECT_TRUE(ids.insert(id).second) << "id twice: " << id;
    }
  }
  // Every reference inside a chart names an id of the page.
  for (xmlNode* n : elements(x)) {
    for (const char* key : {"fill", "aria-labelledby"}) {
      std::string v = attr(n, key);
      if (v.rfind("url(#", 0) == 0) {
        // For "url(#g1)", eight characters, substr(5, 2) gives "g1": the prefix "url(#" and the
        // closing parenthesis are dropped.
        EXPECT_TRUE(ids.count(v.substr(5, v.size() - 6))) << v;
      }
      if (std::string(key) == "aria-labelledby") {
        // aria-labelledby may name several ids separated by spaces; each must exist on the page.
        std::istringstream words(v);
        for (std::string w; words >> w;) EXPECT_TRUE(ids.count(w)) << w;
      }
    }
  }
}

// ---------------------------------------------------------------------------
// The sample analyses

TEST(Document, SamplesAreSoundInBothFormats) {
  // The readers themselves see faults.
  EXPECT_FALSE(parseXml("<p>a<br></p>").errors.empty());
  // Both readers must report these broken inputs, so that an empty error list elsewhere really
  // means a sound page.
  EXPECT_FALSE(parseHtml("<!DOCTYPE html><html><body><p>a</b></p></body></html>").errors.empty());
  for (const char* file : {"typical_analysis.json", "rich_analysis.json"}) {
    SCOPED_TRACE(file);
    Analysis a = load(file);
    std::string html = Html(a);
    expectSoundHtml(html);
    Parsed x = parseXml(html);
    EXPECT_EQ(having(x, "svg").size(), 2u);
    std::string text = allText(x);
    for (const char* heading : {"Hüpotees", "Hüpoteesi puudused", "Täpsustavad küsimused", "Stsenaariumid",
                                "Tundlikkus", "Kuidas arvutati", "Mõjud", "Osapooled", "Riskid", "Allikad",
                                "Keelemudeli kutsed", "Sisendi kontroll", "Sõrmejälg (SHA-256): "})
      EXPECT_NE(text.find(heading), std::string::npos) << heading;
    EXPECT_NE(text.find("Arvutatud 15.01.2025"), std::string::npos);

    std::string md = Markdown(a);
    expectTablesSquare(md);
    Parsed m = renderedMarkdown(md);
    EXPECT_TRUE(having(m, "table").size() >= 4u);
    for (xmlNode* table : having(m, "table")) {
      // GitHub drops surplus cells and pads short rows: count them as written.
      std::vector<xmlNode*> rows;
      // collect gathers the table's descendant elements, and the header cells among them are
      // counted.
      collect(table->children, rows);
      size_t header = 0;
      for (xmlNode* n : rows)
        if (name(n) == "th") ++header;
      EXPECT_GT(header, 0u);
    }
    // With the autolink extension on, no link element may appear, nor a script or image.
    for (xmlNode* n : elements(m)) {
      EXPECT_NE(name(n), "a");
      EXPECT_NE(name(n), "script");
      EXPECT_NE(name(n), "img");
    }
  }
}

// An analysis on sample figures says so first, under the title, in both formats.
TEST(Document, SampleDataNoticeOnTop) {
  Analysis a = load("typical_analysis.json");
  // With the population's kind set to this value, the notice expected is the mark, the sample-data
  // notice and then a.Notice after one space.
  a.Population.Meta.Kind = "näidisandmed";
  a.Notice = "Kontrolli sisendit.";
  const std::string notice =
      std::string(kNoticeMark) + std::string(core::analysis::kSampleDataNotice) + " Kontrolli sisendit.";
  const std::string md = Markdown(a);
  const size_t title = md.find("# Energiajookide");
  ASSERT_NE(title, std::string::npos);
  const size_t line = md.find('\n', title);
  // The notice must start exactly one blank line after the title's line.
  EXPECT_EQ(md.substr(line, 2 + notice.size()), "\n\n" + notice) << md.substr(0, 600);
  const std::string text = allText(parseXml(Html(a)));
  const size_t at = text.find(notice);
  ASSERT_NE(at, std::string::npos) << text.substr(0, 600);
  // In the HTML the notice must come before both the hypothesis heading and the date line.
  EXPECT_LT(at, text.find("Hüpotees"));
  EXPECT_LT(at, text.find("Arvutatud 15.01.2025"));
}

TEST(Document, SectionsComeInOrder) {
  Analysis a = load("typical_analysis.json");
  std::string md = Markdown(a);
  size_t at = 0;
  for (const char* h : {"# Energiajookide", "ℹ ", "**Arvutatud 15.01.2025**", "## Hüpotees", "## Hüpoteesi puudused",
                        "## Täpsustavad küsimused", "## Stsenaariumid (", "| Stsenaarium | Aasta | Madal |",
                        "### Muutus baasstsenaariumi suhtes", "## Tundlikkus", "## Kuidas arvutati", "### Eeldused",
                        "### Näidisarvutus", "## Mõjud", "## Osapooled", "## Riskid", "## Allikad",
                        "## Keelemudeli kutsed", "## Sisendi kontroll", "Sõrmejälg (SHA-256): `"}) {
    // Each heading is searched for from where the previous one was found, so finding them all
    // proves their order; a missing one leaves the position unchanged and the rest are still
    // checked.
    size_t next = md.find(h, at);
    EXPECT_NE(next, std::string::npos) << h;
    if (next != std::string::npos) at = next;
  }
}

// The user's own words are marked, unanswered questions too.
TEST(Document, UserInputAndOpenQuestionsAreMarked) {
  Analysis a = load("typical_analysis.json");
  Parsed x = parseXml(Html(a));
  size_t user = having(x, "strong", "kasutaja").size();
  // the idea, the field "sihtruhm" and the one answer
  EXPECT_EQ(user, 3u);
  // Unanswered questions carry the class "vastamata"; the sample has three.
  EXPECT_EQ(having(x, "strong", "vastamata").size(), 3u);
  std::string md = Markdown(a);
  EXPECT_NE(md.find("**Sihtrühm või süsteem:** Noored vanuses 13–17 aastat ning energiajooke müüvad jaemüüjad. "
                    "**✎ Kasutaja sisestus**"),
            std::string::npos);
  EXPECT_NE(md.find("**Vastamata**"), std::string::npos);
}

TEST(Document, DateIsTheResultsElseTheLastChange) {
  Analysis a = load("typical_analysis.json");
  // The expected dates are the calendar days as the strings write them: 23:30Z stays on the 16th,
  // and 01:00+02:00 gives the 17th although that is 23:00 UTC on the 16th.
  a.Result->ComputedAt = *core::base::ParseTime("2026-12-16T23:30:00Z");
  a.UpdatedAt = *core::base::ParseTime("2026-12-17T01:00:00+02:00");
  EXPECT_NE(Markdown(a).find("**Arvutatud 16.12.2026**"), std::string::npos);
  // Without a result the date shown is the last change, under a different label.
  a.Result.reset();
  EXPECT_NE(Markdown(a).find("**Muudetud 17.12.2026**"), std::string::npos);
}

// ---------------------------------------------------------------------------
// The worked year

TEST(Document, WorkedYearGivesTheResultsFigure) {
  Analysis typical = load("typical_analysis.json");
  // The rich sample's figures are written by hand; computed again they are the model's.
  Analysis rich = load("rich_analysis.json");
  // Recomputing at a fixed time makes the result the model's own and the same on every run.
  core::analysis::Recompute(rich, *core::base::ParseTime("2026-12-16T10:00:00Z"));
  ASSERT_TRUE(rich.Result);
  for (const Analysis* a : {&typical, &rich}) {
    SCOPED_TRACE(a->Title);
    auto w = Worked(*a);
    ASSERT_TRUE(w);
    EXPECT_NE(w->Effect, 0);
    // The worked year is the last one, the base year plus the horizon.
    EXPECT_EQ(w->Year, a->Result->BaseYear + a->Result->Inputs.Horizon);
    // The tolerance is relative, one part in a billion of the central value.
    EXPECT_NEAR(w->Value, w->Central, 1e-9 * std::fabs(w->Central));
    EXPECT_NE(Markdown(*a).find("≈ **" + Num(w->Value) + "**"), std::string::npos);
    std::string text = allText(parseXml(Html(*a)));
    EXPECT_NE(text.find("≈ " + Num(w->Value)), std::string::npos);
    EXPECT_NE(text.find("Sama arv on tulemuses stsenaariumi keskmine väärtus aastal " + std::to_string(w->Year)),
              std::string::npos);
  }
}

// A result that the inputs do not give is said to differ, not passed off as the same.
TEST(Document, WorkedYearThatDiffersIsSaid) {
  Analysis a = load("typical_analysis.json");
  // Only the inputs of the intervention scenarios change, not their results, so the formula's
  // figure no longer matches the stored central value.
  for (auto& s : a.Result->Inputs.Scenarios)
    if (s.Kind == "sekkumine") s.Effect.Value = 0.9;
  auto w = Worked(a);
  ASSERT_TRUE(w);
  EXPECT_GT(std::fabs(w->Value - w->Central), 1);
  std::string md = Markdown(a);
  EXPECT_NE(md.find("see erineb arvutatust"), std::string::npos);
  EXPECT_EQ(md.find("Sama arv on tulemuses"), std::string::npos);
}

// ---------------------------------------------------------------------------
// The fingerprint

std::string sha256(const std::string& bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
  std::string out;
  char buf[3];
  for (unsigned int i = 0; i < len; ++i) {
    std::snprintf(buf, sizeof buf, "%02x", md[i]);
    out += buf;
  }
  return out;
}

TEST(Document, FingerprintIsTheWireFormsHash) {
  Analysis a = load("typical_analysis.json");
  std::string fp = Fingerprint(a);
  EXPECT_EQ(fp, sha256(*core::base::json::Write(a)));
  EXPECT_NE(Markdown(a).find("Sõrmejälg (SHA-256): `" + fp + "`"), std::string::npos);
  EXPECT_NE(allText(parseXml(Html(a))).find("Sõrmejälg (SHA-256): " + fp), std::string::npos);
  Analysis b = a;
  // A single added character must change the fingerprint, and the new value must still be the hash
  // of the wire form.
  b.Risks.back().Text += ".";
  EXPECT_NE(Fingerprint(b), fp);
  EXPECT_EQ(Fingerprint(b), sha256(*core::base::json::Write(b)));
}

// ---------------------------------------------------------------------------
// Hostile texts

// Where a text of the analysis is put.
enum class Place { kTitle, kField, kAnswer, kParty, kRisk, kScenario, kSourceURL, kAssumptionBasis, kNotice };

// Each place is reached with at() on the loaded sample, so a sample lacking a second question, a
// second scenario or a result stops with an exception instead of reading past the data.
void put(Analysis& a, Place p, const std::string& s) {
  switch (p) {
    case Place::kTitle: a.Title = s; break;
    case Place::kField: a.Hypothesis.Fields.at(core::hypothesis::FieldKey{"probleem"}).Text = s; break;
    case Place::kAnswer: a.Questions.at(1).Answer = s; break;
    case Place::kParty: a.Parties.at(0).Name = s; break;
    case Place::kRisk: a.Risks.at(0).Text = s; break;
    case Place::kScenario: a.Result->Scenarios.at(1).Name = s; break;
    case Place::kSourceURL: a.Sources.at(0).URL = s; break;
    case Place::kAssumptionBasis: a.Result->Inputs.Prevalence.Basis = s; break;
    case Place::kNotice: a.Notice = s; break;
  }
}

// One word of 5000 characters with no break, to test that long texts come out whole.
const std::string kLongWord(5000, 'x');

TEST(Document, HostileTextsComeOutEscapedAndWhole) {
  struct Text {
    // Controls are expected to vanish, and each invalid UTF-8 byte to become U+FFFD, as does each
    // bidirectional control in the last case.
    std::string raw, shown;  // as stored, and as a reader sees it
  } texts[] = {
      {"<script>alert(1)</script>", "<script>alert(1)</script>"},
      {"a ]]> b", "a ]]> b"},
      {"\"quoted\" & 'single'", "\"quoted\" & 'single'"},
      {"\"><img src=x onerror=alert(1)>", "\"><img src=x onerror=alert(1)>"},
      {"[klõps](javascript:alert(1)) javascript:alert(2)", "[klõps](javascript:alert(1)) javascript:alert(2)"},
      {"x\x01y\x7f\xc2\x85z", "xyz"},
      {"vigane \xff\xfe utf-8 \xc3", "vigane \xEF\xBF\xBD\xEF\xBF\xBD utf-8 \xEF\xBF\xBD"},
      {"*rõhk* _alla_ `kood` # pealkiri | toru \\ kaldkriips ~~maha~~ $x$ &amp; <b>", 
       "*rõhk* _alla_ `kood` # pealkiri | toru \\ kaldkriips ~~maha~~ $x$ &amp; <b>"},
      {"- 1. nimekiri", "- 1. nimekiri"},
      {"12. punkt", "12. punkt"},
      {"https://näide.invalid/?a=1&b=<2>", "https://näide.invalid/?a=1&b=<2>"},
      {kLongWord, kLongWord},
      {"ab\u202Acd\u202Bef\u202Cgh\u202Dij\u202Ekl\u2066mn\u2067op\u2068qr\u2069",
       "ab\uFFFDcd\uFFFDef\uFFFDgh\uFFFDij\uFFFDkl\uFFFDmn\uFFFDop\uFFFDqr\uFFFD"},
  };
  struct PlaceCase {
    Place place;
    const char* label;
  } places[] = {{Place::kTitle, "title"},         {Place::kField, "field"},  {Place::kAnswer, "answer"},
                {Place::kParty, "party"},         {Place::kRisk, "risk"},    {Place::kScenario, "scenario"},
                {Place::kSourceURL, "source url"}, {Place::kAssumptionBasis, "basis"}, {Place::kNotice, "notice"}};
  const Analysis base = load("typical_analysis.json");
  for (const auto& pc : places) {
    for (const auto& t : texts) {
      SCOPED_TRACE(std::string(pc.label) + ": " + t.raw.substr(0, 60));
      Analysis a = base;
      put(a, pc.place, t.raw);
      // A notice is shown after kNoticeMark, so the text sought is prefixed with it.
      std::string shown = pc.place == Place::kNotice ? std::string(kNoticeMark) + t.shown : t.shown;

      std::string html = Html(a);
      expectSoundHtml(html);
      Parsed x = parseXml(html);
      EXPECT_NE(allText(x).find(shown), std::string::npos);

      std::string md = Markdown(a);
      expectTablesSquare(md);
      Parsed m = renderedMarkdown(md);
      ASSERT_TRUE(m.doc);
      EXPECT_NE(allText(m).find(shown), std::string::npos) << gfm(md).substr(0, 2000);
      for (xmlNode* n : elements(m))
        for (const char* bad : {"script", "img", "a", "b", "del", "pre"}) EXPECT_NE(name(n), bad);
      // A scenario's name also reaches both charts and the CSV, so those are checked as well.
      if (pc.place == Place::kScenario) {
        for (Format f : {Format::kSvgProjection, Format::kSvgSensitivity}) {
          auto svg = Render(a, f);
          ASSERT_TRUE(svg.ok());
          Parsed s = parseXml(*svg);
          EXPECT_TRUE(s.errors.empty());
          expectInert(s);
        }
        // The projection's legend wraps the name into lines; read back, it is whole.
        Parsed s = parseXml(*Render(a, Format::kSvgProjection));
        std::string joined, want;
        // Spaces and newlines are dropped on both sides, so a name the legend wraps across lines
        // still matches as one run of characters.
        for (char c : allText(s))
          if (c != ' ' && c != '\n') joined += c;
        for (char c : chart::CleanText(t.raw))
          if (c != ' ') want += c;
        EXPECT_NE(joined.find(want), std::string::npos);
        auto csv = Render(a, Format::kCsv);
        ASSERT_TRUE(csv.ok());
        std::string quoted;
        // The CSV doubles each quote inside a field: "quoted" appears as ""quoted"".
        for (char c : t.shown) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
        EXPECT_NE(csv->find(quoted), std::string::npos);
      }
    }
  }
}

// Headings, lists and numbers in the Markdown stay what they are around hostile texts.
TEST(Document, MarkdownTextsMakeNoMarkup) {
  Analysis a = load("typical_analysis.json");
  a.Title = "# ## pealkiri";
  a.Risks.at(0).Text = "- - kaks taset";
  a.Parties.at(0).Name = "1) esimene";
  // Four leading spaces could start a code block, and "---" under a line could make a heading or a
  // rule; neither may appear.
  a.Hypothesis.Fields.at(core::hypothesis::FieldKey{"probleem"}).Text = "    taandega\n\nuus lõik\n---";
  Parsed m = renderedMarkdown(Markdown(a));
  EXPECT_EQ(having(m, "h1").size(), 1u);
  EXPECT_EQ(content(having(m, "h1")[0]), "# ## pealkiri");
  EXPECT_EQ(having(m, "pre").size(), 0u);
  EXPECT_EQ(having(m, "hr").size(), 0u);
  // No list may hold a nested list, so the leading "- " of the risk has made no second level.
  for (xmlNode* li : having(m, "li")) {
    for (xmlNode* c = li->children; c; c = c->next)
      if (c->type == XML_ELEMENT_NODE) {
        EXPECT_TRUE(name(c) != "ul" && name(c) != "ol") << content(li);
      }
  }
  std::string text = allText(m);
  EXPECT_NE(text.find("- - kaks taset"), std::string::npos);
  EXPECT_NE(text.find("1) esimene"), std::string::npos);
  // The field's blank line and line break come out as spaces inside one paragraph.
  EXPECT_NE(text.find("taandega  uus lõik ---"), std::string::npos);
}

// ---------------------------------------------------------------------------
// Edge cases

// The typical result cut or widened to the case's shape.
Analysis shaped(void (*shape)(Analysis&)) {
  Analysis a = load("typical_analysis.json");
  shape(a);
  return a;
}

TEST(Document, EdgeCasesRenderSoundly) {
  struct Case {
    const char* name;
    void (*shape)(Analysis&);
    std::vector<std::string> shown;  // texts the HTML must show
    size_t charts;                    // inline SVG documents
  } cases[] = {
      {"no result",
       [](Analysis& a) {
         a.Result.reset();
         a.ResultErr = "Sihtrühma andmed puuduvad: kvantitatiivset hinnangut ei saa koostada.";
       },
       {"Sihtrühma andmed puuduvad: kvantitatiivset hinnangut ei saa koostada.", "Regulaarselt energiajooke"},
       0},
      {"no result, no reason", [](Analysis& a) { a.Result.reset(); }, {std::string(kNoProjection)}, 0},
      {"one scenario",
       [](Analysis& a) {
         // Only the first scenario is kept and the sensitivity is emptied, which leaves one chart.
         a.Result->Scenarios.resize(1);
         a.Result->Sensitivity.clear();
       },
       {"Muudatust ei tehta", "tundlikkuse hinnangut pole"},
       1},
      {"horizon 0",
       [](Analysis& a) {
         // Each series keeps its first point, and End and the difference's year follow it, so the
         // horizon is zero.
         for (auto& s : a.Result->Scenarios) {
           s.Series.resize(1);
           s.End = s.Series[0];
           s.Diff.Year = s.End.Year;
         }
         a.Result->Projection.resize(1);
         a.Result->Inputs.Horizon = 0;
         a.Horizon = 0;
       },
       {"aasta 2024 (t = 0)"},
       2},
      {"equal low and high",
       [](Analysis& a) {
         for (auto& s : a.Result->Scenarios)
           for (auto& p : s.Series) p.Low = p.High = p.Central;
         // Zero-width bands and a swing of zero are expected to render without error.
         for (auto& r : a.Result->Sensitivity) r.High = r.Low, r.Swing = 0;
       },
       {"Prognoos aastate kaupa"},
       2},
      {"negative differences",
       [](Analysis& a) {
         for (auto& s : a.Result->Scenarios)
           for (auto& p : s.Series) p.Low = -p.High, p.Central = -p.Central;
       },
       {"-7528"},
       2},
      {"ten scenarios",
       [](Analysis& a) {
         auto first = a.Result->Scenarios;
         // Copies of the second to fourth scenarios, in turn, are added until there are ten; the
         // suffix keeps every ID unique.
         for (size_t i = 0; a.Result->Scenarios.size() < 10; ++i) {
           auto s = first[1 + i % 3];
           s.ID += "-" + std::to_string(i);
           s.Name = "Lisastsenaarium " + std::to_string(i + 1);
           a.Result->Scenarios.push_back(s);
         }
       },
       {"Lisastsenaarium 6"},
       2},
      {"years far apart",
       [](Analysis& a) {
         a.Result->BaseYear = -5;
         // A negative base year and a last year at the largest int64 must not break the page; the
         // worked example is refused with a message instead.
         a.Result->Scenarios[1].Series.back().Year = std::numeric_limits<std::int64_t>::max();
       },
       {"Näidisarvutust ei saa koostada"},
       2},
      {"fifty risks",
       [](Analysis& a) {
         for (int i = 0; a.Risks.size() < 50; ++i) a.Risks.push_back({"rakendusrisk", "Risk nr " + std::to_string(i), "madal", "REEGEL"});
       },
       {"Risk nr 41"},
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Analysis a = shaped(c.shape);
    std::string html = Html(a);
    expectSoundHtml(html);
    Parsed x = parseXml(html);
    EXPECT_EQ(having(x, "svg").size(), c.charts);
    std::string text = allText(x);
    for (const auto& s : c.shown) EXPECT_NE(text.find(s), std::string::npos) << s;
    std::string md = Markdown(a);
    expectTablesSquare(md);
    std::string mdText = allText(renderedMarkdown(md));
    for (const auto& s : c.shown) EXPECT_NE(mdText.find(s), std::string::npos) << s;
    if (a.Result) {
      size_t rows = 0;
      for (const auto& s : a.Result->Scenarios) rows += s.Series.size();
      auto tables = having(x, "table", "aastad");
      ASSERT_EQ(tables.size(), 1u);
      std::vector<xmlNode*> inside;
      collect(tables[0]->children, inside);
      size_t tr = 0;
      for (xmlNode* n : inside) tr += name(n) == "tr";
      // With a result, the year table has one row per point of every series plus the header row:
      // four scenarios of two points each give nine.
      EXPECT_EQ(tr, rows + 1);
    }
  }
  // Index 8 is the fifty-risks case; the HTML list must hold all fifty, none cut.
  Analysis fifty = shaped(cases[8].shape);
  Parsed x = parseXml(Html(fifty));
  ASSERT_EQ(having(x, "ul", "riskid").size(), 1u);
  size_t items = 0;
  for (xmlNode* n = having(x, "ul", "riskid")[0]->children; n; n = n->next)
    if (n->type == XML_ELEMENT_NODE) ++items;
  EXPECT_EQ(items, 50u);
}

// ---------------------------------------------------------------------------
// Fragments for the service's pages

TEST(Document, FragmentsAreInertXmlWithClassesOnly) {
  for (const char* file : {"typical_analysis.json", "rich_analysis.json"}) {
    Analysis a = load(file);
    Analysis none = a;
    none.Result.reset();
    // The reason contains markup and an ampersand, so fragments without a result must show it
    // escaped.
    none.ResultErr = "<b>põhjus</b> & muu";
    struct Case {
      std::string name, fragment, root, cls, shown;
    } cases[] = {
        {"year table", html::YearTable(a), "table", "aastad", "Muutus baasist"},
        {"sensitivity table", html::SensitivityTable(a), "table", "tundlikkus", "Kõikumine"},
        {"assumptions table", html::AssumptionsTable(a), "table", "eeldused", "Päritolu"},
        {"how computed", html::HowComputed(a), "section", "kuidas-arvutati", "Näidisarvutus"},
        {"year table without result", html::YearTable(none), "p", "pole-tulemust", "<b>põhjus</b> & muu"},
        {"sensitivity without result", html::SensitivityTable(none), "p", "pole-tulemust", "<b>põhjus</b> & muu"},
        {"assumptions without result", html::AssumptionsTable(none), "table", "eeldused", "Päritolu"},
        {"how computed without result", html::HowComputed(none), "section", "kuidas-arvutati", "<b>põhjus</b> & muu"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(file) + ": " + c.name);
      // Each fragment is read as a whole XML document, so it must have exactly one root element.
      Parsed x = parseXml(c.fragment);
      ASSERT_TRUE(x.errors.empty()) << x.errors.front();
      xmlNode* root = xmlDocGetRootElement(x.doc.get());
      EXPECT_EQ(name(root), c.root);
      EXPECT_EQ(attr(root, "class"), c.cls);
      EXPECT_NE(allText(x).find(c.shown), std::string::npos);
      expectInert(x);
      // Not even the word "style" may appear: no style attribute and no style element.
      EXPECT_EQ(c.fragment.find("style"), std::string::npos);
    }
  }
}

TEST(Document, EscapingForTextAndAttributes) {
  struct Case {
    std::string in, text, attribute;
  } cases[] = {
      {"a<b>&c", "a&lt;b&gt;&amp;c", "a&lt;b&gt;&amp;c"},
      {"\"'", "\"'", "&quot;&#39;"},
      {"]]>", "]]&gt;", "]]&gt;"},
      {"a\r\nb\tc\x01", "a\nb c", "a&#10;b c"},
      {"\xff", "\xEF\xBF\xBD", "\xEF\xBF\xBD"},
      {"\xE2\x80\xAE", "\xEF\xBF\xBD", "\xEF\xBF\xBD"},  // right-to-left override
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(html::EscapeText(c.in), c.text);
    EXPECT_EQ(html::EscapeAttribute(c.in), c.attribute);
  }
}

// ---------------------------------------------------------------------------
// In a browser

// The PNG's width and height from its header, or zeros.
std::pair<std::uint32_t, std::uint32_t> pngSize(const std::string& png) {
  // The PNG signature must be followed by an IHDR chunk, whose width and height sit at offsets 16
  // and 20; anything shorter than 24 bytes, or of another shape, gives zeros.
  if (png.size() < 24 || png.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0 || png.compare(12, 4, "IHDR") != 0) return {0, 0};
  auto be = [&](size_t at) {
    std::uint32_t v = 0;
    // The four bytes are read big-endian, most significant first.
    for (size_t i = 0; i < 4; ++i) v = v << 8 | static_cast<unsigned char>(png[at + i]);
    return v;
  };
  return {be(16), be(20)};
}

TEST(Document, ChromiumShowsTheHtmlWithoutConsoleErrors) {
  const std::string chromium = "/usr/bin/chromium";
  if (::access(chromium.c_str(), X_OK) != 0) GTEST_SKIP() << "no " << chromium;
  namespace fs = std::filesystem;
  // A directory per process, so that runs at the same time do not share files.
  fs::path dir = fs::temp_directory_path() / ("kaalukoda-document-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path page = dir / "analuus.html", png = dir / "analuus.png";
  Analysis a = load("typical_analysis.json");
  // If this name's script ever ran, it would write an error to the console and fail the check
  // below.
  a.Parties.at(0).Name = "\"><img src=x onerror=alert(1)><script>console.error('läbi')</script>";
  std::ofstream(page, std::ios::binary) << Html(a);
  auto run = tests::RunProgram(
      chromium,
      {"--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run", "--hide-scrollbars",
       "--user-data-dir=" + (dir / "profiil").string(), "--enable-logging=stderr", "--v=0",
       "--screenshot=" + png.string(), "--window-size=1000,1400", "file://" + page.string()},
      {"HOME=" + dir.string(), "PATH=/usr/bin:/bin", "LANG=C.UTF-8"}, 60);
  // The screenshot is read before the directory is removed; an error during removal is ignored.
  std::string shot = tests::Slurp(png.string());
  std::error_code ec;
  fs::remove_all(dir, ec);
  ASSERT_EQ(run.code, 0) << run.err;
  std::istringstream err(run.err);
  // Any console line in the log means the page ran or reported something.
  for (std::string line; std::getline(err, line);) EXPECT_EQ(line.find("CONSOLE"), std::string::npos) << line;
  // The screenshot must have the window's exact size, which shows that the page was drawn.
  EXPECT_EQ(pngSize(shot), (std::pair<std::uint32_t, std::uint32_t>{1000, 1400}));
}

}  // namespace
}  // namespace report::document
