/*
 * Prepares the application and its main window from the program's theme and configuration, then
 * starts the user interface. Program's constructor runs the steps in order: it names the
 * application, installs the Fusion style, palette and font, and sets the window's title, size,
 * icon and quit shortcut. It then reads the API address and token and hands them to Launch, which
 * builds the UI, sets up its HTTP client and calls start. Theme colours reach Qt through
 * ThemeColour, and the icon is drawn in code at each size.
 */
#include <QApplication>
#include <QFont>
#include <QGuiApplication>
#include <QMainWindow>
#include <QPainter>
#include <QPainterPath>
#include <QPalette>
#include <QPixmap>
#include <QSettings>
#include <QShortcut>
#include <QStyleFactory>

#include <cstdlib>
#include <optional>

#include "app/present/present.h"
#include "app/theme/theme.h"
#include "app/ui/ui.h"
#include "kaalukoda/settings.h"

namespace app::ui {

// Asks for the light variant, which eestiTheme ignores anyway; the 16-bit channels go into QRgba64
// unchanged, so the theme's values lose no precision.
QColor ThemeColour(std::string_view name) {
  theme::RGBA c = theme::eestiTheme{}.Color(name, theme::Variant::kLight);
  QColor out;
  out.setRgba64(QRgba64::fromRgba64(c.R, c.G, c.B, c.A));
  return out;
}

namespace {

QPalette palette() {
  QPalette p;
  auto set = [&p](QPalette::ColorRole role, std::string_view name) { p.setColor(role, ThemeColour(name)); };
  set(QPalette::Window, "background");
  set(QPalette::WindowText, "foreground");
  set(QPalette::Base, "inputBackground");
  set(QPalette::AlternateBase, "hover");
  set(QPalette::Text, "foreground");
  set(QPalette::Button, "button");
  set(QPalette::ButtonText, "foreground");
  set(QPalette::BrightText, "foregroundOnPrimary");
  set(QPalette::Highlight, "selection");
  set(QPalette::HighlightedText, "foreground");
  set(QPalette::Link, "hyperlink");
  set(QPalette::LinkVisited, "hyperlink");
  set(QPalette::PlaceholderText, "placeholder");
  set(QPalette::ToolTipBase, "overlayBackground");
  set(QPalette::ToolTipText, "foreground");
  set(QPalette::Light, "button");
  set(QPalette::Midlight, "separator");
  set(QPalette::Mid, "separator");
  set(QPalette::Dark, "disabled");
  set(QPalette::Shadow, "disabled");
  // The colours above are set for every colour group; this overrides the Disabled group for the
  // three text roles only, so greyed-out text takes "disabled" while disabled backgrounds keep
  // their colours.
  for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
    p.setColor(QPalette::Disabled, role, ThemeColour("disabled"));
  }
  return p;
}

// The balance of the icon, drawn into a square of side s.
void drawIcon(QPainter& p, double s) {
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(ThemeColour("primary"));
  // All coordinates are fractions of s, so the same drawing serves every icon size; the corners
  // outside the rounded square stay as the caller filled them.
  p.drawRoundedRect(QRectF(0, 0, s, s), s * 0.19, s * 0.19);
  const QColor white = ThemeColour("foregroundOnPrimary");
  QPen line(white, s * 0.055, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
  p.setPen(line);
  p.setBrush(Qt::NoBrush);
  p.drawLine(QPointF(s * 0.5, s * 0.2), QPointF(s * 0.5, s * 0.78));   // post
  p.drawLine(QPointF(s * 0.2, s * 0.3), QPointF(s * 0.8, s * 0.3));    // beam
  p.drawLine(QPointF(s * 0.34, s * 0.8), QPointF(s * 0.66, s * 0.8));  // foot
  // The two pans hang at 0.26 and 0.74 of the width, each from two cords reaching 0.11 to either
  // side.
  for (double x : {0.26, 0.74}) {
    p.drawLine(QPointF(s * x, s * 0.3), QPointF(s * (x - 0.11), s * 0.56));
    p.drawLine(QPointF(s * x, s * 0.3), QPointF(s * (x + 0.11), s * 0.56));
    QPainterPath pan;
    pan.moveTo(s * (x - 0.14), s * 0.56);
    // The arc starts at 180 degrees, where moveTo left the pen, and sweeps 180 more through the
    // bottom, so each pan is a bowl closed by a straight top; at s = 32 and x = 0.26 its box spans
    // 3.84 to 12.8.
    pan.arcTo(QRectF(s * (x - 0.14), s * 0.47, s * 0.28, s * 0.18), 180, 180);
    pan.closeSubpath();
    p.setBrush(white);
    p.drawPath(pan);
    p.setBrush(Qt::NoBrush);
  }
}

}  // namespace

Config ReadConfig() {
  const char* env = std::getenv("VELKARO_API_URL");
  std::optional<std::string> stored;
  // The per-application preference store; only read, so no file is written.
  QSettings prefs(QSettings::IniFormat, QSettings::UserScope, QText(kAppID), QStringLiteral("preferences"));
  QVariant v = prefs.value(QStringLiteral("api_base"));
  // A stored value that is not a string is treated as absent rather than converted.
  if (v.isValid() && v.typeId() == QMetaType::QString) stored = v.toString().toStdString();
  const char* token = std::getenv("VELKARO_API_TOKEN");
  // An unset variable is passed as an empty string and an unset token becomes empty; the choice
  // among variable, stored value and default is ResolveBase's.
  return Config{present::ResolveBase(env ? env : "", stored, kaalukoda::kDefaultAPIURL), token ? token : ""};
}

// Sets the names Qt reports for the application, its desktop entry and its window titles; Program
// calls this before any other setup.
void Identify() {
  QCoreApplication::setApplicationName(QStringLiteral("kaalukoda"));
  QCoreApplication::setOrganizationDomain(QStringLiteral("velkaro.ee"));
  QGuiApplication::setDesktopFileName(QText(kAppID));
  QGuiApplication::setApplicationDisplayName(QText(kWindowTitle));
}

void ApplyTheme(QApplication& qt) {
  // The desktop's own style and colour scheme would make the program look
  // different on a dark desktop; Fusion draws every widget from the palette.
  // The few widgets that need more than the palette (buttons, the entry, the
  // separators) get a style sheet of their own: one for the whole
  // application would make every label slow to build.
  if (QStyle* fusion = QStyleFactory::create(QStringLiteral("Fusion"))) qt.setStyle(fusion);
  qt.setPalette(palette());
  // Takes only the family of the plain text style and keeps the application's default size; the
  // sans-serif hint guides Qt's choice when no font of that family is found.
  theme::Font f = theme::eestiTheme{}.Font(theme::TextStyle{});
  QFont font = qt.font();
  font.setFamilies({QText(f.Family)});
  font.setStyleHint(QFont::SansSerif);
  qt.setFont(font);
}

QIcon AppIcon() {
  QIcon icon;
  // Renders one pixmap per listed size, each drawn at its own scale; p.end() finishes painting
  // before the pixmap is added.
  for (int s : {16, 24, 32, 48, 64, 128, 256}) {
    QPixmap pm(s, s);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    drawIcon(p, s);
    p.end();
    icon.addPixmap(pm);
  }
  return icon;
}

void SetUpWindow(QMainWindow& win) {
  win.setWindowTitle(QText(kWindowTitle));
  win.resize(kWindowWidth, kWindowHeight);
  win.setWindowIcon(AppIcon());
  // Looks for an existing direct child named "quit", so calling this twice on one window still
  // leaves a single shortcut.
  if (win.findChild<QShortcut*>("quit", Qt::FindDirectChildrenOnly) == nullptr) {
    auto* quit = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q), &win);
    quit->setObjectName("quit");
    // The window context fires Ctrl+Q whenever this window is active, whichever of its widgets has
    // focus.
    quit->setContext(Qt::WindowShortcut);
    QObject::connect(quit, &QShortcut::activated, &win, &QWidget::close);
  }
}

// Sets the client and web address before start(), the last step; the UI keeps raw pointers to qt
// and win, so both must outlive the returned object.
std::unique_ptr<UI> Launch(QApplication& qt, QMainWindow& win, const Config& cfg) {
  auto ui = std::make_unique<UI>();
  ui->app = &qt;
  ui->win = &win;
  ui->api = client::Client{present::ClientBase(cfg.base), cfg.token, client::NewHTTP(client::kRequestLimit)};
  ui->web = present::webFor(cfg.base);
  ui->start();
  return ui;
}

// argv holds the program path and a terminating null as a member because QApplication keeps using
// argc and argv after construction; setup then runs identity and theme before the window and the
// UI.
Program::Program(char* argv0) : argv{argv0, nullptr}, qt(argc, argv) {
  Identify();
  ApplyTheme(qt);
  SetUpWindow(win);
  ui = Launch(qt, win, ReadConfig());
}

// Resetting ui in the body destroys the UI before any member, so it never outlives the window and
// application it points at.
Program::~Program() { ui.reset(); }

}  // namespace app::ui
