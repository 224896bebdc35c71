/*
 * Checks that eestiTheme answers every colour in its own table the same for both variants, that
 * every other name falls back to the default theme's light column, and that only three sizes
 * differ from the default.
 */
#include "app/theme/theme.h"

#include <gtest/gtest.h>

namespace app::theme {
namespace {

TEST(Theme, ColoursByName) {
  const RGBA white{65535, 65535, 65535, 65535};
  struct Case {
    const char* name;
    RGBA want;
  } cases[] = {
      {"primary", RGBA8(0, 48, 222)},       {"focus", RGBA8(0, 48, 222)},         {"hyperlink", RGBA8(0, 48, 222)},
      {"selection", RGBA8(206, 226, 253)},  {"foreground", RGBA8(15, 23, 42)},    {"disabled", RGBA8(100, 116, 139)},
      {"placeholder", RGBA8(100, 116, 139)}, {"separator", RGBA8(203, 213, 225)}, {"inputBorder", RGBA8(203, 213, 225)},
      {"background", RGBA8(247, 246, 241)}, {"hover", RGBA8(241, 245, 249)},      {"pressed", RGBA8(241, 245, 249)},
      {"error", RGBA8(180, 35, 24)},        {"success", RGBA8(21, 128, 61)},      {"button", white},
      {"inputBackground", white},           {"menuBackground", white},            {"headerBackground", white},
      {"overlayBackground", white},         {"foregroundOnPrimary", white},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both the light and the dark lookup must equal the table value; this is what keeps the
    // program unchanged on a dark desktop.
    EXPECT_EQ(eestiTheme{}.Color(c.name, Variant::kLight), c.want);
    EXPECT_EQ(eestiTheme{}.Color(c.name, Variant::kDark), c.want);
  }
  EXPECT_EQ(Hex(eestiTheme{}.Color("primary", Variant::kDark)), "#0030DE");
}

TEST(Theme, OtherNamesFromTheDefaultLightVariant) {
  for (const char* name : {"warning", "foregroundOnError", "foregroundOnSuccess", "foregroundOnWarning", "shadow",
                           "Primary", "nimetu"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(eestiTheme{}.Color(name, Variant::kDark), DefaultTheme{}.Color(name, Variant::kLight));
  }
  // Without this, the fallback comparison could pass with both sides transparent black; a real
  // default value makes the "warning" case meaningful.
  EXPECT_NE(DefaultTheme{}.Color("warning", Variant::kLight), RGBA{});
}

TEST(Theme, SizesFontsIcons) {
  EXPECT_EQ(eestiTheme{}.Size("inputBorder"), 1);
  EXPECT_EQ(eestiTheme{}.Size("inputRadius"), 4);
  EXPECT_EQ(eestiTheme{}.Size("selectionRadius"), 4);
  // "nimetu" is unknown to both size tables, so both sides must be 0.
  for (const char* name : {"text", "padding", "separator", "scrollBar", "nimetu"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(eestiTheme{}.Size(name), DefaultTheme{}.Size(name));
  }
  TextStyle mono;
  mono.Monospace = true;
  EXPECT_EQ(eestiTheme{}.Font(mono), DefaultTheme{}.Font(mono));
  EXPECT_EQ(eestiTheme{}.Icon("navigateBack"), DefaultTheme{}.Icon("navigateBack"));
}

}  // namespace
}  // namespace app::theme
