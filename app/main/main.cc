// kaalukoda: the desktop program. It takes no arguments and writes no files
// of its own; it runs until its window is closed.
#include <QApplication>
#include <QMainWindow>

#include "app/ui/ui.h"

int main(int, char** argv) {
  // The command line is not read: Qt sees the program name only.
  int qt_argc = 1;
  app::ui::Identify();
  QApplication qt(qt_argc, argv);
  app::ui::ApplyTheme(qt);
  QMainWindow win;
  app::ui::SetUpWindow(win);
  std::unique_ptr<app::ui::UI> ui = app::ui::Launch(qt, win, app::ui::ReadConfig());
  win.show();
  int code = qt.exec();
  ui.reset();
  return code;
}
