// Population by single year of age and calendar year: the figures the
// rule-based builder takes the target group's size from.
//
// The table comes from a CSV file in the layout of the statistics office's
// population tables, or is the built-in sample table (sample data, not
// official statistics, and marked so in its Meta).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.h"
#include "core/source/source.h"

namespace server {

// The oldest age with a row of its own; an open-ended top group ("85 ja
// vanemad") is kept at its first age.
inline constexpr int kMaxAge = 100;

struct PopulationTable {
  // year → persons by age (index 0 … kMaxAge).
  std::map<std::int64_t, std::vector<double>> years;
  // Describes the source; Quality says whether the figures are sample data.
  core::source::Meta meta;

  // The population aged ages.Min … ages.Max (both included) in every year of
  // the table, oldest year first, with meta and an indicator text. No points
  // when the range is not valid or the table is empty.
  core::source::Series Sum(const core::source::AgeRange& ages) const;
};

// Largest population file that LoadPopulationCSV reads, and most fields in
// one row of it.
inline constexpr size_t kMaxPopulationBytes = size_t{16} << 20;
inline constexpr size_t kMaxPopulationColumns = 4096;

// Reads a population table from CSV text:
//  - UTF-8, an optional byte-order mark; fields separated by "," or ";"
//    (whichever the header row uses), optionally in double quotes;
//  - title and note lines before the header are skipped; the header is the
//    first row with a column whose name contains "vanus" or "age" (any case);
//  - wide layout: the other columns whose names hold a year (1900–2100) are
//    the years; long layout: a column named like "aasta"/"year" gives the year
//    and the last numeric column the value;
//  - a column named like "sugu"/"sex" keeps only its total rows ("Mehed ja
//    naised", "Kokku", "Total", "Both sexes");
//  - age cells "0", "17", "17 aastat", "85 ja vanemad", "85+"; rows whose age
//    is not a number ("Kokku") are skipped; age groups such as "15-19" are an
//    error; values may hold spaces as digit groups and a decimal comma; ".."
//    and "-" count as missing (0).
// Fails with an Estonian message naming the line when the text has no usable
// header, no figures, an unreadable value, or a row of more than
// kMaxPopulationColumns fields. Memory stays within the text and one row.
[[nodiscard]] core::base::Result<PopulationTable> ParsePopulationCSV(std::string_view text, std::string_view source_name);

// Reads the file at path with ParsePopulationCSV; a file over
// kMaxPopulationBytes is refused with an Estonian message.
[[nodiscard]] core::base::Result<PopulationTable> LoadPopulationCSV(const std::string& path);

// Marks a table read from a file as official statistics, as its operator
// declares with --population-official: the basis of the quantified impact
// then labels its figures FAKT.
void DeclareOfficial(PopulationTable& table);

// The built-in sample table: ages 0–100 for the years 2015–2024, figures of
// the size of Estonia's population, built from a rounded cohort table.
// Sample data, not official statistics: its Meta says so.
const PopulationTable& SamplePopulation();

}  // namespace server
