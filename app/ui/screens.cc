#include <QAbstractTextDocumentLayout>
#include <QApplication>
#include <QDateTime>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QFontMetricsF>
#include <QFrame>
#include <QHBoxLayout>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPrintDialog>
#include <QPrinter>
#include <QPushButton>
#include <QScrollArea>
#include <QShortcut>
#include <QStandardPaths>
#include <QStatusBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextEdit>
#include <QTextOption>
#include <QVBoxLayout>

#include <cmath>
#include <mutex>
#include <utility>

#include "app/present/present.h"
#include "app/tasks/tasks.h"
#include "app/ui/ui.h"
#include "core/base/text.h"

namespace app::ui {

namespace present = app::present;

struct Handover {
  std::mutex mu;
  QObject* receiver = nullptr;  // null once the UI is gone
};

namespace {

// A button's text as Qt shows it: "&" would otherwise mark a shortcut letter.
QString buttonText(const std::string& text) { return QText(text).replace(QLatin1Char('&'), QLatin1String("&&")); }

// A text as a screen draws it: numbers never break across lines, and a
// wrapped text also breaks inside a word too long for the window (an address).
QString screenText(std::string_view text, bool wrap) {
  std::string s = present::KeepNumbersWhole(text);
  return QText(wrap ? present::BreakLongWords(s) : s);
}

// Sets a label's text the way newLabel draws it.
void setLabelText(QLabel* l, std::string_view text) { l->setText(screenText(text, l->wordWrap())); }

QLabel* newLabel(const present::Row& r) {
  auto* l = new QLabel;
  l->setTextFormat(Qt::PlainText);  // outside text is never read as markup
  l->setWordWrap(r.Wrap);
  setLabelText(l, r.Text);
  l->setAlignment(Qt::AlignLeading | Qt::AlignTop);
  l->setTextInteractionFlags(Qt::TextSelectableByMouse);
  if (!r.Name.empty()) l->setObjectName(QText(r.Name));
  if (r.Bold) {
    QFont f = l->font();
    f.setBold(true);
    l->setFont(f);
  }
  // A line that is not wrapped never widens the screen past the window.
  if (!r.Wrap) {
    l->setSizePolicy(QSizePolicy::Ignored, l->sizePolicy().verticalPolicy());
    l->setMinimumWidth(0);
  }
  return l;
}

// Text in the theme's colour of that name.
void setTextColour(QWidget* w, std::string_view colour) {
  QPalette p = w->palette();
  p.setColor(QPalette::WindowText, ThemeColour(colour));
  w->setPalette(p);
}

QPushButton* newButton(const present::Row& r) {
  auto* b = new QPushButton(buttonText(r.Text));
  b->setAccessibleName(QText(r.Text));
  b->setAutoDefault(false);
  b->setStyleSheet(ButtonStyle(r.High, r.Align == present::Align::kLeading));
  if (!r.Name.empty()) b->setObjectName(QText(r.Name));
  return b;
}

// A list entry: a button whose title wraps inside the window, with the
// entry's date at its trailing edge. Enter and Return open it, like Space.
QPushButton* newEntry(const present::Row& r, const std::string& title) {
  auto* b = new QPushButton;
  b->setAccessibleName(QText(r.Text));
  b->setProperty("title", QText(title));
  b->setAutoDefault(true);
  b->setStyleSheet(ButtonStyle(false, true));
  // As tall as its wrapped title (a button is otherwise one line high).
  QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  policy.setHeightForWidth(true);
  b->setSizePolicy(policy);
  auto* row = new QHBoxLayout(b);
  row->setContentsMargins(15, 8, 15, 8);  // the style sheet's border and padding
  row->setSpacing(12);
  auto add = [row](const QString& text, const char* name, int stretch, Qt::Alignment align) {
    auto* l = new QLabel(text);
    l->setObjectName(name);
    l->setTextFormat(Qt::PlainText);
    l->setAttribute(Qt::WA_TransparentForMouseEvents);  // a click is the button's
    row->addWidget(l, stretch, align);
    return l;
  };
  add(screenText(r.Text, true), "title", 1, Qt::Alignment())->setWordWrap(true);
  if (!r.Detail.empty()) setTextColour(add(QText(r.Detail), "date", 0, Qt::AlignTop | Qt::AlignTrailing), "placeholder");
  return b;
}

QFrame* newSeparator() {
  auto* f = new QFrame;
  f->setFrameShape(QFrame::HLine);
  f->setFrameShadow(QFrame::Plain);
  f->setStyleSheet(SeparatorStyle());
  return f;
}

// The local offset from UTC at t, for the dates of the list.
int localOffset(const core::base::Time& t) {
  return QDateTime::fromSecsSinceEpoch(t.unix_seconds).offsetFromUtc();
}

// Shows the list entries whose title holds query and says so when none does.
void filterList(QWidget* box, const QString& query) {
  const std::string q = query.toStdString();
  int entries = 0, shown = 0;
  for (QPushButton* b : box->findChildren<QPushButton*>(Qt::FindDirectChildrenOnly)) {
    const QVariant title = b->property("title");
    if (!title.isValid()) continue;
    const bool match = present::TitleMatches(title.toString().toStdString(), q);
    b->setVisible(match);
    ++entries;
    shown += match ? 1 : 0;
  }
  if (auto* none = box->findChild<QLabel*>("nomatch", Qt::FindDirectChildrenOnly)) {
    none->setVisible(entries > 0 && shown == 0);
  }
}

// A run of labels between two buttons, drawn as the paragraphs of one
// read-only text area: the text can be selected across lines, and one text
// layout is far cheaper to build than a selectable label per line.
struct text {
  QTextEdit* area = nullptr;
  QTextDocument* document = nullptr;  // filled before the area shows it
  QTextCursor cursor;
  bool empty = true;  // no paragraph yet: the document's first block is still free
  std::vector<std::pair<int, QString>> single;  // the one-line paragraphs: block number, whole text
};

// Cuts each one-line paragraph to the width of the text with "…" at its end;
// the whole text is then its tooltip. Each is cut afresh from its whole text.
void elide(QTextDocument* doc, const std::vector<std::pair<int, QString>>& single) {
  const qreal width = doc->textWidth() - 2 * doc->documentMargin() - 1;
  if (width <= 0) return;
  QFont bold = doc->defaultFont();
  bold.setBold(true);
  const QFontMetricsF fm(bold);
  for (const auto& [number, whole] : single) {
    const QString shown = fm.elidedText(whole, Qt::ElideRight, width);
    QTextBlock block = doc->findBlockByNumber(number);
    if (!block.isValid() || block.text() == shown) continue;
    QTextCursor c(block);
    c.movePosition(QTextCursor::EndOfBlock, QTextCursor::KeepAnchor);
    QTextCharFormat chars = block.charFormat();
    chars.setFontWeight(QFont::Bold);
    chars.setToolTip(shown == whole ? QString() : whole);
    c.insertText(shown, chars);
  }
}

text startText() {
  text t;
  t.area = new QTextEdit;
  t.area->setObjectName("text");
  t.area->setReadOnly(true);
  t.area->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  t.area->setTabChangesFocus(true);
  t.area->setFrameShape(QFrame::NoFrame);
  t.area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  t.area->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  t.area->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  t.area->viewport()->setAutoFillBackground(false);
  t.area->setAutoFillBackground(false);
  t.area->setAttribute(Qt::WA_TranslucentBackground);
  t.document = new QTextDocument(t.area);
  t.document->setDocumentMargin(0);
  t.document->setDefaultFont(t.area->font());
  t.document->setUndoRedoEnabled(false);
  // Lines never run past the edge: a word wider than the line breaks anywhere.
  QTextOption option = t.document->defaultTextOption();
  option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  t.document->setDefaultTextOption(option);
  t.cursor = QTextCursor(t.document);
  t.cursor.beginEditBlock();
  return t;
}

// One label as a paragraph: bold or plain, wrapped at word boundaries or
// kept on one line (cut with "…" when too wide), aligned to the leading edge,
// spaced like the box's items; numbers never break across lines.
void addParagraph(text& t, const present::Row& r, int spacing) {
  QTextBlockFormat block;
  block.setAlignment(Qt::AlignLeading);
  block.setBottomMargin(spacing);
  QTextCharFormat chars;
  chars.setFontWeight(r.Bold ? QFont::Bold : QFont::Normal);
  if (t.empty) {
    t.cursor.setBlockFormat(block);
    t.cursor.setBlockCharFormat(chars);
    t.empty = false;
  } else {
    t.cursor.insertBlock(block, chars);
  }
  const QString shown = screenText(r.Text, false);
  t.cursor.insertText(shown, chars);
  if (!r.Wrap) t.single.emplace_back(t.cursor.blockNumber(), shown);
}

// Hands the filled text to its area, which keeps the height of its text.
void finishText(text& t) {
  if (!t.document) return;
  // The box's spacing follows the last paragraph, not its own margin.
  QTextBlockFormat last = t.cursor.blockFormat();
  last.setBottomMargin(0);
  t.cursor.setBlockFormat(last);
  t.cursor.endEditBlock();
  QTextEdit* area = t.area;
  // On every new width: cut the one-line paragraphs again, then keep the height of the text.
  auto fit = [area, single = std::move(t.single)] {
    QTextDocument* doc = area->document();
    elide(doc, single);
    area->setFixedHeight(static_cast<int>(std::ceil(doc->size().height())) + 2 * area->frameWidth());
  };
  QObject::connect(t.document->documentLayout(), &QAbstractTextDocumentLayout::documentSizeChanged, area, fit);
  area->setDocument(t.document);
  area->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  fit();
  t = text{};
}

// The frame of a screen: a vertical box with the standard spacing, in a
// container with the standard inner margin, in a scroll container that
// scrolls vertically only.
QScrollArea* newScreen(QVBoxLayout*& box) {
  auto* scroll = new QScrollArea;
  scroll->setWidgetResizable(true);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->setFrameShape(QFrame::NoFrame);
  auto* inner = new QWidget;
  inner->setObjectName("screen");
  box = new QVBoxLayout(inner);
  scroll->setWidget(inner);
  return scroll;
}

// Makes content the window's whole content; keyboard users land on first.
void setContent(QMainWindow* win, QWidget* content, QWidget* first) {
  win->setCentralWidget(content);  // the old content is deleted once control returns to the event loop
  if (first != nullptr) first->setFocus();
}

}  // namespace

void UI::run(std::chrono::steady_clock::duration deadline,
             std::function<tasks::Done(const client::Context&)> work,
             std::function<tasks::Done(std::string message)> fail) {
  auto showFailure = fail;
  const bool started = tasks::Start(workers, deadline, std::move(work), std::move(fail), [h = handover](tasks::Done done) {
    std::lock_guard lock(h->mu);
    // The receiver is the context of the handed function: once it is deleted,
    // what was handed over and has not run yet is dropped.
    if (h->receiver != nullptr) QMetaObject::invokeMethod(h->receiver, std::move(done), Qt::QueuedConnection);
  });
  if (!started) {
    if (tasks::Done done = showFailure(std::string(tasks::kNoThread))) done();
  }
}

UI::UI() : handover(std::make_shared<Handover>()), workers(std::make_shared<tasks::Pool>()) {
  handover->receiver = new QObject;
  browse = [](const QUrl& url) { QDesktopServices::openUrl(url); };
  askSave = [this](const QString& name, const QStringList& filters) {
    QFileDialog dialog(win, QText(present::kExportTitle));
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.setNameFilters(filters);
    const QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    dialog.setDirectory(QDir(documents).exists() ? documents : QDir::homePath());
    dialog.selectFile(name);
    // The name's extension follows the chosen filter; a name typed without
    // one gets the filter's, so that the dialog asks before replacing a file.
    auto follow = [&dialog](const QString& filter) {
      for (const present::ExportFilter& f : present::kExportFilters) {
        if (QText(f.Text) == filter) dialog.setDefaultSuffix(QText(report::document::Extension(f.Format)));
      }
      const QStringList chosen = dialog.selectedFiles();
      if (chosen.size() != 1) return;
      const QString file = QFileInfo(chosen.constFirst()).fileName();
      const QString renamed = QText(present::ExportNameForFilter(file.toStdString(), filter.toStdString()));
      if (renamed != file) dialog.selectFile(renamed);
    };
    QObject::connect(&dialog, &QFileDialog::filterSelected, &dialog, follow);
    dialog.selectNameFilter(filters.value(0));
    follow(filters.value(0));
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return SaveAnswer{};
    return SaveAnswer{dialog.selectedFiles().constFirst(), dialog.selectedNameFilter()};
  };
  askPrint = [this](QPrinter& printer) {
    QPrintDialog dialog(&printer, win);
    dialog.setWindowTitle(QText(present::kPrintTitle));
    return dialog.exec() == QDialog::Accepted;
  };
}

UI::~UI() {
  QObject* receiver;
  {
    std::lock_guard lock(handover->mu);
    receiver = std::exchange(handover->receiver, nullptr);
  }
  delete receiver;  // drops what was handed over but has not run yet
  // The requests under way are cancelled; their tasks end before the program
  // does, unless one is stuck past kCloseWait.
  tasks::Close(*workers, tasks::kCloseWait);
}

void UI::start() {
  QWidget* root = home();
  setContent(win, root, root->findChild<QPlainTextEdit*>("entry"));
}

namespace {

// The idea's entry: MinRows rows of text are in view; more text scrolls inside it.
QPlainTextEdit* newIdeaEntry(const present::Row& r) {
  auto* e = new QPlainTextEdit;
  e->setPlaceholderText(QText(r.Text));
  e->setWordWrapMode(r.Wrap ? QTextOption::WrapAtWordBoundaryOrAnywhere : QTextOption::NoWrap);
  e->setTabChangesFocus(true);
  e->setStyleSheet(EntryStyle());
  e->setAccessibleName(QText(r.Text));
  const QFontMetrics fm(e->font());
  const int frame = 2 * e->frameWidth() + 2 * static_cast<int>(e->document()->documentMargin()) + 8;
  e->setFixedHeight(fm.lineSpacing() * r.MinRows + frame);
  return e;
}

QLineEdit* newSearch(const present::Row& r) {
  auto* e = new QLineEdit;
  e->setObjectName(QText(r.Name));
  e->setPlaceholderText(QText(r.Text));
  e->setAccessibleName(QText(r.Text));
  e->setClearButtonEnabled(true);
  e->setStyleSheet(SearchStyle());
  return e;
}

// The list's box, holding the row's text until the list loads.
QWidget* newListBox(const present::Row& r) {
  auto* w = new QWidget;
  w->setObjectName("list");
  auto* v = new QVBoxLayout(w);
  v->setContentsMargins(0, 0, 0, 0);
  present::Row first;
  first.Text = r.Text;
  v->addWidget(newLabel(first));
  return w;
}

// Sends the idea in entry on a background task and shows the created
// analysis; submit is disabled meanwhile, status shows what went wrong.
void submitIdea(UI* ui, QPointer<QPlainTextEdit> entry, QPointer<QPushButton> submit, QPointer<QLabel> status) {
  if (!entry) return;
  present::Submission s = present::Submit(entry->toPlainText().toStdString());
  if (status) setLabelText(status, s.Status);
  if (!s.Send) return;
  if (submit) submit->setEnabled(false);
  ui->run(
      kCreateDeadline,
      [ui, api = ui->api, idea = std::move(s.Idea), submit, status](const client::Context& ctx) -> tasks::Done {
        client::Fetched<core::analysis::Analysis> created = api.Create(ctx, idea, "");
        return [ui, created = std::move(created), submit, status]() mutable {
          if (submit) submit->setEnabled(true);
          if (created.error) {
            if (status) setLabelText(status, client::ErrorText(created.error));
            return;
          }
          if (status) status->clear();
          ui->show(std::move(created.value));
        };
      },
      [submit, status](std::string message) -> tasks::Done {
        return [submit, status, message = std::move(message)] {
          if (submit) submit->setEnabled(true);
          if (status) setLabelText(status, message);
        };
      });
}

// Ctrl+Enter submits from anywhere on the screen.
void submitOnCtrlEnter(QWidget* root, QPointer<QPushButton> submit) {
  for (QKeySequence keys : {QKeySequence(Qt::CTRL | Qt::Key_Return), QKeySequence(Qt::CTRL | Qt::Key_Enter)}) {
    auto* sc = new QShortcut(keys, root);
    sc->setContext(Qt::WidgetWithChildrenShortcut);
    QObject::connect(sc, &QShortcut::activated, root, [submit] {
      if (submit && submit->isEnabled()) submit->click();
    });
  }
}

}  // namespace

QWidget* UI::home() {
  QVBoxLayout* box;
  QScrollArea* root = newScreen(box);
  QPointer<QPlainTextEdit> entry;
  QPointer<QPushButton> submit;
  QPointer<QLabel> status, counter;
  QPointer<QLineEdit> search;
  QPointer<QWidget> listBox;
  std::vector<std::pair<QPushButton*, present::Row>> buttons;

  for (const present::Row& r : present::HomeRows(web)) {
    switch (r.Kind) {
      case present::Kind::kLabel: {
        QLabel* l = newLabel(r);
        if (r.Name == "status") status = l;
        if (r.Name == "counter") {
          counter = l;
          setTextColour(l, "placeholder");
        }
        box->addWidget(l);
        break;
      }
      case present::Kind::kButton: {
        QPushButton* b = newButton(r);
        if (r.Action == present::Action::kSubmit) submit = b;
        buttons.emplace_back(b, r);
        box->addWidget(b);
        break;
      }
      case present::Kind::kSeparator:
        box->addWidget(newSeparator());
        break;
      case present::Kind::kEntry:
        entry = newIdeaEntry(r);
        box->addWidget(entry);
        break;
      case present::Kind::kSearch:
        search = newSearch(r);
        box->addWidget(search);
        break;
      case present::Kind::kListBox:
        listBox = newListBox(r);
        box->addWidget(listBox);
        break;
      case present::Kind::kChart:  // the home screen has none
        break;
    }
  }
  box->addStretch(1);  // items keep their heights; what is left over stays below them
  if (entry) entry->setObjectName("entry");

  if (entry && counter) {
    QObject::connect(entry, &QPlainTextEdit::textChanged, counter, [entry, counter] {
      present::Counter c = present::IdeaCounter(entry->toPlainText().toStdString());
      setLabelText(counter, c.Text);
      setTextColour(counter, c.Over ? "error" : "placeholder");
    });
  }
  if (search && listBox) {
    QObject::connect(search, &QLineEdit::textChanged, listBox, [listBox](const QString& query) {
      filterList(listBox, query);
    });
  }

  for (auto& [b, r] : buttons) {
    if (r.Action == present::Action::kSubmit) {
      QObject::connect(b, &QPushButton::clicked, b, [this, entry, submit, status] {
        submitIdea(this, entry, submit, status);
      });
    } else if (r.Action == present::Action::kOpenURL) {
      b->setObjectName("web");
      QObject::connect(b, &QPushButton::clicked, b, [this, target = r.Target] { openURL(target); });
    }
  }
  submitOnCtrlEnter(root, submit);

  loadList(listBox);
  return root;
}

void UI::loadList(QPointer<QWidget> box) {
  auto finish = [this, box](present::ListLoad loaded) -> tasks::Done {
    return [this, loaded = std::move(loaded), box] {
      if (!loaded.Error) list = loaded.Entries;
      if (!box) return;  // its screen was replaced meanwhile
      fillList(box, loaded);
    };
  };
  run(
      kFetchDeadline,
      [api = api, finish](const client::Context& ctx) -> tasks::Done {
        client::Fetched<std::vector<core::store::Summary>> got = api.List(ctx, "");
        present::ListLoad loaded;
        if (got.error) {
          loaded.Error = client::ErrorText(got.error);
        } else {
          loaded.Entries = std::move(got.value);
        }
        return finish(std::move(loaded));
      },
      [finish](std::string message) -> tasks::Done {
        present::ListLoad failed;
        failed.Error = std::move(message);
        return finish(std::move(failed));
      });
}

void UI::fillList(QWidget* box, const present::ListLoad& loaded) {
  auto* v = static_cast<QVBoxLayout*>(box->layout());
  while (QLayoutItem* item = v->takeAt(0)) {
    delete item->widget();
    delete item;
  }
  // In the Tab order the list's buttons come between the search field and the web button.
  QWidget* screen = box->parentWidget();
  QWidget* previous = screen->findChild<QLineEdit*>("search", Qt::FindDirectChildrenOnly);
  if (previous == nullptr) previous = screen->findChild<QPushButton*>("submit", Qt::FindDirectChildrenOnly);
  QWidget* next = screen->findChild<QPushButton*>("web", Qt::FindDirectChildrenOnly);
  size_t index = 0;
  for (const present::Row& r : present::ListRows(loaded, localOffset)) {
    QPushButton* b = nullptr;
    if (r.Kind == present::Kind::kLabel) {
      v->addWidget(newLabel(r));
      continue;
    }
    if (r.Action == present::Action::kRetry) {
      b = newButton(r);
      b->setAutoDefault(true);
      QPointer<QWidget> again = box;
      QObject::connect(b, &QPushButton::clicked, box, [this, again] {
        if (!again) return;
        // Keyboard users stay on the screen: the search field above the list takes the focus.
        if (auto* search = again->parentWidget()->findChild<QLineEdit*>("search", Qt::FindDirectChildrenOnly)) {
          search->setFocus();
        }
        auto* layout = again->layout();
        while (QLayoutItem* item = layout->takeAt(0)) {
          if (QWidget* w = item->widget()) {
            w->hide();
            w->deleteLater();  // the button itself is among them
          }
          delete item;
        }
        present::Row loading;
        loading.Text = std::string(present::kLoading);
        layout->addWidget(newLabel(loading));
        loadList(again);
      });
    } else {
      b = newEntry(r, loaded.Entries[index++].Title);
      QObject::connect(b, &QPushButton::clicked, b, [this, id = r.Target] { open(id); });
    }
    v->addWidget(b);
    if (previous != nullptr) QWidget::setTabOrder(previous, b);
    previous = b;
  }
  if (previous != nullptr && next != nullptr) QWidget::setTabOrder(previous, next);
  if (index > 0) {
    present::Row none;
    none.Text = std::string(present::kNoMatches);
    none.Name = "nomatch";
    QLabel* l = newLabel(none);
    l->setVisible(false);
    v->addWidget(l);
    if (auto* search = screen->findChild<QLineEdit*>("search", Qt::FindDirectChildrenOnly)) {
      filterList(box, search->text());
    }
  }
}

void UI::open(const std::string& id) {
  run(
      kFetchDeadline,
      [this, api = api, id](const client::Context& ctx) -> tasks::Done {
        client::Fetched<core::analysis::Analysis> got = api.Get(ctx, id);
        return [this, got = std::move(got)]() mutable {
          if (got.error) {
            showError(client::ErrorText(got.error));
            return;
          }
          show(std::move(got.value));
        };
      },
      [this](std::string message) -> tasks::Done { return [this, message = std::move(message)] { showError(message); }; });
}

void UI::show(core::analysis::Analysis analysis) {
  // The buttons export and print the record as shown.
  auto record = std::make_shared<const core::analysis::Analysis>(std::move(analysis));
  const core::analysis::Analysis& a = *record;
  QVBoxLayout* box;
  QScrollArea* root = newScreen(box);
  QPointer<QPushButton> back, exporter, printer;
  text text;
  for (const present::Row& r : present::ViewRows(a, web)) {
    switch (r.Kind) {
      case present::Kind::kLabel:
        if (!text.document) {
          text = startText();
          box->addWidget(text.area);
        }
        addParagraph(text, r, box->spacing());
        break;
      case present::Kind::kButton: {
        finishText(text);
        QPushButton* b = newButton(r);
        if (r.Action == present::Action::kBack) {
          back = b;
          b->setObjectName("back");
          QObject::connect(b, &QPushButton::clicked, b, [this] { start(); });
        } else if (r.Action == present::Action::kExport) {
          exporter = b;
          QObject::connect(b, &QPushButton::clicked, b, [this, record] { exportAnalysis(*record); });
        } else if (r.Action == present::Action::kPrint) {
          printer = b;
          QObject::connect(b, &QPushButton::clicked, b, [this, record] { print(*record); });
        } else {
          b->setObjectName("web");
          QObject::connect(b, &QPushButton::clicked, b, [this, target = r.Target] { openURL(target); });
        }
        box->addWidget(b);
        break;
      }
      case present::Kind::kSeparator:
        finishText(text);
        box->addWidget(newSeparator());
        break;
      case present::Kind::kChart:
        finishText(text);
        if (std::optional<report::chart::ProjectionChart> chart = present::ViewChart(a)) {
          box->addWidget(new ChartView(std::move(*chart)));
        }
        break;
      case present::Kind::kEntry:
      case present::Kind::kSearch:
      case present::Kind::kListBox:
        break;
    }
  }
  finishText(text);
  box->addStretch(1);
  // Ctrl+S exports, Ctrl+P prints.
  for (auto [keys, button] : {std::pair{QKeySequence(QKeySequence::Save), exporter},
                              std::pair{QKeySequence(QKeySequence::Print), printer}}) {
    auto* sc = new QShortcut(keys, root);
    sc->setContext(Qt::WindowShortcut);
    QObject::connect(sc, &QShortcut::activated, root, [button = button] {
      if (button) button->click();
    });
  }
  // Escape or Alt+Left goes back.
  for (QKeySequence keys : {QKeySequence(Qt::Key_Escape), QKeySequence(QKeySequence::Back)}) {
    auto* sc = new QShortcut(keys, root);
    sc->setContext(Qt::WindowShortcut);
    QObject::connect(sc, &QShortcut::activated, root, [back] {
      if (back) back->click();
    });
  }
  setContent(win, root, back);
}

void UI::exportAnalysis(const core::analysis::Analysis& a) {
  QStringList filters;
  for (const present::ExportFilter& f : present::kExportFilters) filters << QText(f.Text);
  const SaveAnswer answer = askSave ? askSave(QText(present::ExportFileName(a.Title)), filters) : SaveAnswer{};
  const std::optional<present::ExportTarget> target =
      present::ExportTo(QFile::encodeName(answer.path).toStdString(), answer.filter.toStdString());
  if (!target) return;  // cancelled
  const core::base::Result<std::string> done = present::Export(a, *target);
  if (!done.ok()) {
    showError(done.error().message);
    return;
  }
  QStatusBar* bar = win->statusBar();
  if (!bar->property("hides").isValid()) {
    bar->setProperty("hides", true);
    bar->setSizeGripEnabled(false);
    // The bar is seen only while it says something.
    QObject::connect(bar, &QStatusBar::messageChanged, bar, [bar](const QString& m) { bar->setVisible(!m.isEmpty()); });
  }
  bar->showMessage(QText(*done), 8000);
  bar->show();
}

void UI::print(const core::analysis::Analysis& a) {
  QPrinter printer(QPrinter::HighResolution);
  printer.setPageSize(QPageSize(QPageSize::A4));
  printer.setPageMargins(QMarginsF(20, 20, 20, 20), QPageLayout::Millimeter);
  printer.setDocName(QText(core::base::text::Displayable(a.Title)));
  if (!askPrint || !askPrint(printer)) return;
  std::unique_ptr<QTextDocument> doc = PrintDocument(a);
  if (!PrintOn(*doc, printer)) showError(std::string(present::kPrintFailed));
}

void UI::openURL(std::string_view address) {
  QUrl url(QText(address), QUrl::StrictMode);
  if (!url.isValid() || url.scheme().isEmpty()) return;
  if (browse) browse(url);
}

void UI::showError(const std::string& message) {
  // A long address in the message breaks rather than widening the dialog past the screen.
  auto* box = new QMessageBox(QMessageBox::Critical, QStringLiteral("Viga"), QText(present::BreakLongWords(message)),
                              QMessageBox::Ok, win);
  box->setObjectName("error");
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setTextFormat(Qt::PlainText);
  box->open();
}

}  // namespace app::ui
