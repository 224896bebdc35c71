// kaalukoda-screenshots: runs the desktop program's start-up on the current
// display (VELKARO_API_URL as usual), waits for the list, saves the home
// screen, opens the first list entry and saves the analysis view.
//
//   kaalukoda-screenshots OUTDIR     → OUTDIR/home.png, OUTDIR/view.png
//
// Exits 1 when the list or the view does not appear within 30 seconds.
#include <QApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QMainWindow>
#include <QPixmap>
#include <QPushButton>
#include <QThread>

#include <cstdio>

#include "app/ui/ui.h"

namespace {

// Runs the event loop until found() gives a widget, at most 30 seconds.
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

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "kasutus: kaalukoda-screenshots VÄLJUNDKAUST\n");
    return 2;
  }
  const QString out = QString::fromLocal8Bit(argv[1]);
  app::ui::Program program(argv[0]);
  QMainWindow& win = program.win;
  win.show();

  QPushButton* entry = waitFor([&]() -> QPushButton* {
    QWidget* list = win.centralWidget()->findChild<QWidget*>("list");
    return list ? list->findChild<QPushButton*>() : nullptr;
  });
  if (entry == nullptr) {
    std::fprintf(stderr, "kaalukoda-screenshots: analüüside loend ei ilmunud\n");
    return 1;
  }
  if (!save(win, QDir(out).filePath("home.png"))) return 1;

  entry->click();
  if (waitFor([&] { return win.centralWidget()->findChild<QPushButton*>("back"); }) == nullptr) {
    std::fprintf(stderr, "kaalukoda-screenshots: analüüsivaade ei ilmunud\n");
    return 1;
  }
  if (!save(win, QDir(out).filePath("view.png"))) return 1;
  return 0;
}
