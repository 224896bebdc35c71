/*
 * Builds the home screen's rows and the decisions behind them: the idea entry's check on submit,
 * its character counter, the list box's rows after a load, and the date and title-search helpers.
 * Submit and IdeaCounter both count code points of the trimmed text against kMaxIdeaChars, so they
 * agree on the limit.
 */
#include <cstdio>

#include "app/present/internal.h"
#include "app/present/present.h"
#include "core/base/text.h"
#include "core/base/time.h"
#include "report/sections/sections.h"

namespace app::present {

using core::analysis::kMaxIdeaChars;

namespace {

Row label(std::string text, bool wrap) { return labelRow(std::move(text), false, wrap); }
Row bold(std::string text) { return labelRow(std::move(text), true, false); }

// "1 tähemärk" or "1 985 tähemärki".
std::string characters(size_t n) {
  // report::Num groups the digits, so 1985 gives "1 985 tähemärki"; only exactly one takes the
  // singular form.
  return report::Num(static_cast<double>(n)) + (n == 1 ? " tähemärk" : " tähemärki");
}

}  // namespace

std::vector<Row> HomeRows(std::string_view web) {
  std::vector<Row> rows;
  rows.push_back(bold("Kaalukoda"));
  rows.push_back(label("Testi poliitikaideed enne eelnõu kirjutamist.", false));
  Row entry;
  entry.Kind = Kind::kEntry;
  entry.Text = "Kirjelda ideed, probleemi või kavandatavat muudatust (1–5 lauset). Ära sisesta isikuandmeid.";
  entry.Wrap = true;
  entry.MinRows = 5;
  entry.Name = "entry";
  rows.push_back(entry);
  // The counter's first text is the one for an empty entry, with the whole limit left.
  rows.push_back(label(IdeaCounter("").Text, false));
  rows.back().Name = "counter";
  Row submit = buttonRow("Analüüsi ideed", Action::kSubmit, "");
  submit.High = true;
  submit.Name = "submit";
  rows.push_back(submit);
  // The status row starts empty and wraps, so that a long message from Submit fits.
  rows.push_back(label("", true));
  rows.back().Name = "status";
  rows.push_back(separatorRow());
  rows.push_back(bold("Analüüsid"));
  Row search;
  search.Kind = Kind::kSearch;
  search.Text = std::string(kSearchPlaceholder);
  search.Name = "search";
  rows.push_back(search);
  Row box;
  box.Kind = Kind::kListBox;
  box.Text = std::string(kLoading);
  box.Name = "list";
  rows.push_back(box);
  rows.push_back(separatorRow());
  rows.push_back(buttonRow("Ava veebirakendus", Action::kOpenURL, std::string(web)));
  rows.push_back(label("Inimene otsustab. Kaalukoda on otsustamist toetav töövahend.", false));
  return rows;
}

Submission Submit(std::string_view entry) {
  auto idea = core::analysis::TrimIdea(entry);
  // A too-short idea (fewer than 15 code points after trimming) fails in TrimIdea, and its message
  // becomes the status line.
  if (!idea.ok()) return {false, "", idea.error().message};
  // The upper limit is checked on the trimmed text's code points; e.g. 2001 copies of "a" end the
  // message with ", praegu 2 001.".
  if (size_t n = core::base::text::CountChars(*idea); n > kMaxIdeaChars) {
    return {false, "", std::string(core::analysis::kIdeaTooLong) + ", praegu " +
                           report::Num(static_cast<double>(n)) + "."};
  }
  return {true, std::move(*idea), std::string(kWorking)};
}

Counter IdeaCounter(std::string_view entry) {
  size_t n = core::base::text::CountChars(core::base::text::TrimSpace(entry));
  // Past the limit the counter shows the excess, e.g. 2001 characters give "1 tähemärk üle piiri".
  // At exactly the limit it shows "0 tähemärki jäänud" with Over false, and the subtraction never
  // wraps.
  if (n > kMaxIdeaChars) return {characters(n - kMaxIdeaChars) + " üle piiri", true};
  return {characters(kMaxIdeaChars - n) + " jäänud", false};
}

std::string EntryDate(const core::base::Time& t, int offset_seconds) {
  if (t.IsZero()) return "";
  char buf[core::base::kMaxTimeText];
  // The instant is kept but its offset is replaced by the caller's, so the offset stored with the
  // record has no effect on the date.
  core::base::Time shifted{t.unix_seconds, t.nanos, offset_seconds};
  // The slicing below needs the full "YYYY-MM-DD" prefix; a shorter text gives no date.
  if (core::base::FormatTimeTo(buf, shifted) < 10) return "";
  // "YYYY-MM-DD…" → "DD.MM.YYYY"
  return std::string(buf + 8, 2) + "." + std::string(buf + 5, 2) + "." + std::string(buf, 4);
}

bool TitleMatches(std::string_view title, std::string_view query) {
  query = core::base::text::TrimSpace(query);
  if (query.empty()) return true;
  // Both sides are lower-cased and searched as a substring, with no folding of diacritics, so
  // "muugi" does not find "müügi".
  return core::base::text::ToLower(title).find(core::base::text::ToLower(query)) != std::string::npos;
}

std::string EntryText(const core::store::Summary& s) {
  return s.Seeded ? std::string(kSeededPrefix) + s.Title : s.Title;
}

std::vector<Row> ListRows(const ListLoad& loaded, int (*offset_seconds)(const core::base::Time&)) {
  // A failure wins even when entries came with it; those entries are not listed.
  if (loaded.Error) {
    Row retry = buttonRow(kRetry, Action::kRetry, "");
    retry.Name = "retry";
    return {label(*loaded.Error, true), retry};
  }
  if (loaded.Entries.empty()) return {label(std::string(kNoAnalyses), false)};
  std::vector<Row> rows;
  rows.reserve(loaded.Entries.size());
  for (const auto& s : loaded.Entries) {
    Row r = buttonRow(EntryText(s), Action::kOpen, s.ID);
    r.Align = Align::kLeading;
    // Without an offset callback every date is in UTC.
    r.Detail = EntryDate(s.UpdatedAt, offset_seconds ? offset_seconds(s.UpdatedAt) : 0);
    rows.push_back(std::move(r));
  }
  return rows;
}

}  // namespace app::present
