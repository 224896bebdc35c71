/*
 * Renders each HTML page of the service as one string. Each page starts with open, which writes
 * the head and the header, with a sign-out form when a user is set. Analysis pages then go through
 * analysisHead, which adds the heading, the notice, the tabs, the saved-change summary and any
 * page-wide error. The page's sections are appended through the Out builder, and close finishes
 * the page. Forms that change an analysis begin with formHead, so they carry csrf and, when known,
 * the version they were built from. An error is shown beside the form whose name equals
 * Context::ErrorFor, and Typed refills that form's input.
 */
#include "server/web/pages.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>

#include "core/base/text.h"
#include "core/base/time.h"
#include "core/hypothesis/hypothesis.h"
#include "core/impact/impact.h"
#include "core/provenance/provenance.h"
#include "core/risk/risk.h"
#include "core/scenario/scenario.h"
#include "core/stakeholder/stakeholder.h"
#include "report/chart/chart.h"
#include "report/document/html.h"
#include "report/sections/sections.h"
#include "server/web/html.h"
#include "server/web/offer.h"
#include "server/web/static.h"

namespace server::web {
namespace {

using core::analysis::Analysis;
namespace text = core::base::text;

// close writes this with operator<<, unescaped, so it must hold no markup characters.
constexpr std::string_view kTagline = "Inimene otsustab. Kaalukoda on otsustamist toetav töövahend.";

// slug is the path segment after the analysis address; title labels the tab and begins the
// document title.
struct TabInfo {
  Tab tab;
  std::string_view slug, title;
};
// The array order is the order of the tabs on the page, and the first entry is analysisHead's
// fallback.
constexpr TabInfo kTabs[] = {
    {Tab::kHypothesis, "hupotees", "Hüpotees"}, {Tab::kScenarios, "stsenaariumid", "Stsenaariumid"},
    {Tab::kImpacts, "mojud", "Mõjud ja osapooled"}, {Tab::kHistory, "ajalugu", "Ajalugu"},
    {Tab::kExport, "eksport", "Eksport"},
};

// A small builder: o << "text" appends markup as written, o.t(s) appends escaped text.
struct Out {
  std::string s;
  // Appends without escaping. It is meant only for literal markup, numbers and addresses built
  // here. Anything from users or analyses goes through t instead.
  Out& operator<<(std::string_view v) {
    s += v;
    return *this;
  }
  Out& t(std::string_view v) {
    AppendEsc(s, v);
    return *this;
  }
};

// The document's head and the page header; with a user, the header names
// them and offers a sign-out form carrying csrf.
std::string open(std::string_view title, std::string_view user = "", std::string_view csrf = "") {
  std::string o;
  // Only a capacity hint so that typical pages grow without repeated reallocation; longer pages
  // still work.
  o.reserve(32 * 1024);
  o += "<!DOCTYPE html>\n<html xmlns=\"http://www.w3.org/1999/xhtml\" lang=\"et\" xml:lang=\"et\">\n<head>\n"
       "<meta charset=\"utf-8\"/>\n<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\"/>\n<title>";
  AppendEsc(o, title);
  // An empty title gives just "Kaalukoda"; otherwise the title comes first, for example "Ajalugu ·
  // <analysis> · Kaalukoda".
  if (!title.empty()) o += " · ";
  o += "Kaalukoda</title>\n<link rel=\"stylesheet\" href=\"" + StyleAddress() + "\"/>\n<link rel=\"icon\" href=\"" +
       IconAddress() + "\" type=\"image/svg+xml\"/>\n</head>\n<body>\n<header class=\"top\"><a class=\"brand\" href=\"/\">"
       "<img src=\"" + IconAddress() + "\" alt=\"\" width=\"28\" height=\"28\"/> Kaalukoda</a>"
       "<span class=\"tagline\">Testi poliitikaideed enne eelnõu kirjutamist.</span>";
  // The sign-out form appears only when a user name is given. Pages rendered without one, such as
  // sign-in and not-found, have no sign-out form.
  if (!user.empty()) {
    o += "<form method=\"post\" action=\"/valju\" class=\"signout\"><input type=\"hidden\" name=\"csrf\" value=\"";
    AppendEsc(o, csrf);
    o += "\"/><span class=\"who\">Sisse logitud: <strong>";
    AppendEsc(o, user);
    o += "</strong></span> <button type=\"submit\">Logi välja</button></form>";
  }
  o += "</header>\n<main id=\"sisu\">\n";
  return o;
}

// Closes the main element that open started, so each page must call open once and then close once.
void close(Out& o) {
  o << "</main>\n<footer><p>" << kTagline << "</p></footer>\n</body>\n</html>\n";
}

// "16.12.2026" of a time in UTC, or empty for the zero time.
std::string date(const core::base::Time& t) {
  // The zero time yields an empty string, and callers print nothing for it.
  if (t.IsZero()) return "";
  core::base::Time utc = t;
  // The offset is cleared before formatting. The day, month and year are then read from fixed
  // positions, which assumes a "YYYY-MM-DD…" layout: positions 8–9 are the day, 5–6 the month and
  // 0–3 the year.
  utc.offset_seconds = 0;
  auto f = core::base::FormatTime(utc);
  // A formatting error or a result too short for those positions gives an empty string rather than
  // a partial date.
  if (!f.ok() || f->size() < 10) return "";
  return f->substr(8, 2) + "." + f->substr(5, 2) + "." + f->substr(0, 4);
}

std::string dateTime(const core::base::Time& t) {
  if (t.IsZero()) return "";
  core::base::Time utc = t;
  utc.offset_seconds = 0;
  auto f = core::base::FormatTime(utc);
  // It needs at least 16 characters because hh:mm is taken from positions 11–15; the date part is
  // produced again by date.
  if (!f.ok() || f->size() < 16) return "";
  return date(t) + " " + f->substr(11, 5) + " UTC";
}

void label(Out& o, const core::provenance::Label& l) {
  // An empty label writes nothing. Otherwise the explanation goes into an escaped title attribute
  // and Class(l) is written raw into the class name.
  if (l.empty()) return;
  o << "<span class=\"label label-" << core::provenance::Class(l) << "\" title=\"";
  o.t(core::provenance::Explain(l)) << "\">";
  o.t(core::provenance::Title(l)) << "</span>";
}

// Any severity other than the three known words, including an empty one, gets "sev-other".
std::string_view severityClass(std::string_view s) {
  if (s == "kõrge") return "sev-high";
  if (s == "keskmine") return "sev-mid";
  if (s == "madal") return "sev-low";
  return "sev-other";
}

void hidden(Out& o, std::string_view name, std::string_view value) {
  // The name is written raw, which is why callers pass only literal names; the value is escaped.
  o << "<input type=\"hidden\" name=\"" << name << "\" value=\"";
  o.t(value) << "\"/>";
}

// Opens a form without closing it, so each caller must write its own "</form>". The version field
// is added only when Context::Version is positive.
void formHead(Out& o, std::string_view action, const Context& c) {
  o << "<form method=\"post\" action=\"";
  o.t(action) << "\">";
  hidden(o, "csrf", c.Csrf);
  if (c.Version > 0) hidden(o, "versioon", std::to_string(c.Version));
}

void errorLine(Out& o, const Context& c, std::string_view form) {
  // Prints only when ErrorFor equals this form's name. An error for one question's form therefore
  // appears only under that question.
  if (c.Error.empty() || c.ErrorFor != form) return;
  o << "<p class=\"error\" role=\"alert\">";
  o.t(c.Error) << "</p>";
}

// The ID is escaped as a path segment so that it cannot add "/" or "?" to the address.
std::string base(std::string_view id) { return "/analuus/" + text::EscapePathSegment(id); }

void changeBlock(Out& o, const Context& c) {
  if (!c.Change) return;
  const Change& ch = *c.Change;
  o << "<section class=\"change\" aria-label=\"Muudatus\"><p><strong>Salvestatud versioon " << std::to_string(ch.Number)
    << "</strong>";
  if (!ch.Text.empty()) o << ": ", o.t(ch.Text);
  o << "</p>";
  std::vector<const FigureChange*> moved;
  // Only figures whose before and after optionals differ are listed, whether by value or by
  // whether a value is present at all.
  for (const FigureChange& f : ch.Figures)
    if (f.Before != f.After) moved.push_back(&f);
  // When no figure moved, a single sentence says so instead of an empty list.
  if (moved.empty()) {
    o << "<p>Prognoosi keskmised väärtused ei muutunud.</p>";
  } else {
    o << "<ul class=\"figures-changed\">";
    for (const FigureChange* f : moved) {
      o << "<li>";
      o.t(f->Name) << ": ";
      o << (f->Before ? report::Num(*f->Before) : std::string("—")) << " → "
        << (f->After ? report::Num(*f->After) : std::string("—"));
      // A difference is shown only when both values exist. A before of 100 and an after of 112
      // give d = 12, written as "(+" followed by Num(12). A fall gets no added plus.
      if (f->Before && f->After) {
        double d = *f->After - *f->Before;
        o << " (" << (d > 0 ? "+" : "") << report::Num(d) << ")";
      }
      o << "</li>";
    }
    o << "</ul>";
  }
  o << "</section>\n";
}

// The heading, the tabs and what every page of an analysis starts with.
Out analysisHead(const Analysis& a, const Context& c, Tab current) {
  // If current matches no tab, the first tab's title is used for the document title.
  const TabInfo* info = &kTabs[0];
  for (const TabInfo& t : kTabs)
    if (t.tab == current) info = &t;
  Out o{open(std::string(info->title) + " · " + a.Title, c.User, c.Csrf)};
  o << "<p class=\"back\"><a href=\"/\">← Kõik analüüsid</a></p>\n<h1>";
  if (a.Seeded) o << "<span class=\"sample\">Näidis · </span>";
  o.t(a.Title) << "</h1>\n";
  // What the figures rest on comes first, before anything else of the analysis.
  if (std::string notice = core::analysis::Notice(a); !notice.empty()) {
    o << "<p class=\"notice\">" << report::kNoticeMark;
    o.t(notice) << "</p>\n";
  }
  o << "<nav class=\"tabs\" aria-label=\"Analüüsi osad\"><ul>";
  for (const TabInfo& t : kTabs) {
    o << "<li><a href=\"" << PageAddress(a.ID, t.tab) << "\"";
    if (t.tab == current) o << " aria-current=\"page\"";
    o << ">" << t.title << "</a></li>";
  }
  o << "</ul></nav>\n";
  changeBlock(o, c);
  // An error that names no form is shown once here. errorLine's own check passes because ErrorFor
  // is empty.
  if (!c.Error.empty() && c.ErrorFor.empty()) errorLine(o, c, "");
  return o;
}

void figuresTable(Out& o, const Analysis& a) {
  // Without a result or without scenarios, only a message is shown: ResultErr when it is set,
  // otherwise kNoProjection.
  if (!a.Result || a.Result->Scenarios.empty()) {
    o << "<p class=\"muted\">";
    o.t(a.ResultErr.empty() ? report::kNoProjection : a.ResultErr) << "</p>\n";
    return;
  }
  o << "<div class=\"table-wrap\"><table class=\"figures\"><caption>";
  o.t(a.Indicator.empty() ? std::string("Prognoos") : "Prognoos: " + a.Indicator)
      << "</caption>\n<thead><tr><th scope=\"col\">Stsenaarium</th><th scope=\"col\">Aasta</th>"
         "<th scope=\"col\" class=\"num\">Keskmine</th><th scope=\"col\" class=\"num\">Vahemik</th>"
         "<th scope=\"col\" class=\"num\">Võrreldes baasiga</th></tr></thead>\n<tbody>";
  for (const auto& s : a.Result->Scenarios) {
    o << "<tr><th scope=\"row\">";
    // A DiffPct of exactly 0 is shown as "—" rather than as a zero percent.
    o.t(s.Name) << "</th><td>" << std::to_string(s.End.Year) << "</td><td class=\"num\">" << report::Num(s.End.Central)
                << "</td><td class=\"num\">" << report::Num(s.End.Low) << "–" << report::Num(s.End.High)
                << "</td><td class=\"num\">" << (s.DiffPct != 0 ? report::Percent(s.DiffPct) : std::string("—"))
                << "</td></tr>\n";
  }
  o << "</tbody></table></div>\n<p class=\"muted\">" << report::kScenarioNote << "</p>\n";
}

std::string fieldTitle(const core::hypothesis::FieldKey& key) { return core::hypothesis::Title(key); }

// An SVG document as an element of the page: without its XML declaration.
std::string inlineSVG(std::string svg) {
  // Only a leading XML declaration is removed, along with the line breaks after it. If "?>" is
  // missing, the whole string is erased.
  if (svg.starts_with("<?xml")) {
    size_t end = svg.find("?>");
    svg.erase(0, end == std::string::npos ? svg.size() : end + 2);
    while (!svg.empty() && (svg.front() == '\n' || svg.front() == '\r')) svg.erase(0, 1);
  }
  return svg;
}

void assumptionInputs(Out& o, const core::scenario::Assumption& as, const std::string& name) {
  // Stored values are scaled for display. With a unit starting with "%", a Value of 0.3 is shown
  // as 30 and so are Min, Max, Half and the range. Any other unit is shown as stored.
  const double k = UnitScale(as.Unit);
  auto shown = [&](double v) { return FormNumber(v * k); };
  const std::string unit = as.Unit.empty() ? "" : " " + as.Unit;
  o << "<fieldset class=\"assumption\"><legend>";
  o.t(as.Title.empty() ? as.Key : as.Title) << " ";
  label(o, as.Label);
  o << "</legend>";
  // The ids are "e-" + name + "-v" and "-h", and the field names are name + ".value" and ".half".
  // Scenario names carry the scenario ID, so each scenario's inputs stay distinct.
  const std::string id = "e-" + name;
  o << "<div class=\"inputs\"><label for=\"";
  o.t(id) << "-v\">Väärtus";
  if (!as.Unit.empty()) o << " (", o.t(as.Unit), o << ")";
  o << "</label><input type=\"number\" step=\"any\" id=\"";
  o.t(id) << "-v\" name=\"";
  // min and max come from the assumption's Min and Max. The browser enforces them, but this page
  // does not.
  o.t(name) << ".value\" value=\"" << shown(as.Value) << "\" min=\"" << shown(as.Min) << "\" max=\"" << shown(as.Max)
            << "\"/><label for=\"";
  o.t(id) << "-h\">± poollaius</label><input type=\"number\" step=\"any\" min=\"0\" id=\"";
  o.t(id) << "-h\" name=\"";
  o.t(name) << ".half\" value=\"" << shown(as.Half) << "\"/></div>";
  o << "<p class=\"range\">Vahemik " << shown(as.Low()) << " … " << shown(as.High());
  o.t(unit) << " (lubatud " << shown(as.Min) << " … " << shown(as.Max);
  o.t(unit) << ")</p>";
  if (!as.Basis.empty()) {
    o << "<p class=\"basis\">Alus: ";
    o.t(as.Basis) << "</p>";
  }
  o << "</fieldset>\n";
}

}  // namespace

// A tab with no entry in kTabs gets the bare analysis address.
std::string PageAddress(std::string_view id, Tab tab) {
  for (const TabInfo& t : kTabs)
    if (t.tab == tab) return base(id) + "/" + std::string(t.slug);
  return base(id);
}

std::string StyleAddress() {
  // When the file is not found, the address still ends in "?v=" with an empty tag.
  const StaticFile* f = FindStatic("kaalukoda.css");
  return "/static/kaalukoda.css?v=" + std::string(f ? f->Tag : "");
}

std::string IconAddress() {
  const StaticFile* f = FindStatic("ikoon.svg");
  return "/static/ikoon.svg?v=" + std::string(f ? f->Tag : "");
}

// Any unit that begins with "%", such as "% aastas", is scaled by 100; every other unit by 1.
double UnitScale(std::string_view unit) { return unit.starts_with("%") ? 100 : 1; }

// "%.10g" keeps ten significant digits, so a product like 30.000000000000004 prints as "30".
std::string FormNumber(double x) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.10g", x);
  // A negated zero would print "-0"; it is shown as "0" instead.
  if (std::string_view(buf) == "-0") return "0";
  return buf;
}

