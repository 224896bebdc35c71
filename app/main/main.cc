// kaalukoda: the desktop program. It takes no arguments and writes no files
// of its own; it runs until its window is closed.
#include "app/ui/ui.h"

int main(int, char** argv) {
  app::ui::Program program(argv[0]);
  program.win.show();
  return program.qt.exec();
}
