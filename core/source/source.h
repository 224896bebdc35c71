// Statistics records: yearly points, age ranges, source descriptions and series.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/base/json.h"
#include "core/base/time.h"

namespace core::source {

// One value of a yearly series.
struct Point {
  std::int64_t Year = 0;
  double Value = 0;  // in the series' unit (persons for population series)
  friend bool operator==(const Point&, const Point&) = default;
};

// An age range in whole years, both ends included.
struct AgeRange {
  std::int64_t Min = 0;
  std::int64_t Max = 0;

  // True exactly when Min >= 0, Max <= 99 and Min <= Max.
  bool Valid() const;
  // "16" when Min equals Max, otherwise "13–17" (en dash, no spaces).
  std::string String() const;
  friend bool operator==(const AgeRange&, const AgeRange&) = default;
};

// The description of a data source.
struct Meta {
  std::string ID, Name, Owner, Coverage, Updated, Quality, Licence, Kind, URL;
  std::string APIEndpoint;  // omitted when empty
  friend bool operator==(const Meta&, const Meta&) = default;
};

// One fetched statistics series; Points run oldest year first.
struct Series {
  source::Meta Meta;
  std::string Indicator, Query, QueryHash;
  base::Time FetchedAt;
  bool Live = false;
  std::string CacheNote;  // omitted when empty
  std::vector<Point> Points;

  // The newest point, or year 0 and value 0 when there are none.
  Point Last() const;
  friend bool operator==(const Series&, const Series&) = default;
};

// Kinds of source that say how far its figures can be trusted.
inline constexpr std::string_view kSampleKind = "näidisandmed";           // built-in sample figures
inline constexpr std::string_view kOfficialFileKind = "ametlik statistika";  // a file its operator declared official
inline constexpr std::string_view kFileKind = "CSV-fail";                   // a file nobody vouched for

// True when the source's figures are sample data (Kind "näidisandmed").
bool IsSample(const Meta& m);

// The source and its provenance label as a basis names them:
//  - sample data: "Näidisrahvastik (NÄIDISANDMED, mitte ametlik statistika)";
//  - a table of Statistikaamet: "Statistikaamet RV0212 (FAKT)" (owner, the table's ID);
//  - a file declared official: its name and "(FAKT)";
//  - any other source, a file nobody vouched for included: its name (else its
//    ID, else "allikas teadmata") and "(KASUTAJA, ametlikkus kinnitamata)".
std::string Provenance(const Meta& m);

namespace json = base::json;

constexpr auto JsonFields(const Point*) {
  return std::tuple{json::F("year", &Point::Year), json::F("value", &Point::Value)};
}
constexpr auto JsonFields(const AgeRange*) {
  return std::tuple{json::F("min", &AgeRange::Min), json::F("max", &AgeRange::Max)};
}
constexpr auto JsonFields(const Meta*) {
  return std::tuple{json::F("id", &Meta::ID),           json::F("name", &Meta::Name),
                    json::F("owner", &Meta::Owner),     json::F("coverage", &Meta::Coverage),
                    json::F("updated", &Meta::Updated), json::F("quality", &Meta::Quality),
                    json::F("licence", &Meta::Licence), json::F("kind", &Meta::Kind),
                    json::F("url", &Meta::URL),         json::OmitEmpty("api_endpoint", &Meta::APIEndpoint)};
}
constexpr auto JsonFields(const Series*) {
  return std::tuple{json::F("meta", &Series::Meta),
                    json::F("indicator", &Series::Indicator),
                    json::F("query", &Series::Query),
                    json::F("query_hash", &Series::QueryHash),
                    json::F("fetched_at", &Series::FetchedAt),
                    json::F("live", &Series::Live),
                    json::OmitEmpty("cache_note", &Series::CacheNote),
                    json::F("points", &Series::Points)};
}

}  // namespace core::source
