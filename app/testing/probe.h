// What widget tests read off the window: the screen shown, its named
// widgets, the list entries, every text on it, and bounded waits for the
// event loop. Shared by the widget tests and the end-to-end test.
#pragma once

#include <QApplication>
#include <QDeadlineTimer>
#include <QLabel>
#include <QMainWindow>
#include <QMessageBox>
#include <QPushButton>
#include <QStringList>
#include <QTest>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextEdit>

namespace app::testing {

// Runs the event loop until cond holds, at most ms milliseconds; whether it held.
template <class Cond>
bool WaitFor(Cond cond, int ms) {
  QDeadlineTimer deadline(ms);
  while (!cond()) {
    if (deadline.hasExpired()) return false;
    QTest::qWait(5);
  }
  return true;
}

// The screen shown: the window's whole content, or null.
inline QWidget* Screen(const QMainWindow& win) { return win.centralWidget(); }

// The screen's widget of that object name, or null.
template <class W>
W* Find(const QMainWindow& win, const char* name) {
  return Screen(win) ? Screen(win)->findChild<W*>(name) : nullptr;
}

// The entries of the home screen's list (the buttons that carry a title), in order.
inline QList<QPushButton*> Entries(const QMainWindow& win) {
  QList<QPushButton*> out;
  QWidget* list = Find<QWidget>(win, "list");
  if (list == nullptr) return out;
  for (QPushButton* b : list->findChildren<QPushButton*>(Qt::FindDirectChildrenOnly)) {
    if (b->property("title").isValid()) out << b;
  }
  return out;
}

// A text as the user reads it: without the zero-width break opportunities
// and with plain spaces for the no-break spaces that keep numbers whole.
inline QString Readable(QString s) {
  return s.remove(QChar(0x200B)).replace(QChar(0x00A0), QLatin1Char(' '));
}

// The texts of the screen's labels and of the paragraphs of its text areas,
// readable; a paragraph cut with "…" gives its whole text (its tooltip).
// The labels inside the list entries are left out.
inline QStringList Texts(const QMainWindow& win) {
  QStringList out;
  if (!Screen(win)) return out;
  for (QWidget* w : Screen(win)->findChildren<QWidget*>()) {
    if (auto* l = qobject_cast<QLabel*>(w); l && !qobject_cast<QPushButton*>(l->parentWidget())) {
      out << Readable(l->text());
    }
    if (auto* t = qobject_cast<QTextEdit*>(w)) {
      for (QTextBlock b = t->document()->begin(); b.isValid(); b = b.next()) {
        const QString whole = b.begin().atEnd() ? QString() : b.begin().fragment().charFormat().toolTip();
        out << Readable(whole.isEmpty() ? b.text() : whole);
      }
    }
  }
  return out;
}

// Closes every message box left open, so the next test starts without one.
inline void CloseDialogs() {
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (auto* box = qobject_cast<QMessageBox*>(w)) box->close();
  }
}

}  // namespace app::testing
