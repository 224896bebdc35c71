// The desktop program's application state and its two screens on Qt Widgets.
// This layer only draws the rows of app/present and routes taps; every text
// and decision comes from there.
//
//   app::ui::Program program(argv[0]);   // start-up, up to the home screen
//   program.win.show();
//   return program.qt.exec();
//
// Threads: widgets are touched on the user-interface thread only. Each
// network call runs on a thread of its own (app/tasks) with its own deadline
// and hands one function back to the user-interface thread without waiting;
// an exception in it becomes the error the screen shows. The handed
// function reaches widgets only through QPointer guards, so a screen that was
// replaced meanwhile is left alone, while what outlives screens (showing an
// analysis, the list of the last load) still takes effect. When the UI goes,
// nothing more is handed over, the requests under way are cancelled and their
// threads are waited for (at most tasks::kCloseWait).
#pragma once

#include <QColor>
#include <QIcon>
#include <QImage>
#include <QPixmap>
#include <QPointer>
#include <QString>
#include <QUrl>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <QApplication>
#include <QMainWindow>
#include <QStringList>
#include <QWidget>

#include "app/present/present.h"
#include "app/tasks/tasks.h"
#include "client/client.h"
#include "core/analysis/analysis.h"
#include "core/store/store.h"

class QPainter;
class QPrinter;
class QTextDocument;

namespace app::ui {

// The application id.
inline constexpr std::string_view kAppID = "ee.velkaro.app";
// The window's title and first size.
inline constexpr std::string_view kWindowTitle = "Kaalukoda";
inline constexpr int kWindowWidth = 440, kWindowHeight = 820;

// Deadlines of the background calls.
inline constexpr std::chrono::seconds kCreateDeadline{150};
inline constexpr std::chrono::seconds kFetchDeadline{20};

// The meeting point of background tasks and the user-interface thread.
struct Handover;

// The application state: one per process, alive until the program ends.
struct UI {
  QApplication* app = nullptr;
  QMainWindow* win = nullptr;  // its central widget is the one screen shown
  client::Client api;          // read-only after start-up; tasks use copies of it
  std::string web;             // the web workspace address; read-only after start-up
  std::vector<core::store::Summary> list;  // the last successful list load

  // Opens an address in the system browser (QDesktopServices by default).
  std::function<void(const QUrl&)> browse;

  // The save dialog's answer: the chosen path (empty when cancelled) and name filter.
  struct SaveAnswer {
    QString path, filter;
  };
  // Asks where to save an export, suggesting name among filters (the first
  // selected); QFileDialog::getSaveFileName over the window by default.
  std::function<SaveAnswer(const QString& name, const QStringList& filters)> askSave;
  // Lets the user set up printer; false when cancelled (QPrintDialog over the window by default).
  std::function<bool(QPrinter& printer)> askPrint;

  std::shared_ptr<Handover> handover;
  std::shared_ptr<tasks::Pool> workers;  // the network calls under way

  UI();
  ~UI();  // hands nothing over any more, cancels the calls under way and waits for them (bounded)
  UI(const UI&) = delete;
  UI& operator=(const UI&) = delete;

