/*
 * Answers theme questions by a linear search of constant tables keyed by exact, case-sensitive
 * name: colours, sizes and icon names for the default theme, and a shorter colour table for the
 * program's own theme. eestiTheme looks in its own table first. On a miss it builds a temporary
 * DefaultTheme and asks that, always for the light variant. Its font and icon answers come
 * straight from the default theme, and only three size names differ. Nothing is cached between
 * calls, so each lookup is one pass over a table of a few dozen rows.
 */
#include "app/theme/theme.h"

#include <cstdio>

namespace app::theme {

namespace {

// One default colour name with its light and dark values; the variant given to Color picks one of
// the two fields.
struct colourRow {
  std::string_view name;
  RGBA light, dark;
};

// The default theme's colours.
constexpr colourRow kDefaultColours[] = {
    {"background", RGBA8(255, 255, 255), RGBA8(23, 23, 24)},
    {"button", RGBA8(245, 245, 245), RGBA8(40, 41, 46)},
    {"disabled", RGBA8(0, 0, 0, 66), RGBA8(255, 255, 255, 66)},
    {"disabledButton", RGBA8(229, 229, 229), RGBA8(57, 57, 58)},
    {"error", RGBA8(198, 40, 40), RGBA8(239, 83, 80)},
    {"focus", RGBA8(21, 101, 192, 128), RGBA8(100, 181, 246, 128)},
    {"foreground", RGBA8(51, 51, 51), RGBA8(238, 238, 238)},
    {"foregroundOnError", RGBA8(23, 23, 24), RGBA8(23, 23, 24)},
    {"foregroundOnPrimary", RGBA8(23, 23, 24), RGBA8(23, 23, 24)},
    {"foregroundOnSuccess", RGBA8(23, 23, 24), RGBA8(23, 23, 24)},
    {"foregroundOnWarning", RGBA8(23, 23, 24), RGBA8(23, 23, 24)},
    {"headerBackground", RGBA8(249, 249, 249), RGBA8(27, 27, 27)},
    {"hover", RGBA8(0, 0, 0, 15), RGBA8(255, 255, 255, 15)},
    {"hyperlink", RGBA8(21, 101, 192), RGBA8(100, 181, 246)},
    {"inputBackground", RGBA8(243, 243, 243), RGBA8(32, 32, 35)},
    {"inputBorder", RGBA8(227, 227, 227), RGBA8(57, 57, 58)},
    {"menuBackground", RGBA8(245, 245, 245), RGBA8(40, 41, 46)},
    {"overlayBackground", RGBA8(255, 255, 255), RGBA8(24, 29, 37)},
    {"placeholder", RGBA8(136, 136, 136), RGBA8(178, 178, 178)},
    {"pressed", RGBA8(0, 0, 0, 25), RGBA8(255, 255, 255, 102)},
    {"primary", RGBA8(21, 101, 192), RGBA8(100, 181, 246)},
    {"scrollBar", RGBA8(0, 0, 0, 153), RGBA8(255, 255, 255, 153)},
    {"selection", RGBA8(21, 101, 192, 64), RGBA8(100, 181, 246, 64)},
    {"separator", RGBA8(227, 227, 227), RGBA8(0, 0, 0)},
    {"shadow", RGBA8(0, 0, 0, 51), RGBA8(0, 0, 0, 102)},
    {"success", RGBA8(46, 125, 50), RGBA8(102, 187, 106)},
    {"warning", RGBA8(239, 108, 0), RGBA8(255, 167, 38)},
};

struct sizeRow {
  std::string_view name;
  float value;
};

// Every name here appears once, so the first match in Size is the only one; eestiTheme overrides
// "inputBorder" (2 here) and the two radii.
constexpr sizeRow kDefaultSizes[] = {
    {"captionText", 11},     {"headingText", 24},  {"iconInline", 20},      {"innerPadding", 8},
    {"inlineIcon", 20},      {"inputBorder", 2},   {"inputRadius", 5},      {"lineSpacing", 4},
    {"padding", 4},          {"scrollBar", 12},    {"scrollBarRadius", 3},  {"scrollBarSmall", 3},
    {"selectionRadius", 3},  {"separator", 1},     {"subHeadingText", 18},  {"text", 14},
    {"windowButtonHeight", 16}, {"windowButtonIcon", 14}, {"windowButtonRadius", 8}, {"windowTitleBarHeight", 26},
};

// Maps the theme's icon name to the freedesktop icon-theme name that Icon returns.
struct iconRow {
  std::string_view name, freedesktop;
};

constexpr iconRow kDefaultIcons[] = {
    {"cancel", "process-stop"},    {"confirm", "dialog-ok"},        {"delete", "edit-delete"},
    {"document", "text-x-generic"}, {"error", "dialog-error"},      {"help", "help-browser"},
    {"home", "go-home"},           {"info", "dialog-information"}, {"navigateBack", "go-previous"},
    {"navigateNext", "go-next"},   {"question", "dialog-question"}, {"search", "edit-find"},
    {"warning", "dialog-warning"}, {"computer", "computer"},         {"mailSend", "mail-send"},
};

// The program's own colours.
constexpr struct {
  // Only names listed here replace the default's; one colour serves both variants, and the white
  // rows are the same value RGBA8(255, 255, 255) gives.
  std::string_view name;
  RGBA colour;
} kEestiColours[] = {
    {"primary", RGBA8(0, 48, 222)},         {"focus", RGBA8(0, 48, 222)},
    {"hyperlink", RGBA8(0, 48, 222)},       {"selection", RGBA8(206, 226, 253)},
    {"foreground", RGBA8(15, 23, 42)},      {"disabled", RGBA8(100, 116, 139)},
    {"placeholder", RGBA8(100, 116, 139)},  {"separator", RGBA8(203, 213, 225)},
    {"inputBorder", RGBA8(203, 213, 225)},  {"background", RGBA8(247, 246, 241)},
    {"hover", RGBA8(241, 245, 249)},        {"pressed", RGBA8(241, 245, 249)},
    {"error", RGBA8(180, 35, 24)},          {"success", RGBA8(21, 128, 61)},
    {"button", RGBA{65535, 65535, 65535, 65535}},
    {"inputBackground", RGBA{65535, 65535, 65535, 65535}},
    {"menuBackground", RGBA{65535, 65535, 65535, 65535}},
    {"headerBackground", RGBA{65535, 65535, 65535, 65535}},
    {"overlayBackground", RGBA{65535, 65535, 65535, 65535}},
    {"foregroundOnPrimary", RGBA{65535, 65535, 65535, 65535}},
};

}  // namespace

// Each 16-bit channel is narrowed with Channel8 before printing, so RGBA8(0, 48, 222) prints as
// #0030DE: 48 is stored as 12336, and (12336 + 128) / 257 gives 48 again.
std::string Hex(const RGBA& c) {
  // Seven characters of "#RRGGBB" plus the terminating null; a narrowed channel is at most 255, so
  // two hex digits always suffice.
  char buf[8];
  std::snprintf(buf, sizeof buf, "#%02X%02X%02X", Channel8(c.R), Channel8(c.G), Channel8(c.B));
  return buf;
}

// Compares the whole name, so "Primary" does not match "primary"; an unknown name leaves the loop
// and returns the value-initialised colour.
RGBA DefaultTheme::Color(std::string_view name, Variant v) const {
  for (const auto& row : kDefaultColours) {
    if (row.name == name) return v == Variant::kDark ? row.dark : row.light;
  }
  return {};
}

// Only Monospace chooses the family; Bold and Italic are copied through and Symbol has no effect
// on the result.
Font DefaultTheme::Font(const TextStyle& style) const {
  theme::Font f;
  f.Family = style.Monospace ? "monospace" : "sans-serif";
  f.Bold = style.Bold;
  f.Italic = style.Italic;
  return f;
}

Icon DefaultTheme::Icon(std::string_view name) const {
  for (const auto& row : kDefaultIcons) {
    if (row.name == name) return {std::string(row.freedesktop)};
  }
  return {};
}

// An unknown name gives 0 rather than an error, so a caller cannot tell a missing size from a zero
// one.
float DefaultTheme::Size(std::string_view name) const {
  for (const auto& row : kDefaultSizes) {
    if (row.name == name) return row.value;
  }
  return 0;
}

// The variant is unnamed because the answer never depends on it; a name absent from kEestiColours
// takes the default's light column even on a dark desktop, so "warning" gives RGBA8(239, 108, 0).
RGBA eestiTheme::Color(std::string_view name, Variant) const {
  for (const auto& row : kEestiColours) {
    if (row.name == name) return row.colour;
  }
  return DefaultTheme{}.Color(name, Variant::kLight);
}

Font eestiTheme::Font(const TextStyle& style) const { return DefaultTheme{}.Font(style); }

Icon eestiTheme::Icon(std::string_view name) const { return DefaultTheme{}.Icon(name); }

// Three names are answered before the fallback; every other name, unknown ones included, gets
// DefaultTheme's answer, so an unknown name gives 0.
float eestiTheme::Size(std::string_view name) const {
  if (name == "inputBorder") return 1;
  if (name == "inputRadius" || name == "selectionRadius") return 4;
  return DefaultTheme{}.Size(name);
}

}  // namespace app::theme
