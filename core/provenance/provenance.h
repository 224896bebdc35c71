// Provenance labels: where a piece of content comes from.
#pragma once

#include <string>

#include "core/base/named.h"

namespace core::provenance {

// A provenance label such as "FAKT" or "MUDELIHINNANG"; any text is carried unchanged.
using Label = base::Named<struct LabelTag>;

// Estonian title of the label; the label itself when it is not one of the seven.
std::string Title(const Label& l);
// Estonian explanation of the label; empty for an unknown label.
std::string Explain(const Label& l);
// Short lower-case ASCII class for presentation ("fact", "ai", …); "other" for an unknown label.
std::string Class(const Label& l);

}  // namespace core::provenance
