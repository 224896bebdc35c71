// Row builders shared by the two screens' presenters.
#pragma once

#include <string>
#include <string_view>

#include "app/present/present.h"
#include "core/base/text.h"

namespace app::present {

// Every text of a row is Displayable: a bidirectional control in an
// analysis's text shows as U+FFFD and reorders nothing around it.

// A leading-aligned label.
inline Row labelRow(std::string text, bool bold, bool wrap) {
  Row r;
  r.Kind = Kind::kLabel;
  r.Text = core::base::text::Displayable(text);
  r.Bold = bold;
  r.Wrap = wrap;
  return r;
}

// A button of normal importance with centred text.
inline Row buttonRow(std::string_view text, Action action, std::string target) {
  Row r;
  r.Kind = Kind::kButton;
  r.Text = core::base::text::Displayable(text);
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
