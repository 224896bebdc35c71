/*
 * Turns a question's free-text answer into a proposed assumption value. firstShare scans the
 * answer with NumberWithUnitPattern for the first number marked as a percent, and notes whether a
 * per-year phrase follows it. OfferFor maps the question's field and that per-year flag to one
 * assumption of the analysis, flips the sign for a falling trend, enforces the assumption's
 * bounds, skips a proposal that would change nothing, and writes the sentence through shown.
 * Values travel as fractions and are shown as percents.
 */
#include "server/web/offer.h"

#include <charconv>

#include <re2/re2.h>

#include "core/analysis/prompts.h"
#include "core/base/text.h"
#include "server/web/pages.h"

namespace server::web {
namespace {

namespace text = core::base::text;

struct Share {
  double percent = 0;
  bool perYear = false;
};

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// The first share in s: its number in percent and whether "aastas" follows it.
std::optional<Share> firstShare(std::string_view s) {
  re2::StringPiece rest(s.data(), s.size());
  re2::StringPiece m;
  while (!rest.empty() &&
         core::analysis::NumberWithUnitPattern().Match(rest, 0, rest.size(), re2::RE2::UNANCHORED, &m, 1)) {
    // An empty match would leave rest where it is, or move it only to the match start, so the same
    // empty match would repeat forever.
    if (m.empty()) break;
    const std::string_view f(m.data(), m.size());
    // This drops everything up to the end of the match, so the next search starts after it.
    rest.remove_prefix(static_cast<size_t>(m.data() + m.size() - rest.data()));
    // Numbers with other units, such as a count of years, are passed over in favour of a later
    // percent.
    if (f.find('%') == std::string_view::npos && f.find("protsenti") == std::string_view::npos) continue;
    std::string digits;
    for (char c : f) {
      // Leading digits are collected with a comma turned into a point, so "12,5 %" yields "12.5".
      // A match that starts with any other character gives an empty string, from_chars then fails,
      // and the scan moves on.
      if ((c >= '0' && c <= '9') || c == '.' || c == ',') digits += c == ',' ? '.' : c;
      else break;
    }
    Share out;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out.percent);
    if (ec != std::errc()) continue;
    // The per-year check looks at the text after the match with the leading space trimmed, so "30
    // % aastas" counts as per year.
    const std::string_view after = text::TrimSpace(std::string_view(rest.data(), rest.size()));
    out.perYear = startsWith(after, "aastas") || startsWith(after, "aasta kohta");
    return out;
  }
  return std::nullopt;
}

bool speaksOfFall(std::string_view answer) {
  // The stems are matched anywhere in the lowered answer, so any word that contains one of them,
  // even far from the number, makes the trend negative.
  const std::string lower = text::ToLower(answer);
  for (std::string_view stem : {"lang", "vähene", "kahane"})
    if (lower.find(stem) != std::string::npos) return true;
  return false;
}

// A share as the page proposes it, in percent whatever the assumption's unit:
// "30 %", "12,5 %", "-5 % aastas".
std::string shown(double fraction, bool perYear) {
  // A fraction of 0.125 becomes FormNumber(12.5) = "12.5" and then "12,5 %".
  std::string n = FormNumber(fraction * 100);
  for (char& c : n)
    if (c == '.') c = ',';
  return n + (perYear ? " % aastas" : " %");
}

}  // namespace

std::optional<Offer> OfferFor(const core::analysis::Analysis& a, const core::hypothesis::Question& q) {
  // The trimmed answer is used both to find the share and to build Basis, so the equality check
  // further down compares like with like.
  const std::string answer(text::TrimSpace(q.Answer));
  if (answer.empty()) return std::nullopt;
  auto share = firstShare(answer);
  if (!share) return std::nullopt;
  const std::string field = q.Field.str();
  Offer o;
  const core::scenario::Assumption* x = nullptr;
  const core::scenario::Scenario* sc = nullptr;
  // A per-year share on any other field falls through every branch, leaves x null and gets no
  // offer.
  if (share->perYear) {
    if (field == "probleem" || field == "sihtruhm" || field == "ajaperiood") x = &a.Trend, o.Key = "trend";
  } else if (field == "probleem" || field == "sihtruhm") {
    x = &a.Prevalence, o.Key = "prevalence";
  } else if (field == "tulemus" || field == "sekkumine" || field == "eeldused") {
    // Only the first scenario of kind "sekkumine" is considered; without one, "tulemus",
    // "sekkumine" and "eeldused" get no offer.
    for (const auto& s : a.Scenarios) {
      if (s.Kind == core::scenario::Kind("sekkumine")) {
        sc = &s;
        break;
      }
    }
    if (sc == nullptr) return std::nullopt;
    o.Scenario = sc->ID;
    if (field == "tulemus") x = &sc->Effect, o.Key = "effect";
    else x = &sc->Compliance, o.Key = "compliance";
  }
  if (x == nullptr) return std::nullopt;
  // Percent becomes a stored fraction: 30 becomes 0.3.
  o.Value = share->percent / 100;
  // The sign is flipped before the bounds check, so a falling trend is offered only when its
  // negative value is at least Min.
  if (o.Key == "trend" && speaksOfFall(answer)) o.Value = -o.Value;
  // With Max at 1, an answer of "150 %" gives 1.5 and no offer.
  if (o.Value < x->Min || o.Value > x->Max) return std::nullopt;
  o.Basis = "Vastus küsimusele " + q.ID + ": „" + answer + "“";
  // Basis includes the question ID and the answer, so an answer that has already been applied
  // stops being offered. Once the answer is edited, the offer returns.
  if (x->Value == o.Value && x->Basis == o.Basis) return std::nullopt;
  // An assumption without a Title is named by its Key.
  const std::string title = x->Title.empty() ? x->Key : x->Title;
  o.Sentence = sc ? "Sea stsenaariumi „" + sc->Name + "“ eeldus „" + title + "“ väärtusele " + shown(o.Value, o.Key == "trend") + "?"
                  : "Sea eeldus „" + title + "“ väärtusele " + shown(o.Value, o.Key == "trend") + "?";
  return o;
}

}  // namespace server::web