  // Runs work on a background task with a context of that deadline; what it
  // returns, or fail(message) when it throws or no thread can start, runs on
  // the user-interface thread unless the UI has gone meanwhile.
  void run(std::chrono::steady_clock::duration deadline, std::function<tasks::Done(const client::Context&)> work,
           std::function<tasks::Done(std::string message)> fail);
  // Builds a new home screen and makes it the window's whole content.
  void start();
  // The home screen's root widget; starts its list load.
  QWidget* home();
  // Loads the list on a background task and fills box (when it still exists).
  void loadList(QPointer<QWidget> box);
  // Fills the list box with the entries of a finished load, or its error and a retry button.
  void fillList(QWidget* box, const app::present::ListLoad& loaded);
  // Fetches the analysis on a background task and shows it, or shows an error dialog.
  void open(const std::string& id);
  // Builds the analysis view and makes it the window's whole content.
  void show(core::analysis::Analysis a);
  // Asks where and in which format to save the analysis and saves it there:
  // the file's name in the window's status bar, or the error dialog.
  void exportAnalysis(const core::analysis::Analysis& a);
  // Asks how to print the analysis and prints it (PrintDocument) on A4 pages.
  void print(const core::analysis::Analysis& a);
  // Opens address in the system browser; does nothing when it does not parse as a URL.
  void openURL(std::string_view address);
  // Shows the standard error dialog over the window (window-modal, not blocking).
  void showError(const std::string& message);
};

// Where the service is, as start-up reads it.
struct Config {
  std::string base;   // VELKARO_API_URL, else the "api_base" preference, else the default API address
  std::string token;  // VELKARO_API_TOKEN
};

// Reads the two environment variables and the per-application preference store.
Config ReadConfig();

// Names the application: application id, name and desktop file.
void Identify();

// Installs the theme for the whole application: a style that looks the same
// on every desktop, and the palette and font from eestiTheme (the widgets that
// need more get their own style sheets, below).
void ApplyTheme(QApplication& qt);

// UTF-8 text as Qt's string.
inline QString QText(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

// The theme's colour of that name as Qt's colour.
QColor ThemeColour(std::string_view name);

// Style sheets of the widgets that need more than the palette: buttons of
// normal or high importance with centred or leading text, the idea entry
// (1 px border, radius 4) and the separators.
const QString& ButtonStyle(bool high, bool leading);
const QString& EntryStyle();
const QString& SearchStyle();
const QString& SeparatorStyle();

// Titles, sizes and gives an icon to the main window; Ctrl+Q closes it.
void SetUpWindow(QMainWindow& win);

// The program's icon, drawn at the common sizes.
QIcon AppIcon();

// The projection chart drawn by QPainter from its geometry, with its own
// white background, in chart units from the painter's origin.
void PaintChart(QPainter& p, const report::chart::ProjectionChart& c);

// The chart as an image, scale pixels per chart unit.
QImage ChartImage(const report::chart::ProjectionChart& c, double scale);

// The projection chart in the analysis view: laid out for the width it gets
// (app::present::FitChart) and as high as that layout needs (height for
// width); above the chart's own width or below the narrowest it is scaled,
// its aspect ratio kept. Its accessible name is the chart's title, its
// accessible description what the chart shows.
class ChartView : public QWidget {
 public:
  explicit ChartView(report::chart::ProjectionChart c);
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* e) override;

 private:
  const report::chart::ProjectionChart& fitted(int width) const;
  report::chart::ProjectionChart chart_;
  mutable report::chart::ProjectionChart fitted_;  // chart_ laid out for fittedWidth_
  mutable int fittedWidth_ = -1;
  QPixmap drawn_;  // the chart as last painted, for repaints at the same size
};

// The analysis as a document to print: the view's texts (its title larger,
// the headings bold) with the projection chart as an image after the
// scenarios; no buttons. Owned by the caller.
std::unique_ptr<QTextDocument> PrintDocument(const core::analysis::Analysis& a);

// Prints doc on printer's A4 pages; false when the printer could not start.
bool PrintOn(QTextDocument& doc, QPrinter& printer);

// Builds the client and the web address from cfg, creates the UI record for
// qt and win and puts the home screen into the window.
std::unique_ptr<UI> Launch(QApplication& qt, QMainWindow& win, const Config& cfg);

// The whole program as start-up builds it: the application named
// "ee.velkaro.app" with the theme installed, the main window, and the UI
// record with the home screen in the window, configured from the
// environment and the preference store. The command line is not read: Qt
// sees the program name only. Show the window and run qt's event loop.
struct Program {
  int argc = 1;
  char* argv[2];
  QApplication qt;
  QMainWindow win;
  std::unique_ptr<UI> ui;

  explicit Program(char* argv0);
  ~Program();  // the UI goes before the window and the application
};

}  // namespace app::ui
