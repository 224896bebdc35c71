#include "app/present/internal.h"
#include "app/present/present.h"
#include "core/base/text.h"

namespace app::present {

namespace {

Row label(std::string text, bool wrap) { return labelRow(std::move(text), false, wrap); }
Row bold(std::string text) { return labelRow(std::move(text), true, false); }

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
  Row submit = buttonRow("Analüüsi ideed", Action::kSubmit, "");
  submit.High = true;
  submit.Name = "submit";
  rows.push_back(submit);
  rows.push_back(label("", true));
  rows.back().Name = "status";
  rows.push_back(separatorRow());
  rows.push_back(bold("Analüüsid"));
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
  if (!idea.ok()) return {false, "", idea.error().message};
  return {true, std::move(*idea), std::string(kWorking)};
}

std::string EntryText(const core::store::Summary& s) {
  return s.Seeded ? std::string(kSeededPrefix) + s.Title : s.Title;
}

std::vector<Row> ListRows(const client::Fetched<std::vector<core::store::Summary>>& loaded) {
  if (loaded.error) return {label(client::ErrorText(loaded.error), false)};
  if (loaded.value.empty()) return {label(std::string(kNoAnalyses), false)};
  std::vector<Row> rows;
  rows.reserve(loaded.value.size());
  for (const auto& s : loaded.value) {
    Row r = buttonRow(EntryText(s), Action::kOpen, s.ID);
    r.Align = Align::kLeading;
    rows.push_back(std::move(r));
  }
  return rows;
}

}  // namespace app::present