bool TitleMatches(std::string_view title, std::string_view query) {
  // The query is trimmed and both sides are lowered, so an empty or blank query matches every
  // title.
  query = text::TrimSpace(query);
  if (query.empty()) return true;
  return text::ToLower(title).find(text::ToLower(query)) != std::string::npos;
}

std::string HomePage(const Home& h) {
  Out o{open("", h.User, h.Csrf)};
  o << "<h1>Kaalukoda</h1>\n";
  // Where the figures of new analyses come from, first when they are sample data.
  const std::string source = "Uute analüüside sihtrühma suurus: " + core::source::Provenance(h.Population) + ".";
  if (core::source::IsSample(h.Population)) {
    o << "<p class=\"notice\">" << report::kNoticeMark;
    o.t(source) << "</p>\n";
  }
  o << "<section class=\"idea\" aria-labelledby=\"uus\"><h2 id=\"uus\">Uus analüüs</h2>\n"
       "<form method=\"post\" action=\"/analuus\">";
  hidden(o, "csrf", h.Csrf);
  o << "<label for=\"idee\">Idee</label><textarea id=\"idee\" name=\"idee\" rows=\"6\" "
       "placeholder=\"Kirjelda ideed, probleemi või kavandatavat muudatust (1–5 lauset). Ära sisesta isikuandmeid.\"";
  // With an error, the textarea is marked invalid and pointed at the error paragraph below, whose
  // id is "idee-viga".
  if (!h.Error.empty()) o << " aria-invalid=\"true\" aria-describedby=\"idee-viga\"";
  o << ">";
  // The idea typed earlier is refilled escaped, so a rejected idea is not lost.
  o.t(h.Idea) << "</textarea>";
  if (!h.Error.empty()) {
    o << "<p class=\"error\" id=\"idee-viga\" role=\"alert\">";
    o.t(h.Error) << "</p>";
  }
  o << "<p class=\"hint\">15 kuni 2 000 tähemärki. Analüüsi koostavad läbipaistvad reeglid.";
  if (!core::source::IsSample(h.Population)) {
    o << " ";
    o.t(source);
  }
  o << "</p>"
       "<button type=\"submit\" class=\"primary\">Analüüsi ideed</button></form>\n</section>\n"
       "<section class=\"list\" aria-labelledby=\"analuusid\"><h2 id=\"analuusid\">Analüüsid</h2>\n"
       "<form method=\"get\" action=\"/\" class=\"search\" role=\"search\"><label for=\"otsi\">Otsi pealkirjast</label>"
       "<input type=\"search\" id=\"otsi\" name=\"q\" value=\"";
  o.t(h.Query) << "\"/><button type=\"submit\">Otsi</button></form>\n";
  size_t shown = 0;
  // Items are collected before anything is written because the count of matches decides between
  // the list and the no-match message.
  std::string items;
  for (const auto& s : h.List) {
    if (!TitleMatches(s.Title, h.Query)) continue;
    ++shown;
    Out li;
    li << "<li><a href=\"" << PageAddress(s.ID, Tab::kHypothesis) << "\">";
    if (s.Seeded) li << "<span class=\"sample\">Näidis · </span>";
    li.t(s.Title.empty() ? std::string("(pealkirjata)") : s.Title) << "</a>";
    if (std::string d = date(s.UpdatedAt); !d.empty()) li << " <span class=\"date\">" << d << "</span>";
    li << "</li>\n";
    items += li.s;
  }
  // An empty list takes precedence, so with no analyses at all the search message never appears.
  if (h.List.empty()) {
    o << "<p class=\"muted\">Analüüse veel pole.</p>\n";
  } else if (shown == 0) {
    o << "<p class=\"muted\">Otsingule „";
    o.t(text::TrimSpace(h.Query)) << "“ ei vasta ükski analüüs.</p>\n";
  } else {
    o << "<ul class=\"analyses\">\n" << items << "</ul>\n";
  }
  o << "</section>\n";
  close(o);
  return std::move(o.s);
}

