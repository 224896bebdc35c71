// The program's own light theme, `eestiTheme`, and the small default theme it
// falls back on, as plain tables answering by name. The widget layer turns
// the answers into the application's palette and style sheet.
//
//   app::theme::eestiTheme t;
//   RGBA fg = t.Color("foreground", Variant::kDark);   // 15, 23, 42, 255 all the same
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace app::theme {

// The desktop's light or dark preference.
enum class Variant { kLight, kDark };

// A colour: non-premultiplied RGBA with 16 bits per channel (an 8-bit value v
// is stored as v * 257, so 255 is 65535).
struct RGBA {
  std::uint16_t R = 0, G = 0, B = 0, A = 0;
  friend bool operator==(const RGBA&, const RGBA&) = default;
};

// An 8-bit colour, widened.
constexpr RGBA RGBA8(std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a = 255) {
  return {static_cast<std::uint16_t>(r * 257), static_cast<std::uint16_t>(g * 257),
          static_cast<std::uint16_t>(b * 257), static_cast<std::uint16_t>(a * 257)};
}

// The 8-bit value of a 16-bit channel, rounded.
constexpr std::uint8_t Channel8(std::uint16_t v) { return static_cast<std::uint8_t>((v + 128) / 257); }

// "#RRGGBB" of a colour (alpha left out).
std::string Hex(const RGBA& c);

// The style of a text a font is asked for.
struct TextStyle {
  bool Bold = false, Italic = false, Monospace = false, Symbol = false;
  friend bool operator==(const TextStyle&, const TextStyle&) = default;
};

// A font resource: a family name with its weight and slant.
struct Font {
  std::string Family;
  bool Bold = false, Italic = false;
  friend bool operator==(const Font&, const Font&) = default;
};

// An icon resource: a name of the freedesktop icon theme.
struct Icon {
  std::string Name;
  friend bool operator==(const Icon&, const Icon&) = default;
};

// The default theme: light and dark variants of the standard colour names,
// the standard sizes, the system's sans-serif and monospace families and the
// freedesktop icon names. Unknown colour names give transparent black,
// unknown sizes 0, unknown icons an empty name.
struct DefaultTheme {
  RGBA Color(std::string_view name, Variant v) const;
  theme::Font Font(const TextStyle& style) const;
  theme::Icon Icon(std::string_view name) const;
  float Size(std::string_view name) const;
};

// The program's theme. Colour: the program's own table by exact name,
// every other name the default theme's light colour; the variant is ignored,
// so the program looks the same on a light or a dark desktop. Size:
// "inputBorder" 1, "inputRadius" 4, "selectionRadius" 4, others the default
// theme's. Font and Icon: always the default theme's answer.
struct eestiTheme {
  RGBA Color(std::string_view name, Variant v) const;
  theme::Font Font(const TextStyle& style) const;
  theme::Icon Icon(std::string_view name) const;
  float Size(std::string_view name) const;
};

}  // namespace app::theme
