/*
 * Writes the projection as CSV, one line per scenario per year of its series. It borrows the JSON
 * writer for number digits and for its failure flag. Each text field goes through CleanText, gets
 * an apostrophe in front when it starts with a formula-like character, and is quoted, with inner
 * quotes doubled, only when it holds a quote, comma, CR or LF.
 */
#include <string>
#include <string_view>

#include "core/base/json.h"
#include "report/table/internal.h"
#include "report/table/table.h"

namespace report::table {

namespace {

namespace json = core::base::json;

// One text field: cleaned, guarded against formulas, quoted when it must be.
void TextField(json::Writer& w, std::string_view raw) {
  std::string s = detail::CleanText(raw);
  // For example, "-5" becomes "'-5", which needs no quotes and is written raw.
  if (!s.empty() && (s[0] == '=' || s[0] == '+' || s[0] == '-' || s[0] == '@' || s[0] == '\t' || s[0] == '\r')) {
    s.insert(s.begin(), '\'');
  }
  if (s.find_first_of("\",\r\n") == std::string::npos) return w.Raw(s);
  w.Char('"');
  for (char c : s) {
    // Inner quotes are doubled: a"b is written as "a""b".
    if (c == '"') w.Char('"');
    w.Char(c);
  }
  w.Char('"');
}

}  // namespace

core::base::Result<std::string> Csv(const core::analysis::Analysis& a) {
  std::string out;
  {
    // The wire form's writer gives the numbers their digits; the rest is written raw.
    json::Writer w(out);
    w.Raw("scenario_id,scenario_name,kind,year,low,central,high\r\n");
    if (a.Result) {
      for (const auto& s : a.Result->Scenarios) {
        for (const auto& p : s.Series) {
          TextField(w, s.ID);
          w.Char(',');
          TextField(w, s.Name);
          w.Char(',');
          TextField(w, s.Kind.value);
          w.Char(',');
          w.Int(p.Year);
          w.Char(',');
          w.Double(p.Low);
          w.Char(',');
          w.Double(p.Central);
          w.Char(',');
          w.Double(p.High);
          w.Raw("\r\n");
        }
      }
    }
    w.Finish();
    // The flag is checked only after Finish, so any failure in the rows above is caught here and
    // the partial out is discarded.
    if (w.failed()) return core::base::Error{"prognoosi CSV-i ei saa kirjutada: selles on arv, mis pole lõplik (NaN või lõpmatus)"};
  }
  return out;
}

}  // namespace report::table