namespace {

// The input guard's findings, when there are any.
void guardSection(Out& o, const Analysis& a) {
  // Without findings the whole section is left out.
  if (!a.Injection.empty()) {
    o << "<section class=\"guard\" aria-labelledby=\"kontroll\"><h2 id=\"kontroll\">Sisendi kontroll</h2>"
         "<p>Idees leiti tekst, mis võib püüda analüüsi juhtida. Kontrolli neid kohti:</p><ul>";
    for (const auto& f : a.Injection) {
      o << "<li><strong>";
      o.t(f.Kind) << "</strong>: <q>";
      o.t(f.Excerpt) << "</q></li>";
    }
    o << "</ul></section>\n";
  }
}

// The statement and the hypothesis's fields in their order.
void hypothesisSection(Out& o, const Analysis& a) {
  o << "<section aria-labelledby=\"hupotees\"><h2 id=\"hupotees\">Hüpotees</h2>\n";
  if (!a.Hypothesis.Statement.empty()) {
    o << "<p class=\"statement\">";
    o.t(a.Hypothesis.Statement) << "</p>\n";
  }
  o << "<dl class=\"fields\">\n";
  for (const auto& key : core::hypothesis::FieldOrder()) {
    auto it = a.Hypothesis.Fields.find(key);
    // A field counts as the user's own only when its label is exactly "KASUTAJA"; a field with no
    // entry never does.
    const bool user = it != a.Hypothesis.Fields.end() && it->second.Label == "KASUTAJA";
    o << "<div class=\"field" << (user ? " user" : "") << "\"><dt>";
    o.t(fieldTitle(key)) << " ";
    if (it != a.Hypothesis.Fields.end()) label(o, it->second.Label);
    o << "</dt><dd>";
    // Every field in FieldOrder gets a row; an empty value shows as a muted dash.
    std::string t = core::hypothesis::Get(a.Hypothesis, key);
    if (t.empty()) {
      o << "<span class=\"muted\">—</span>";
    } else {
      o.t(t);
    }
    o << "</dd></div>\n";
  }
  o << "</dl>\n</section>\n";
}

// The flaws the rules found.
void flawsSection(Out& o, const Analysis& a) {
  o << "<section aria-labelledby=\"puudused\"><h2 id=\"puudused\">Puudused</h2>\n";
  if (a.Flaws.empty()) {
    o << "<p class=\"muted\">Reeglid ei leidnud hüpoteesis puudusi.</p>\n";
  } else {
    o << "<ul class=\"flaws\">\n";
    for (const auto& f : a.Flaws) {
      // The class comes from the severity text, and the text itself is shown as well.
      o << "<li class=\"" << severityClass(f.Severity.str()) << "\"><span class=\"severity\">";
      o.t(f.Severity.str()) << "</span> <strong>";
      o.t(f.Title) << "</strong><p>";
      o.t(f.Detail) << "</p><p class=\"meta\">Väli: ";
      o.t(fieldTitle(f.Field)) << "</p></li>\n";
    }
    o << "</ul>\n";
  }
  o << "</section>\n";
}

// The clarifying questions, each with its answer form (and an offered value's form).
void questionsSection(Out& o, const Analysis& a, const Context& c) {
  if (!a.Questions.empty()) {
    o << "<section aria-labelledby=\"kusimused\"><h2 id=\"kusimused\">Täpsustavad küsimused</h2>\n<ol class=\"questions\">\n";
    for (const auto& q : a.Questions) {
      // This id ties the label to this question's textarea, so each question gets its own.
      const std::string id = "vastus-" + q.ID;
      o << "<li><p class=\"question\">";
      o.t(q.Text) << "</p>";
      if (!q.Why.empty()) o << "<p class=\"why\">", o.t(q.Why), o << "</p>";
      o << "<p class=\"meta\">Täiendab välja: ";
      o.t(fieldTitle(q.Field)) << "</p>";
      if (!q.Answer.empty()) {
        o << "<p class=\"answer\"><span class=\"label label-user\">Vastus</span> ";
        o.t(q.Answer) << "</p>";
      }
      // The offer form sends only the question ID, not the proposed value.
      if (auto offer = OfferFor(a, q)) {
        formHead(o, base(a.ID) + "/eeldus", c);
        hidden(o, "kusimus", q.ID);
        o << "<p class=\"offer\">";
        o.t(offer->Sentence) << "</p><button type=\"submit\">Kasuta seda väärtust</button></form>";
      }
      // Errors from the offer form are keyed "eeldus-" + ID, apart from the answer form's own key,
      // which is the bare ID.
      errorLine(o, c, "eeldus-" + q.ID);
      formHead(o, base(a.ID) + "/vastus", c);
      hidden(o, "kusimus", q.ID);
      o << "<label for=\"";
      o.t(id) << "\">" << (q.Answer.empty() ? "Sinu vastus" : "Täienda vastust") << "</label><textarea id=\"";
      o.t(id) << "\" name=\"vastus\" rows=\"2\">";
      // The textarea is refilled only after an error on this question's form. Otherwise it starts
      // empty even when an answer exists, because the answer is shown above it.
      if (c.ErrorFor == q.ID) o.t(c.Typed);
      o << "</textarea>";
      errorLine(o, c, q.ID);
      o << "<button type=\"submit\">Salvesta vastus</button></form></li>\n";
    }
    o << "</ol>\n</section>\n";
  }
}

}  // namespace

