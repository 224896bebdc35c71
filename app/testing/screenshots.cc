// kaalukoda-screenshots: runs the desktop program's start-up on the current
// display (VELKARO_API_URL as usual) and saves what the window shows.
//
//   kaalukoda-screenshots OUTDIR               → OUTDIR/home.png (the list loaded),
//                                                OUTDIR/view.png (its first entry opened)
//   kaalukoda-screenshots --view FILE.png      → the first entry's analysis view
//
// A view with a projection chart is scrolled down until the chart is whole.
//   kaalukoda-screenshots --home-error FILE.png → the home screen after the list
//                                                and a submitted idea failed
//
// Exits 1 when what it waits for does not appear within 30 seconds.
#include <QApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QLabel>
#include <QMainWindow>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QThread>

#include <cstdio>
#include <cstring>

#include "app/ui/ui.h"

namespace {

// Runs the event loop until found() gives a visible widget, at most 30 seconds.
template <class Find>
auto waitFor(Find found) -> decltype(found()) {
  QDeadlineTimer deadline(30000);
  while (!deadline.hasExpired()) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    if (auto w = found(); w != nullptr && w->isVisible()) return w;
    QThread::msleep(5);
  }
  return nullptr;
}

// Lets pending paints and deletions run for a moment.
void settle() {
  QDeadlineTimer deadline(300);
  while (!deadline.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
}

bool save(QMainWindow& win, const QString& path) {
  settle();
  bool ok = win.grab().save(path, "PNG");
  if (!ok) std::fprintf(stderr, "kaalukoda-screenshots: ei saa kirjutada %s\n", qPrintable(path));
  return ok;
}

int fail(const char* what) {
  std::fprintf(stderr, "kaalukoda-screenshots: %s\n", what);
  return 1;
}

// The first entry of the home screen's list, once loaded.
QPushButton* firstEntry(QMainWindow& win) {
  return waitFor([&]() -> QPushButton* {
    QWidget* list = win.centralWidget()->findChild<QWidget*>("list");
    return list ? list->findChild<QPushButton*>() : nullptr;
  });
}

// Opens entry and waits for the analysis view; scrolls its chart, if any, into sight.
bool openView(QMainWindow& win, QPushButton* entry) {
  entry->click();
  if (waitFor([&] { return win.centralWidget()->findChild<QPushButton*>("back"); }) == nullptr) return false;
  settle();
  auto* scroll = qobject_cast<QScrollArea*>(win.centralWidget());
  QWidget* chart = scroll ? scroll->widget()->findChild<QWidget*>("chart") : nullptr;
  if (chart != nullptr) scroll->ensureWidgetVisible(chart, 0, 12);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const bool view = argc == 3 && std::strcmp(argv[1], "--view") == 0;
  const bool error = argc == 3 && std::strcmp(argv[1], "--home-error") == 0;
  if (argc != 2 && !view && !error) {
    std::fprintf(stderr,
                 "kasutus: kaalukoda-screenshots VÄLJUNDKAUST\n"
                 "         kaalukoda-screenshots --view FAIL.png\n"
                 "         kaalukoda-screenshots --home-error FAIL.png\n");
    return 2;
  }
  const QString out = QString::fromLocal8Bit(argv[argc - 1]);
  app::ui::Program program(argv[0]);
  QMainWindow& win = program.win;
  win.show();

  if (error) {
    auto* entry = win.centralWidget()->findChild<QPlainTextEdit*>("entry");
    entry->setPlainText(QStringLiteral("Keelame alkoholi jaemüügi kella 22-st kuni 10-ni kõigis kauplustes."));
    win.centralWidget()->findChild<QPushButton*>("submit")->click();
    if (!waitFor([&] { return win.centralWidget()->findChild<QPushButton*>("retry"); })) {
      return fail("loendi viga ei ilmunud");
    }
    auto* submit = win.centralWidget()->findChild<QPushButton*>("submit");
    QDeadlineTimer deadline(30000);
    while (!submit->isEnabled() && !deadline.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    if (!submit->isEnabled()) return fail("idee saatmise viga ei ilmunud");
    return save(win, out) ? 0 : 1;
  }

  QPushButton* entry = firstEntry(win);
  if (entry == nullptr) return fail("analüüside loend ei ilmunud");
  if (!view && !save(win, QDir(out).filePath("home.png"))) return 1;
  if (!openView(win, entry)) return fail("analüüsivaade ei ilmunud");
  return save(win, view ? out : QDir(out).filePath("view.png")) ? 0 : 1;
}
