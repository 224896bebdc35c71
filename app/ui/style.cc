/*
 * Builds the Qt style sheets for buttons, text inputs and separators from the theme's
 * light-variant colours and named sizes. Small helpers turn a colour name into a hex string, a
 * size name into a pixel length and a colour into a border declaration. `buttonStyle` and
 * `inputStyle` fill sheet templates with those values. Each public getter builds its sheet once,
 * in a function-local static on its first call, and then returns a reference that stays valid for
 * the rest of the process.
 */
#include "app/theme/theme.h"
#include "app/ui/ui.h"

namespace app::ui {

namespace {

// Always takes the light variant, so no sheet here follows a dark palette.
QString hex(std::string_view name) {
  return QText(theme::Hex(theme::eestiTheme{}.Color(name, theme::Variant::kLight)));
}

QString px(std::string_view size) { return QString::number(theme::eestiTheme{}.Size(size)) + "px"; }

// The border width always comes from the "inputBorder" size; only the colour varies between
// callers.
QString border(std::string_view colour) { return px("inputBorder") + " solid " + hex(colour); }

// A high button gets the primary colours, bold text and a foreground-coloured focus border. A
// normal one gets the button colour with hover and pressed shades instead. `leading` only fills %5
// with a left alignment, and %5 is empty otherwise.
QString buttonStyle(bool high, bool leading) {
  return high ? QStringLiteral("QPushButton { background: %1; color: %2; border: %3; border-radius: %4;"
                                       " padding: 7px 14px; font-weight: bold; %5}\n"
                                       "QPushButton:focus { border: %6; }\n"
                                       "QPushButton:disabled { background: %7; border: %8; }\n")
                            .arg(hex("primary"), hex("foregroundOnPrimary"), border("primary"), px("inputRadius"),
                                 leading ? "text-align: left; " : "", border("foreground"), hex("disabled"),
                                 border("disabled"))
                      : QStringLiteral("QPushButton { background: %1; color: %2; border: %3; border-radius: %4;"
                                       " padding: 7px 14px; %5}\n"
                                       "QPushButton:hover { background: %6; }\n"
                                       "QPushButton:pressed { background: %7; }\n"
                                       "QPushButton:focus { border: %8; }\n"
                                       "QPushButton:disabled { color: %9; }\n")
                            .arg(hex("button"), hex("foreground"), border("inputBorder"), px("inputRadius"),
                                 leading ? "text-align: left; " : "", hex("hover"), hex("pressed"), border("focus"),
                                 hex("disabled"));
}

}  // namespace

const QString& ButtonStyle(bool high, bool leading) {
  // The array order must match the index below, 2 for high plus 1 for leading. For example,
  // `high=true` with `leading=false` gives index 2, which is `buttonStyle(true, false)`.
  static const QString sheets[4] = {buttonStyle(false, false), buttonStyle(false, true), buttonStyle(true, false),
                                    buttonStyle(true, true)};
  return sheets[(high ? 2 : 0) + (leading ? 1 : 0)];
}

namespace {

// The sheet of a text input of class widget with the given inner padding.
QString inputStyle(const char* widget, const char* padding) {
  // %2 appears twice, so selected text keeps the foreground colour. The widget class fills %7 and
  // the padding fills %8, because `arg` numbers its arguments in order.
  return QStringLiteral("%7 { background: %1; color: %2; border: %3; border-radius: %4; padding: %8;"
                        " selection-background-color: %5; selection-color: %2; }\n"
                        "%7:focus { border: %6; }\n")
      .arg(hex("inputBackground"), hex("foreground"), border("inputBorder"), px("inputRadius"), hex("selection"),
           border("focus"), QLatin1String(widget), QLatin1String(padding));
}

}  // namespace

const QString& EntryStyle() {
  static const QString sheet = inputStyle("QPlainTextEdit", "4px");
  return sheet;
}

const QString& SearchStyle() {
  static const QString sheet = inputStyle("QLineEdit", "5px 6px");
  return sheet;
}

const QString& SeparatorStyle() {
  // Equal minimum and maximum heights hold the frame at a one-pixel line.
  static const QString sheet =
      QStringLiteral("QFrame { background: %1; border: none; min-height: 1px; max-height: 1px; }").arg(hex("separator"));
  return sheet;
}

}  // namespace app::ui