std::string HypothesisPage(const Analysis& a, const Context& c) {
  Out o = analysisHead(a, c, Tab::kHypothesis);
  guardSection(o, a);
  hypothesisSection(o, a);
  flawsSection(o, a);
  questionsSection(o, a, c);
  o << "<section aria-labelledby=\"prognoos\"><h2 id=\"prognoos\">Prognoos</h2>\n";
  figuresTable(o, a);
  o << "<p><a href=\"" << PageAddress(a.ID, Tab::kScenarios) << "\">Stsenaariumid ja eeldused →</a></p>\n</section>\n";
  close(o);
  return std::move(o.s);
}

std::string ScenariosPage(const Analysis& a, const Context& c) {
  Out o = analysisHead(a, c, Tab::kScenarios);
  o << "<section aria-labelledby=\"prognoos\"><h2 id=\"prognoos\">Prognoos</h2>\n";
  // A chart that cannot be built is left out without any message; the table below still explains a
  // missing projection.
  if (auto p = report::chart::Projection(a); p.ok()) {
    o << "<figure class=\"chart\">" << inlineSVG(report::chart::ToSVG(*p)) << "</figure>\n";
  }
  figuresTable(o, a);
  o << "</section>\n";
  // The per-year table appears only under the same condition on which figuresTable shows figures.
  if (a.Result && !a.Result->Scenarios.empty()) {
    o << "<section aria-labelledby=\"aastad\"><h2 id=\"aastad\">Aastate kaupa</h2>\n<div class=\"table-wrap\">"
      << report::document::html::YearTable(a) << "</div>\n</section>\n";
  }
  if (auto sens = report::chart::Sensitivity(a); sens.ok()) {
    o << "<section aria-labelledby=\"tundlikkus\"><h2 id=\"tundlikkus\">Tundlikkus</h2>\n<figure class=\"chart\">"
      << inlineSVG(report::chart::ToSVG(*sens)) << "</figure>\n<div class=\"table-wrap\">"
      << report::document::html::SensitivityTable(a) << "</div>\n</section>\n";
  }

  o << "<section aria-labelledby=\"eeldused\"><h2 id=\"eeldused\">Eeldused</h2>\n"
       "<p>Muuda eeldusi ja arvuta uuesti. Muudetud eeldused märgitakse kasutaja sisestuseks; iga salvestus jääb "
       "ajalukku.</p>\n";
  // One form covers both analysis assumptions, the horizon and each scenario's two assumptions,
  // and a single submit sends all of them.
  formHead(o, base(a.ID) + "/eeldused", c);
  errorLine(o, c, "eeldused");
  assumptionInputs(o, a.Prevalence, "prevalence");
  assumptionInputs(o, a.Trend, "trend");
  // The limits of 1 to 15 years are attributes that only the browser enforces.
  o << "<fieldset class=\"assumption\"><legend>Ajahorisont</legend><div class=\"inputs\"><label for=\"e-horizon\">"
       "Aastaid</label><input type=\"number\" min=\"1\" max=\"15\" step=\"1\" id=\"e-horizon\" name=\"horizon\" value=\""
    << std::to_string(a.Horizon) << "\"/></div></fieldset>\n";
  for (const auto& s : a.Scenarios) {
    o << "<fieldset class=\"scenario\"><legend>";
    o.t(s.Name.empty() ? s.ID : s.Name) << " <span class=\"kind\">";
    o.t(core::scenario::Title(s.Kind)) << "</span></legend>";
    if (!s.Description.empty()) o << "<p>", o.t(s.Description), o << "</p>";
    assumptionInputs(o, s.Effect, "scenario." + s.ID + ".effect");
    assumptionInputs(o, s.Compliance, "scenario." + s.ID + ".compliance");
    o << "</fieldset>\n";
  }
  o << "<button type=\"submit\" class=\"primary\">Arvuta uuesti</button></form>\n</section>\n";

  o << report::document::html::HowComputed(a) << "\n";
  o << "<section aria-labelledby=\"allikad\"><h2 id=\"allikad\">Allikad</h2>\n";
  if (a.Sources.empty()) o << "<p class=\"muted\">Allikaid pole nimetatud.</p>\n";
  if (!a.Sources.empty()) {
    o << "<ul class=\"sources\">";
    for (const auto& s : a.Sources) {
      o << "<li>";
      o.t(s.Name) << (s.Owner.empty() ? "" : " — ");
      o.t(s.Owner);
      if (!s.Quality.empty()) o << "<br/><span class=\"muted\">", o.t(s.Quality), o << "</span>";
      if (!s.URL.empty()) {
        o << "<br/>";
        // Only an http or https address becomes a link. Any other address is shown as escaped
        // text, and both forms escape it.
        if (LinkAllowed(s.URL)) {
          o << "<a href=\"";
          o.t(s.URL) << "\" rel=\"noreferrer noopener\">";
          o.t(s.URL) << "</a>";
        } else {
          o << "<span class=\"address\">";
          o.t(s.URL) << "</span>";
        }
      }
      o << "</li>";
    }
    o << "</ul>\n";
  }
  o << "</section>\n";
  close(o);
  return std::move(o.s);
}

