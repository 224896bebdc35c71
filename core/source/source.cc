#include "core/source/source.h"

namespace core::source {

bool AgeRange::Valid() const { return Min >= 0 && Max <= 99 && Min <= Max; }

std::string AgeRange::String() const {
  if (Min == Max) return std::to_string(Min);
  return std::to_string(Min) + "\u2013" + std::to_string(Max);
}

Point Series::Last() const { return Points.empty() ? Point{} : Points.back(); }

}  // namespace core::source
