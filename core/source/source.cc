/*
 * Gives age ranges their validity rule and label, series their last point, and source metadata a
 * provenance label chosen from sample kind, owner and official-file kind.
 */
#include "core/source/source.h"

namespace core::source {

bool AgeRange::Valid() const { return Min >= 0 && Max <= 99 && Min <= Max; }

std::string AgeRange::String() const {
  if (Min == Max) return std::to_string(Min);
  return std::to_string(Min) + "\u2013" + std::to_string(Max);
}

bool IsSample(const Meta& m) { return m.Kind == kSampleKind; }

std::string Provenance(const Meta& m) {
  if (IsSample(m)) return "Näidisrahvastik (NÄIDISANDMED, mitte ametlik statistika)";
  if (m.Owner == "Statistikaamet" && !m.ID.empty()) return m.Owner + " " + m.ID + " (FAKT)";
  // The display name falls back from Name to ID to a fixed text.
  std::string name = !m.Name.empty() ? m.Name : !m.ID.empty() ? m.ID : "allikas teadmata";
  if (m.Kind == kOfficialFileKind) return name + " (FAKT)";
  return name + " (KASUTAJA, ametlikkus kinnitamata)";
}

Point Series::Last() const { return Points.empty() ? Point{} : Points.back(); }

}  // namespace core::source