std::string ImpactsPage(const Analysis& a, const Context& c) {
  Out o = analysisHead(a, c, Tab::kImpacts);
  o << "<section aria-labelledby=\"mojud\"><h2 id=\"mojud\">Mõjud</h2>\n";
  // Categories are listed in the order of Categories(), and any category found only in the impacts
  // is added in the order first seen.
  std::vector<core::impact::Category> cats = core::impact::Categories();
  for (const auto& i : a.Impacts)
    if (std::find(cats.begin(), cats.end(), i.Category) == cats.end()) cats.push_back(i.Category);
  if (a.Impacts.empty()) o << "<p class=\"muted\">Mõjusid pole nimetatud.</p>\n";
  for (const auto& cat : cats) {
    bool any = false;
    for (const auto& i : a.Impacts) any = any || i.Category == cat;
    // A category with no impacts gets no heading.
    if (!any) continue;
    o << "<h3>";
    o.t(core::impact::Title(cat)) << "</h3>\n<ul class=\"impacts\">\n";
    for (const auto& i : a.Impacts) {
      if (!(i.Category == cat)) continue;
      o << "<li><p><strong>";
      o.t(i.Title) << "</strong> ";
      label(o, i.Label);
      o << "</p><p class=\"meta\">" << (i.Direct ? "Otsene" : "Kaudne") << " · suund ";
      o.t(i.Direction) << " · ebakindlus ";
      o.t(i.Uncertainty) << "</p>";
      if (!i.Basis.empty()) o << "<p>Alus: ", o.t(i.Basis), o << "</p>";
      if (!i.DataNeeded.empty()) o << "<p>Vaja oleks: ", o.t(i.DataNeeded), o << "</p>";
      o << "</li>\n";
    }
    o << "</ul>\n";
  }
  o << "</section>\n<section aria-labelledby=\"osapooled\"><h2 id=\"osapooled\">Osapooled</h2>\n";
  bool anyParty = false;
  // Removed parties do not count, so a list made only of removed parties shows the empty message
  // and opens no list.
  for (const auto& p : a.Parties) anyParty = anyParty || !p.Removed;
  if (!anyParty) o << "<p class=\"muted\">Osapooli pole nimetatud.</p>\n";
  else o << "<ul class=\"parties\">\n";
  for (const auto& p : a.Parties) {
    if (p.Removed) continue;
    o << "<li><p><strong>";
    o.t(p.Name) << "</strong> <span class=\"kind\">";
    o.t(core::stakeholder::Title(p.Kind)) << "</span> ";
    label(o, p.Label);
    o << "</p><dl>";
    // Rows with an empty value are left out, so the dl holds only the facts that are present.
    auto row = [&](std::string_view title, const std::string& v) {
      if (v.empty()) return;
      o << "<dt>" << title << "</dt><dd>";
      o.t(v) << "</dd>";
    };
    row("Mis puudutab", p.Change);
    row("Mõju", p.Impact);
    row("Seos", p.Why);
    row("Mida küsida", p.Ask);
    row("Tugevus", p.Strength.str());
    o << "</dl></li>\n";
  }
  // Closes the list under the same condition that opened it.
  if (anyParty) o << "</ul>\n";
  o << "</section>\n<section aria-labelledby=\"riskid\"><h2 id=\"riskid\">Riskid</h2>\n";
  if (a.Risks.empty()) {
    o << "<p class=\"muted\">Riske pole nimetatud.</p>\n";
  } else {
    o << "<ul class=\"risks\">\n";
    for (const auto& r : a.Risks) {
      o << "<li class=\"" << severityClass(r.Severity) << "\"><span class=\"severity\">";
      o.t(r.Severity) << "</span> <strong>";
      o.t(core::risk::Title(r.Type)) << "</strong> ";
      label(o, r.Label);
      o << "<p>";
      o.t(r.Text) << "</p></li>\n";
    }
    o << "</ul>\n";
  }
  o << "</section>\n";
  close(o);
  return std::move(o.s);
}

