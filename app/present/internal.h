// Row builders shared by the two screens' presenters.
#pragma once

#include <string>
#include <string_view>

#include "app/present/present.h"

namespace app::present {

// A leading-aligned label.
inline Row labelRow(std::string text, bool bold, bool wrap) {
  Row r;
  r.Kind = Kind::kLabel;
  r.Text = std::move(text);
  r.Bold = bold;
  r.Wrap = wrap;
  return r;
}

// A button of normal importance with centred text.
inline Row buttonRow(std::string_view text, Action action, std::string target) {
  Row r;
  r.Kind = Kind::kButton;
  r.Text = std::string(text);
  r.Align = Align::kCenter;
  r.Action = action;
  r.Target = std::move(target);
  return r;
}

inline Row separatorRow() {
  Row r;
  r.Kind = Kind::kSeparator;
  return r;
}

}  // namespace app::present
