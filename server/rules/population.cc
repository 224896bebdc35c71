/*
 * Turns population CSV text into a PopulationTable and supplies the built-in sample table. Parsing
 * makes several passes over the same text, each with a fresh Records reader: findHeader picks the
 * separator and header row, columnsOf maps header names to age, year, sex and value columns, an
 * optional pass notes whether any row holds a sex total, and readFigures adds the figures into the
 * table. Only the text and one record are held at a time, so every pass restarts at the first
 * record and skips up to the header's index. Errors are Estonian messages naming the CSV line.
 */
#include "server/rules/population.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>

#include "core/base/text.h"

namespace server {
namespace {

using core::base::Error;
using core::base::Result;
namespace text = core::base::text;

// One CSV record: its fields (quotes removed) and the line it starts on.
struct Record {
  // In order; two adjacent separators keep an empty string between them.
  std::vector<std::string> fields;
  // Counted from 1, with any blank lines before the record already passed over.
  size_t line = 0;
};

// Reads the records of CSV text one at a time, with sep as the field
// separator; a quoted field may hold separators, doubled quotes and line
// breaks. Blank lines are no records.
struct Records {
  std::string_view s;
  char sep = ',';
  // Byte offset of the next character to read.
  size_t i = 0;
  // Line number at offset i, advanced on every line break, including those inside quotes.
  size_t line = 1;
};

// The next record into out: true when there was one, false at the end, an
// Estonian error when the record has more than kMaxPopulationColumns fields.
Result<bool> next(Records& r, Record& out) {
  // The record's line is taken before reading and moved forward below past any blank lines
  // skipped.
  out.fields.clear();
  out.line = r.line;
  std::string field;
  bool quoted = false, any = false;
  // push refuses the field once the record already holds kMaxPopulationColumns fields, so a row
  // never grows past that limit.
  auto push = [&]() -> std::optional<Error> {
    if (out.fields.size() >= kMaxPopulationColumns) {
      return Error{"rahvastikutabel (rida " + std::to_string(out.line) + "): reas on üle " +
                   std::to_string(kMaxPopulationColumns) + " veeru; lubatud on kuni " +
                   std::to_string(kMaxPopulationColumns) + " veergu"};
    }
    out.fields.push_back(std::move(field));
    field.clear();
    return std::nullopt;
  };
  while (r.i < r.s.size()) {
    char c = r.s[r.i++];
    if (quoted) {
      // Inside quotes a doubled quote is one literal quote and a single quote closes the quoted
      // part; e.g. "x ""y""";2 gives the fields x "y" and 2.
      if (c == '"') {
        if (r.i < r.s.size() && r.s[r.i] == '"') {
          field.push_back('"');
          ++r.i;
        } else {
          quoted = false;
        }
      } else {
        // A line break inside quotes belongs to the field but still advances the count, so later
        // records name their true line.
        if (c == '\n') ++r.line;
        field.push_back(c);
      }
      continue;
    }
    // An opening quote may follow other characters of the field and both parts join; with sep ';',
    // ab"c;d" reads as one field abc;d.
    if (c == '"') {
      quoted = true;
      any = true;
    } else if (c == r.sep) {
      if (auto e = push()) return *e;
      // any marks that the line has content, so a line of only separators still yields its empty
      // fields, e.g. ";;" gives three.
      any = true;
    } else if (c == '\n' || c == '\r') {
      // A CR LF pair counts as one line break; a lone CR also ends a line.
      if (c == '\r' && r.i < r.s.size() && r.s[r.i] == '\n') ++r.i;
      ++r.line;
      // A line with neither content nor a separator is blank: it yields no record and the record's
      // line moves on.
      if (any || !field.empty()) {
        if (auto e = push()) return *e;
        return true;
      }
      out.line = r.line;
    } else {
      field.push_back(c);
      any = true;
    }
  }
  // The last record need not end with a line break; with nothing pending at the end the result is
  // false.
  if (any || !field.empty()) {
    if (auto e = push()) return *e;
    return true;
  }
  return false;
}

// Names are matched after trimming spaces and lowering case, so " Vanus " and "VANUS" match alike.
std::string lowerTrim(std::string_view s) { return text::ToLower(text::TrimSpace(s)); }

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

// vanus may appear anywhere (e.g. Vanuserühm); age must be the whole name, start it followed by a
// space, or appear as age group.
bool isAgeHeader(std::string_view name) {
  std::string l = lowerTrim(name);
  return contains(l, "vanus") || l == "age" || l.starts_with("age ") || contains(l, "age group");
}
// Exact matches only: a header such as "Aasta 2023" is not a year column.
bool isYearHeader(std::string_view name) {
  std::string l = lowerTrim(name);
  return l == "aasta" || l == "year" || l == "vaatlusperiood" || l == "periood" || l == "time";
}
bool isSexHeader(std::string_view name) {
  std::string l = lowerTrim(name);
  return l == "sugu" || l == "sex" || l == "gender";
}
bool isTotal(std::string_view value) {
  std::string l = lowerTrim(value);
  return contains(l, "mehed ja naised") || l == "kokku" || l == "total" || l == "both sexes" ||
         contains(l, "males and females");
}

// A year 1900–2100 written as four digits in s, or nothing.
std::optional<std::int64_t> yearIn(std::string_view s) {
  // Finds the first run of exactly four digits with no digit beside it that lies in range; e.g.
  // "2023 Mehed" gives 2023, "20231" nothing, and "1800 2020" skips 1800 and gives 2020.
  for (size_t i = 0; i + 4 <= s.size(); ++i) {
    bool four = true;
    for (size_t j = 0; j < 4; ++j) four = four && s[i + j] >= '0' && s[i + j] <= '9';
    if (!four) continue;
    bool alone = (i == 0 || !(s[i - 1] >= '0' && s[i - 1] <= '9')) &&
                 (i + 4 == s.size() || !(s[i + 4] >= '0' && s[i + 4] <= '9'));
    if (!alone) continue;
    std::int64_t y = std::atoi(std::string(s.substr(i, 4)).c_str());
    if (y >= 1900 && y <= 2100) return y;
  }
  return std::nullopt;
}

std::string lineText(size_t line) { return "rida " + std::to_string(line); }

// The age of an age cell: a number, or nothing for rows such as "Kokku";
// an error for age groups.
Result<std::optional<int>> parseAge(std::string_view cell, size_t line) {
  // Only one to three leading digits make an age; a cell without them ("Kokku") or with four or
  // more yields no age and its row is skipped.
  std::string_view t = text::TrimSpace(cell);
  size_t i = 0;
  while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
  if (i == 0 || i > 3) return std::optional<int>();
  int age = std::atoi(std::string(t.substr(0, i)).c_str());
  // Text after the number is allowed unless it is a range mark followed by a digit: "85+" and
  // "85-" give 85, but "15-19" or "15..19" is an error.
  std::string_view rest = text::TrimSpace(t.substr(i));
  bool group = false;
  if (rest.starts_with("-") || rest.starts_with("\xE2\x80\x93") || rest.starts_with("\xE2\x80\x94") ||
      rest.starts_with("..")) {
    // skip is the length of the mark found: one byte for a hyphen, two for the dots, three for the
    // other sequences checked.
    size_t skip = rest.starts_with("-") ? 1 : (rest.starts_with("..") ? 2 : 3);
    std::string_view after = text::TrimSpace(rest.substr(skip));
    group = !after.empty() && after[0] >= '0' && after[0] <= '9';
  }
  if (group) {
    return Error{"rahvastikutabel (" + lineText(line) + "): vanuserühm „" + std::string(t) +
                 "“ — tabel peab olema üheaastaste vanuste kaupa"};
  }
  // Ages above kMaxAge fold into it, e.g. 105 counts as 100, so byAge never needs more than
  // kMaxAge + 1 slots.
  return std::optional<int>(std::min(age, kMaxAge));
}

// A figure: digit groups may be separated by spaces, a decimal comma is
// allowed; "..", "…", "-" and an empty cell are missing (0).
Result<double> parseValue(std::string_view cell, size_t line) {
  // t collects the digits with grouping spaces, apostrophes and both no-break spaces removed and a
  // comma turned into a point.
  std::string t;
  std::string_view c = text::TrimSpace(cell);
  if (c.empty() || c == ".." || c == "..." || c == "\xE2\x80\xA6" || c == "-" || c == "\xE2\x80\x93") return 0.0;
  for (size_t i = 0; i < c.size(); ++i) {
    unsigned char b = static_cast<unsigned char>(c[i]);
    if (b == ' ' || b == '\'') continue;
    if (b == 0xC2 && i + 1 < c.size() && static_cast<unsigned char>(c[i + 1]) == 0xA0) {  // no-break space
      ++i;
      continue;
    }
    if (b == 0xE2 && i + 2 < c.size() && static_cast<unsigned char>(c[i + 1]) == 0x80 &&
        static_cast<unsigned char>(c[i + 2]) == 0xAF) {  // narrow no-break space
      i += 2;
      continue;
    }
    t.push_back(b == ',' ? '.' : static_cast<char>(b));
  }
  // Only digits and at most one point may remain: "1 234,5" becomes 1234.5, while "1.234.567" and
  // "-5" are errors.
  bool ok = !t.empty() && std::all_of(t.begin(), t.end(), [](char ch) { return (ch >= '0' && ch <= '9') || ch == '.'; }) &&
            std::count(t.begin(), t.end(), '.') <= 1 && t != ".";
  double v = ok ? std::strtod(t.c_str(), nullptr) : 0;
  // The finiteness check refuses a digit string so long that strtod overflows to infinity.
  if (!ok || !std::isfinite(v)) {
    return Error{"rahvastikutabel (" + lineText(line) + "): arv „" + text::Sanitize(c.substr(0, 40)) +
                 "“ ei ole loetav"};
  }
  return v;
}

}  // namespace

core::source::Series PopulationTable::Sum(const core::source::AgeRange& ages) const {
  core::source::Series s;
  s.Meta = meta;
  s.Indicator = "Rahvastik vanuses " + ages.String();
  s.Query = "vanus " + ages.String() + ", kõik aastad";
  // Meta and texts are set before the check, so an invalid range still returns a labelled series,
  // only without points.
  if (!ages.Valid()) return s;
  int lo = static_cast<int>(ages.Min), hi = std::min(static_cast<int>(ages.Max), kMaxAge);
  // Years come in ascending map order; each year's vector also bounds the loop, so ages 15–19 add
  // byAge[15] … byAge[19] per year.
  for (const auto& [year, byAge] : years) {
    double sum = 0;
    for (int a = lo; a <= hi && a < static_cast<int>(byAge.size()); ++a) sum += byAge[a];
    s.Points.push_back({year, sum});
  }
  return s;
}

namespace {

// Where the table's header is: its separator, record index and fields.
struct Header {
  // 0 means no header has been found yet.
  char sep = 0;
  // Position among the records read with sep; eachRow skips every record up to and including it.
  size_t index = 0;
  std::vector<std::string> fields;
};

// The separator is the one with which some row among the first 50 has an
// age column; the widest such header wins. Rows are read one at a time, so
// memory stays within the text and one row.
Result<Header> findHeader(std::string_view body) {
  Header h;
  std::optional<Error> tooWide;
  // Each separator is tried from the start of the text, and a wider header replaces the kept one
  // only when strictly wider, so on a tie the earlier separator wins.
  for (char candidate : {';', ',', '\t'}) {
    Records in{body, candidate};
    Record rec;
    for (size_t i = 0; i < 50; ++i) {
      auto got = next(in, rec);
      if (!got.ok()) {
        // A too-wide row ends only this separator's search; its error is returned only if no
        // separator yields a header.
        if (!tooWide) tooWide = got.error();
        break;
      }
      if (!*got) break;
      // One-field rows are titles, notes or rows split by the wrong separator.
      if (rec.fields.size() < 2) continue;
      if (std::any_of(rec.fields.begin(), rec.fields.end(), isAgeHeader)) {
        if (rec.fields.size() > h.fields.size()) {
          h.sep = candidate;
          h.index = i;
          h.fields = std::move(rec.fields);
        }
        // Only the first age-header row per separator is considered, even if a later one is wider.
        break;
      }
    }
  }
  if (h.sep == 0) {
    if (tooWide) return *tooWide;
    return Error{"rahvastikutabelis puudub päiserida vanuse veeruga („Vanus“); oodatud on Statistikaameti tabeli CSV-kuju"};
  }
  return h;
}

// The rows after the header, one at a time; f is called with each record.
template <class F>
std::optional<Error> eachRow(std::string_view body, const Header& h, F f) {
  Records in{body, h.sep};
  Record rec;
  for (size_t i = 0;; ++i) {
    auto got = next(in, rec);
    if (!got.ok()) return got.error();
    if (!*got) return std::nullopt;
    // Titles and notes before the header are skipped along with the header itself.
    if (i <= h.index) continue;
    if (auto e = f(rec)) return e;
  }
}

// The columns the header names: age, year (long layout) with its value
// column, sex; or, in the wide layout, a column per year (its total when the
// header has one).
struct Columns {
  // -1 marks a column the header lacks.
  int age = -1, year = -1, sex = -1, value = -1;
  std::map<std::int64_t, int> years;  // wide layout
};

Result<Columns> columnsOf(const std::vector<std::string>& head) {
  Columns c;
  std::map<std::int64_t, bool> yearColIsTotal;
  for (size_t i = 0; i < head.size(); ++i) {
    int col = static_cast<int>(i);
    // Each kind takes the first column that matches it; a later duplicate falls through to the
    // year test.
    if (c.age < 0 && isAgeHeader(head[i])) {
      c.age = col;
    } else if (c.year < 0 && isYearHeader(head[i])) {
      c.year = col;
    } else if (c.sex < 0 && isSexHeader(head[i])) {
      c.sex = col;
    } else if (auto y = yearIn(head[i])) {
      // A year column is a total when the text after its first four characters names one or the
      // trimmed name is four characters long: "2023 Mehed ja naised" and "2023" are totals, "2023
      // Mehed" is not.
      bool total = isTotal(std::string_view(head[i]).substr(std::min<size_t>(head[i].size(), 4))) ||
                   lowerTrim(head[i]).size() == 4;
      auto it = c.years.find(*y);
      // The first column of a year stays unless a later one is a total and it is not; "2023 Mehed"
      // then "2023 Kokku" keeps the second.
      if (it == c.years.end() || (total && !yearColIsTotal[*y])) {
        c.years[*y] = col;
        yearColIsTotal[*y] = total;
      }
    }
  }
  // With a year column the long layout applies; the value is the last column that is not age, year
  // or sex, e.g. Vanus;Aasta;Sugu;Väärtus takes column 3.
  if (c.year >= 0) {
    for (int i = static_cast<int>(head.size()) - 1; i >= 0; --i) {
      if (i != c.age && i != c.year && i != c.sex) {
        c.value = i;
        break;
      }
    }
    if (c.value < 0) return Error{"rahvastikutabelis puudub väärtuste veerg"};
  } else if (c.years.empty()) {
    return Error{"rahvastikutabeli päises pole aastaid (nt „2023“) ega veergu „Aasta“"};
  }
  return c;
}

// The figures of the rows into table by year and age; how many there were.
// With sexTotals only the sex column's total rows count.
Result<size_t> readFigures(std::string_view body, const Header& h, const Columns& c, bool sexTotals,
                           PopulationTable& table) {
  size_t figures = 0;
  // A year's vector is made on its first figure; figures for the same year and age add up.
  auto add = [&](std::int64_t year, int age, double v) {
    auto& byAge = table.years[year];
    if (byAge.empty()) byAge.assign(kMaxAge + 1, 0.0);
    byAge[age] += v;
    // Missing cells read as 0 count too, so a table of only missing marks passes the empty check.
    ++figures;
  };
  auto e = eachRow(body, h, [&](const Record& rec) -> std::optional<Error> {
    const auto& f = rec.fields;
    const size_t line = rec.line;
    if (static_cast<int>(f.size()) <= c.age) return std::nullopt;  // notes and footers
    // With sexTotals only total rows are read; otherwise every row counts and the sexes add up.
    if (sexTotals && (static_cast<int>(f.size()) <= c.sex || !isTotal(f[c.sex]))) return std::nullopt;
    auto age = parseAge(f[c.age], line);
    if (!age.ok()) return age.error();
    if (!age->has_value()) return std::nullopt;
    if (c.year >= 0) {
      // A long-layout row too short for its year or value column is skipped, not an error.
      if (static_cast<int>(f.size()) <= std::max(c.year, c.value)) return std::nullopt;
      auto y = yearIn(f[c.year]);
      if (!y) return Error{"rahvastikutabel (" + lineText(line) + "): aasta „" + text::Sanitize(f[c.year].substr(0, 40)) + "“ ei ole loetav"};
      auto v = parseValue(f[c.value], line);
      if (!v.ok()) return v.error();
      add(*y, **age, *v);
    } else {
      for (const auto& [year, col] : c.years) {
        // A row shorter than a year's column just lacks that year's figure.
        if (static_cast<int>(f.size()) <= col) continue;
        auto v = parseValue(f[col], line);
        if (!v.ok()) return v.error();
        add(year, **age, *v);
      }
    }
    return std::nullopt;
  });
  if (e) return *e;
  return figures;
}

}  // namespace

Result<PopulationTable> ParsePopulationCSV(std::string_view body, std::string_view source_name) {
  // Without this the byte-order mark would join the first field's name.
  if (body.starts_with("\xEF\xBB\xBF")) body.remove_prefix(3);
  auto header = findHeader(body);
  if (!header.ok()) return header.error();
  auto cols = columnsOf(header->fields);
  if (!cols.ok()) return cols.error();
  // With a sex column, only its total rows count when the file has any.
  bool sexTotals = false;
  // An extra pass over the sex column; if no row holds a total there, all rows are summed instead
  // of none.
  if (cols->sex >= 0) {
    auto e = eachRow(body, *header, [&](const Record& rec) -> std::optional<Error> {
      if (static_cast<int>(rec.fields.size()) > cols->sex && isTotal(rec.fields[cols->sex])) sexTotals = true;
      return std::nullopt;
    });
    if (e) return *e;
  }

  PopulationTable table;
  auto figures = readFigures(body, *header, *cols, sexTotals, table);
  if (!figures.ok()) return figures.error();
  // The check also guarantees years is not empty, which Coverage reads from both ends.
  if (*figures == 0) return Error{"rahvastikutabelis pole ühtegi arvu vanuse ja aasta kaupa"};
  table.meta.ID = "rahvastik-csv";
  table.meta.Name = text::Sanitize(source_name);
  table.meta.Owner = "kasutaja laaditud fail";
  table.meta.Coverage = "Rahvastik üheaastaste vanuste kaupa, aastad " + std::to_string(table.years.begin()->first) +
                        "–" + std::to_string(table.years.rbegin()->first);
  table.meta.Quality = "Arvud on võetud kasutaja antud CSV-failist muutmata kujul; allika õigsust teenus ei kontrolli.";
  table.meta.Kind = std::string(core::source::kFileKind);
  return table;
}

Result<PopulationTable> LoadPopulationCSV(const std::string& path) {
  // Binary mode passes CR LF bytes unchanged; the parser counts such a pair as one break.
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error{"rahvastikutabelit „" + path + "“ ei saa avada"};
  constexpr size_t kLimit = kMaxPopulationBytes;
  std::string body;
  // One byte more than the limit is requested: if it all arrives the file is too large, with no
  // need to know its size beforehand.
  body.resize(kLimit + 1);
  in.read(body.data(), static_cast<std::streamsize>(body.size()));
  body.resize(static_cast<size_t>(in.gcount()));
  // A short file sets eof and fail but not bad, so only bad means a read error.
  if (in.bad()) return Error{"rahvastikutabelit „" + path + "“ ei saa lugeda"};
  if (body.size() > kLimit) {
    // kLimit >> 20 gives the limit in MiB, 16 for 16 << 20.
    return Error{"rahvastikutabel „" + path + "“ on suurem kui " + std::to_string(kLimit >> 20) +
                 " MiB; lubatud on kuni " + std::to_string(kLimit >> 20) + " MiB"};
  }
  // The part after the last '/', or the whole path when there is none.
  auto name = path.substr(path.find_last_of('/') == std::string::npos ? 0 : path.find_last_of('/') + 1);
  auto table = ParsePopulationCSV(body, name);
  if (!table.ok()) return Error{path + ": " + table.error().message};
  return table;
}

// Only Kind, Owner and Quality change; Name, Coverage and figures stay as read.
void DeclareOfficial(PopulationTable& table) {
  table.meta.Kind = std::string(core::source::kOfficialFileKind);
  table.meta.Owner = "teenuse haldaja kinnitusel ametlik statistika";
  table.meta.Quality =
      "Teenuse haldaja on kinnitanud, et fail on ametlik statistika (--population-official); arvud on võetud "
      "failist muutmata kujul.";
}

const PopulationTable& SamplePopulation() {
  // A function-local static is built once on first call, with one initialisation guaranteed across
  // threads.
  static const PopulationTable table = [] {
    // Births per year, rounded, between anchor years linearly.
    struct Anchor {
      int year;
      double births;
    } anchors[] = {{1914, 15000}, {1940, 20000}, {1950, 19500}, {1960, 21000}, {1970, 22000},
                   {1980, 23000}, {1988, 25000}, {1993, 15000}, {1998, 12300}, {2003, 13000},
                   {2008, 16000}, {2012, 14000}, {2018, 14300}, {2021, 13300}, {2022, 12000},
                   {2023, 11000}, {2024, 10000}};
    // births interpolates linearly between neighbouring anchors and holds the end values outside
    // them; 1990 lies 2/5 of the way from 25000 to 15000, giving 21000.
    auto births = [&](int y) {
      if (y <= anchors[0].year) return anchors[0].births;
      for (size_t i = 1; i < std::size(anchors); ++i) {
        if (y <= anchors[i].year) {
          double t = double(y - anchors[i - 1].year) / double(anchors[i].year - anchors[i - 1].year);
          return anchors[i - 1].births + t * (anchors[i].births - anchors[i - 1].births);
        }
      }
      return anchors[std::size(anchors) - 1].births;
    };
    // The first piece reaches 0.97 at 50 and the second starts from the same 0.97, so they meet
    // there.
    auto survival = [](int age) {
      if (age <= 50) return 1.0 - 0.0006 * age;
      return 0.97 * std::exp(-std::pow((age - 50) / 30.0, 2.4));
    };
    PopulationTable t;
    for (int year = 2015; year <= 2024; ++year) {
      auto& byAge = t.years[year];
      byAge.assign(kMaxAge + 1, 0.0);
      // In 2024 age 34 gives births(1990) × survival(34) = 21000 × 0.9796 = 20571.6, rounded to
      // 20572.
      for (int age = 0; age <= kMaxAge; ++age) byAge[age] = std::round(births(year - age) * survival(age));
    }
    t.meta.ID = "naidis-rahvastik";
    t.meta.Name = "Näidisrahvastik vanuse ja aasta järgi";
    t.meta.Owner = "Kaalukoda (näidisandmed)";
    t.meta.Coverage = "Eesti suurusjärgus rahvastik üheaastaste vanuste kaupa, vanus 0–100, aastad 2015–2024";
    t.meta.Updated = "";
    t.meta.Quality =
        "Näidisandmed: ümardatud arvud rakenduse proovimiseks, mitte ametlik statistika. Tegelike arvude "
        "kasutamiseks käivita teenus Statistikaameti rahvastikutabeliga (--population FAIL.csv).";
    t.meta.Kind = std::string(core::source::kSampleKind);
    return t;
  }();
  return table;
}

}  // namespace server