// Who may change the analysis, and for its owner and the administrators the
// form that names the editors (names separated by spaces, commas or lines).
void sharingSection(Out& o, const Analysis& a, const Context& c) {
  // The section appears only when the caller supplies Sharing.
  if (!c.Sharing) return;
  const Sharing& sh = *c.Sharing;
  o << "<section aria-labelledby=\"toimetajad\"><h2 id=\"toimetajad\">Muutmisõigus</h2>\n<p>Omanik: ";
  if (sh.Owner.empty()) o << "puudub (muudavad haldurid)";
  else o.t(sh.Owner);
  o << "</p>\n<p>Toimetajad: ";
  std::string names;
  // The editors are joined with ", ". This is what the page shows, and also the input's default,
  // which the label says accepts commas.
  for (const auto& e : sh.Editors) names += (names.empty() ? "" : ", ") + e;
  if (names.empty()) o << "puuduvad";
  else o.t(names);
  o << "</p>\n";
  errorLine(o, c, "toimetajad");
  // Only those allowed to change the editors get the form; everyone else sees just the two lines
  // above.
  if (sh.CanChange) {
    formHead(o, base(a.ID) + "/toimetajad", c);
    o << "<label for=\"t-nimed\">Toimetajad (kasutajanimed tühiku või komaga eraldatult)</label>"
         "<input type=\"text\" id=\"t-nimed\" name=\"toimetajad\" value=\"";
    // After a failed save, the text that was sent is shown again instead of the stored names.
    o.t(c.ErrorFor == "toimetajad" ? c.Typed : names) << "\"/><button type=\"submit\">Salvesta toimetajad</button></form>\n";
  }
  o << "</section>\n";
}

