#include <QAbstractTextDocumentLayout>
#include <QApplication>
#include <QDesktopServices>
#include <QFrame>
#include <QKeySequence>
#include <QLabel>
#include <QMainWindow>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QShortcut>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextEdit>
#include <QTextOption>
#include <QVBoxLayout>

#include <cmath>
#include <mutex>
#include <thread>
#include <utility>

#include "app/present/present.h"
#include "app/ui/ui.h"

namespace app::ui {

namespace present = app::present;

struct Handover {
  std::mutex mu;
  QObject* receiver = nullptr;  // null once the UI is gone
};

namespace {

// Runs work on a thread of its own; the function it returns is handed to the
// user-interface thread, unless the UI has gone meanwhile.
void task(const std::shared_ptr<Handover>& handover, std::function<std::function<void()>()> work) {
  std::thread([handover, work = std::move(work)] {
    std::function<void()> done = work();
    std::lock_guard lock(handover->mu);
    if (handover->receiver != nullptr) {
      QMetaObject::invokeMethod(handover->receiver, std::move(done), Qt::QueuedConnection);
    }
  }).detach();
}

// A button's text as Qt shows it: "&" would otherwise mark a shortcut letter.
QString buttonText(const std::string& text) { return QText(text).replace(QLatin1Char('&'), QLatin1String("&&")); }

QLabel* newLabel(const present::Row& r) {
  auto* l = new QLabel;
  l->setTextFormat(Qt::PlainText);  // outside text is never read as markup
  l->setText(QText(r.Text));
  l->setWordWrap(r.Wrap);
  l->setAlignment(Qt::AlignLeading | Qt::AlignTop);
  l->setTextInteractionFlags(Qt::TextSelectableByMouse);
  if (r.Bold) {
    QFont f = l->font();
    f.setBold(true);
    l->setFont(f);
  }
  return l;
}

QPushButton* newButton(const present::Row& r) {
  auto* b = new QPushButton(buttonText(r.Text));
  b->setAccessibleName(QText(r.Text));
  b->setAutoDefault(false);
  b->setStyleSheet(ButtonStyle(r.High, r.Align == present::Align::kLeading));
  return b;
}

QFrame* newSeparator() {
  auto* f = new QFrame;
  f->setFrameShape(QFrame::HLine);
  f->setFrameShadow(QFrame::Plain);
  f->setStyleSheet(SeparatorStyle());
  return f;
}

// A text that is not wrapped keeps one line; when it is wider than the window
// it is cut at the edge rather than widening the window, and shows whole as a tooltip.
void keepOneLine(QWidget* w, const std::string& text) {
  w->setSizePolicy(QSizePolicy::Ignored, w->sizePolicy().verticalPolicy());
  w->setMinimumWidth(0);
  w->setToolTip(QText(text));
}

// A run of labels between two buttons, drawn as the paragraphs of one
// read-only text area: the text can be selected across lines, and one text
// layout is far cheaper to build than a selectable label per line.
struct text {
  QTextEdit* area = nullptr;
  QTextDocument* document = nullptr;  // filled before the area shows it
  QTextCursor cursor;
  bool empty = true;  // no paragraph yet: the document's first block is still free
};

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
  t.cursor = QTextCursor(t.document);
  t.cursor.beginEditBlock();
  return t;
}

// One label as a paragraph: bold or plain, wrapped at word boundaries or
// kept on one line, aligned to the leading edge, spaced like the box's items.
void addParagraph(text& t, const present::Row& r, int spacing) {
  QTextBlockFormat block;
  block.setAlignment(Qt::AlignLeading);
  block.setNonBreakableLines(!r.Wrap);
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
  t.cursor.insertText(QText(r.Text), chars);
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
  auto fit = [area](const QSizeF& size) {
    area->setFixedHeight(static_cast<int>(std::ceil(size.height())) + 2 * area->frameWidth());
  };
  QObject::connect(t.document->documentLayout(), &QAbstractTextDocumentLayout::documentSizeChanged, area, fit);
  area->setDocument(t.document);
  fit(t.document->size());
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

UI::UI() : handover(std::make_shared<Handover>()) {
  handover->receiver = new QObject;
  browse = [](const QUrl& url) { QDesktopServices::openUrl(url); };
}

UI::~UI() {
  QObject* receiver;
  {
    std::lock_guard lock(handover->mu);
    receiver = std::exchange(handover->receiver, nullptr);
  }
  delete receiver;  // drops what was handed over but has not run yet
}

void UI::start() {
  QWidget* root = home();
  setContent(win, root, root->findChild<QPlainTextEdit*>("entry"));
}

QWidget* UI::home() {
  QVBoxLayout* box;
  QScrollArea* root = newScreen(box);
  QPointer<QPlainTextEdit> entry;
  QPointer<QPushButton> submit;
  QPointer<QLabel> status;
  QPointer<QWidget> listBox;
  std::vector<std::pair<QPushButton*, present::Row>> buttons;

  for (const present::Row& r : present::HomeRows(web)) {
    switch (r.Kind) {
      case present::Kind::kLabel: {
        QLabel* l = newLabel(r);
        if (r.Name == "status") status = l;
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
      case present::Kind::kEntry: {
        auto* e = new QPlainTextEdit;
        e->setPlaceholderText(QText(r.Text));
        e->setWordWrapMode(r.Wrap ? QTextOption::WordWrap : QTextOption::NoWrap);
        e->setTabChangesFocus(true);
        e->setStyleSheet(EntryStyle());
        e->setAccessibleName(QText(r.Text));
        const QFontMetrics fm(e->font());
        const int frame = 2 * e->frameWidth() + 2 * static_cast<int>(e->document()->documentMargin()) + 8;
        // MinRows rows of text are in view; more text scrolls inside the entry.
        e->setFixedHeight(fm.lineSpacing() * r.MinRows + frame);
        entry = e;
        box->addWidget(e);
        break;
      }
      case present::Kind::kListBox: {
        auto* w = new QWidget;
        w->setObjectName("list");
        auto* v = new QVBoxLayout(w);
        v->setContentsMargins(0, 0, 0, 0);
        present::Row first;
        first.Text = r.Text;
        v->addWidget(newLabel(first));
        listBox = w;
        box->addWidget(w);
        break;
      }
    }
  }
  box->addStretch(1);  // items keep their heights; what is left over stays below them
  if (entry) entry->setObjectName("entry");
  if (submit) submit->setObjectName("submit");
  if (status) status->setObjectName("status");

  for (auto& [b, r] : buttons) {
    if (r.Action == present::Action::kSubmit) {
      QObject::connect(b, &QPushButton::clicked, b, [this, entry, submit, status] {
        if (!entry) return;
        present::Submission s = present::Submit(entry->toPlainText().toStdString());
        if (status) status->setText(QText(s.Status));
        if (!s.Send) return;
        if (submit) submit->setEnabled(false);
        task(handover, [this, api = api, idea = std::move(s.Idea), submit, status]() -> std::function<void()> {
          auto ctx = client::WithTimeout(kCreateDeadline);
          core::analysis::Analysis a;
          client::Failure err = api.Do(ctx, "POST", "/v1/analyses", "", client::NewAnalysis{idea}, a);
          return [this, err = std::move(err), a = std::move(a), submit, status]() mutable {
            if (submit) submit->setEnabled(true);
            if (err) {
              if (status) status->setText(QText(client::ErrorText(err)));
              return;
            }
            if (status) status->clear();
            show(std::move(a));
          };
        });
      });
    } else if (r.Action == present::Action::kOpenURL) {
      b->setObjectName("web");
      QObject::connect(b, &QPushButton::clicked, b, [this, target = r.Target] { openURL(target); });
    }
  }

  // Ctrl+Enter submits from anywhere on the screen.
  for (QKeySequence keys : {QKeySequence(Qt::CTRL | Qt::Key_Return), QKeySequence(Qt::CTRL | Qt::Key_Enter)}) {
    auto* sc = new QShortcut(keys, root);
    sc->setContext(Qt::WidgetWithChildrenShortcut);
    QObject::connect(sc, &QShortcut::activated, root, [submit] {
      if (submit && submit->isEnabled()) submit->click();
    });
  }

  loadList(listBox);
  return root;
}

void UI::loadList(QPointer<QWidget> box) {
  task(handover, [this, api = api, box]() -> std::function<void()> {
    client::Fetched<std::vector<core::store::Summary>> loaded = api.List(client::WithTimeout(kFetchDeadline), "");
    return [this, loaded = std::move(loaded), box] {
      if (!loaded.error) list = loaded.value;
      if (!box) return;  // its screen was replaced meanwhile
      auto* v = static_cast<QVBoxLayout*>(box->layout());
      while (QLayoutItem* item = v->takeAt(0)) {
        delete item->widget();
        delete item;
      }
      // In the Tab order the list's buttons come between the submit and the web button.
      QWidget* screen = box->parentWidget();
      QWidget* previous = screen->findChild<QPushButton*>("submit", Qt::FindDirectChildrenOnly);
      QWidget* next = screen->findChild<QPushButton*>("web", Qt::FindDirectChildrenOnly);
      for (const present::Row& r : present::ListRows(loaded)) {
        if (r.Kind == present::Kind::kLabel) {
          v->addWidget(newLabel(r));
          continue;
        }
        QPushButton* b = newButton(r);
        keepOneLine(b, r.Text);
        QObject::connect(b, &QPushButton::clicked, b, [this, id = r.Target] { open(id); });
        v->addWidget(b);
        if (previous != nullptr) QWidget::setTabOrder(previous, b);
        previous = b;
      }
      if (previous != nullptr && next != nullptr) QWidget::setTabOrder(previous, next);
    };
  });
}

void UI::open(const std::string& id) {
  task(handover, [this, api = api, id]() -> std::function<void()> {
    client::Fetched<core::analysis::Analysis> got = api.Get(client::WithTimeout(kFetchDeadline), id);
    return [this, got = std::move(got)]() mutable {
      if (got.error) {
        showError(client::ErrorText(got.error));
        return;
      }
      show(std::move(got.value));
    };
  });
}

void UI::show(core::analysis::Analysis a) {
  QVBoxLayout* box;
  QScrollArea* root = newScreen(box);
  QPointer<QPushButton> back;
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
      case present::Kind::kEntry:
      case present::Kind::kListBox:
        break;
    }
  }
  finishText(text);
  box->addStretch(1);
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

void UI::openURL(std::string_view address) {
  QUrl url(QText(address), QUrl::StrictMode);
  if (!url.isValid() || url.scheme().isEmpty()) return;
  if (browse) browse(url);
}

void UI::showError(const std::string& message) {
  auto* box = new QMessageBox(QMessageBox::Critical, QStringLiteral("Viga"), QText(message), QMessageBox::Ok, win);
  box->setObjectName("error");
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setTextFormat(Qt::PlainText);
  box->open();
}

}  // namespace app::ui