std::string HistoryPage(const Analysis& a, const std::vector<Version>& versions, const Context& c,
                        const HistoryPages& pages) {
  Out o = analysisHead(a, c, Tab::kHistory);
  o << "<section aria-labelledby=\"versioonid\"><h2 id=\"versioonid\">Salvestatud versioonid</h2>\n";
  errorLine(o, c, "taasta");
  if (versions.empty()) {
    o << "<p class=\"muted\">Salvestatud versioone pole.</p>\n";
  } else {
    // "reversed" numbers the items downward, matching a list of versions that is expected newest
    // first.
    o << "<ol class=\"versions\" reversed=\"reversed\">\n";
    for (const Version& v : versions) {
      // A version is current when its number equals Context::Version. When the version is unknown
      // (0), the first version in the list is treated as current.
      const bool current = v.Number == c.Version || (c.Version == 0 && &v == &versions.front());
      o << "<li" << (current ? " class=\"current\"" : "") << "><p><strong>Versioon " << std::to_string(v.Number)
        << "</strong> · " << dateTime(v.At);
      if (!v.Actor.empty()) o << " · ", o.t(v.Actor);
      if (current) o << " <span class=\"label label-user\">praegune</span>";
      o << "</p><p>";
      o.t(v.Change.empty() ? std::string("Loodud") : v.Change) << "</p>";
      // Every version except the current one gets a restore form that posts its number as "n".
      if (!current) {
        formHead(o, base(a.ID) + "/taasta", c);
        hidden(o, "n", std::to_string(v.Number));
        o << "<button type=\"submit\">Taasta versioon " << std::to_string(v.Number) << "</button></form>";
      }
      o << "</li>\n";
    }
    o << "</ol>\n";
  }
  // The page links appear only when there is a newer or an older page.
  if (pages.HasNewer || pages.Older > 0) {
    const std::string here = base(a.ID) + "/ajalugu";
    o << "<nav class=\"pages\" aria-label=\"Versioonide lehed\"><p>";
    if (pages.HasNewer) {
      // A Newer of 0 links to the history without "enne", which is the newest page; otherwise
      // "enne" carries Newer.
      o << "<a rel=\"prev\" href=\"" << here << (pages.Newer > 0 ? "?enne=" + std::to_string(pages.Newer) : "")
        << "\">← Uuemad versioonid</a>";
    }
    if (pages.HasNewer && pages.Older > 0) o << " · ";
    if (pages.Older > 0) {
      o << "<a rel=\"next\" href=\"" << here << "?enne=" << std::to_string(pages.Older) << "\">Vanemad versioonid →</a>";
    }
    o << "</p></nav>\n";
  }
  o << "</section>\n";
  sharingSection(o, a, c);
  close(o);
  return std::move(o.s);
}

std::string ExportPage(const Analysis& a, const Context& c) {
  Out o = analysisHead(a, c, Tab::kExport);
  // Each download link adds only its extension to this prefix, for example
  // "/analuus/<id>/eksport/analuus.csv".
  const std::string b = base(a.ID) + "/eksport/analuus.";
  o << "<section aria-labelledby=\"eksport\"><h2 id=\"eksport\">Laadi alla</h2>\n<ul class=\"downloads\">\n"
    << "<li><a href=\"" << b << "html\" download=\"analuus.html\">HTML-dokument</a> — terviklik aruanne koos "
       "joonistega, prinditav</li>\n"
    << "<li><a href=\"" << b << "md\" download=\"analuus.md\">Markdown</a> — sama aruanne tekstina</li>\n"
    << "<li><a href=\"" << b << "csv\" download=\"analuus.csv\">CSV</a> — prognoos stsenaariumide ja aastate kaupa</li>\n"
    << "<li><a href=\"" << b << "xlsx\" download=\"analuus.xlsx\">XLSX</a> — tööraamat: prognoos, tundlikkus, "
       "eeldused</li>\n"
    << "<li><a href=\"" << b << "json\" download=\"analuus.json\">JSON</a> — analüüsi dokument masinloetaval "
       "kujul</li>\n</ul>\n</section>\n";
  close(o);
  return std::move(o.s);
}

std::string NotFoundPage() {
  // No user or csrf is passed, so this page has no sign-out form.
  Out o{open("Ei leitud")};
  o << "<h1>Ei leitud</h1>\n<p>Sellist analüüsi või lehte ei ole. Aadress võib olla vale või analüüs kustutatud.</p>\n"
       "<p><a href=\"/\">← Tagasi analüüside juurde</a></p>\n";
  close(o);
  return std::move(o.s);
}

std::string ProblemPage(std::string_view title, std::string_view detail) {
  Out o{open(title)};
  o << "<h1>";
  o.t(title) << "</h1>\n<p>";
  o.t(detail) << "</p>\n<p><a href=\"/\">← Tagasi analüüside juurde</a></p>\n";
  close(o);
  return std::move(o.s);
}

std::string SignInPage(std::string_view csrf, std::string_view error) {
  Out o{open("Sisene")};
  o << "<h1>Sisene</h1>\n<p>See teenus nõuab juurdepääsuvõtit. Küsi seda teenuse haldajalt.</p>\n"
       "<form method=\"post\" action=\"/sisene\" class=\"signin\">";
  hidden(o, "csrf", csrf);
  // The key is never written back into the field; after an error the user types it again.
  o << "<label for=\"votti\">Juurdepääsuvõti</label><input type=\"password\" id=\"votti\" name=\"votti\" "
       "autocomplete=\"current-password\"";
  if (!error.empty()) o << " aria-invalid=\"true\" aria-describedby=\"votti-viga\"";
  o << "/>";
  if (!error.empty()) {
    o << "<p class=\"error\" id=\"votti-viga\" role=\"alert\">";
    o.t(error) << "</p>";
  }
  o << "<button type=\"submit\" class=\"primary\">Sisene</button></form>\n";
  close(o);
  return std::move(o.s);
}

}  // namespace server::web
