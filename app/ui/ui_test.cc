// The two screens on Qt's offscreen platform against a server on 127.0.0.1.
#include <QApplication>
#include <QLabel>
#include <QMainWindow>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QDeadlineTimer>
#include <QTest>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextEdit>
#include <QToolTip>
#include <QLayout>
#include <QLineEdit>
#include <QScrollBar>
#include <QShortcut>
#include <QFile>
#include <QPrinter>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include "app/present/present.h"
#include "app/testing/probe.h"
#include "app/ui/ui.h"
#include "testing/http_server.h"
#include "core/base/json.h"
#include "report/chart/chart.h"

namespace app::ui {
namespace {

using client::testing::JSONReply;
using client::testing::Reply;
using client::testing::Request;
using client::testing::Server;
using present::Row;

// One bound shared by `WAIT_FOR`, `Gate::Wait` and the window-activation wait, so a stuck
// condition fails the test instead of hanging it.
constexpr int kWait = 10000;  // milliseconds, for every bounded wait

// The lambda captures by reference, so `WaitFor` re-evaluates the condition until it holds or
// `kWait` runs out. `ASSERT_TRUE` then returns from the test body, so no later step runs on a
// state that never arrived.
#define WAIT_FOR(cond) ASSERT_TRUE(app::testing::WaitFor([&] { return static_cast<bool>(cond); }, kWait)) << "waited in vain for " #cond

// Reads the sample analysis whole and in binary, so its UTF-8 text reaches the parser unchanged.
// If the file cannot be opened, the result is an empty string.
std::string typicalAnalysis() {
  std::ifstream in(KAALUKODA_SOURCE_DIR "/tests/data/typical_analysis.json", std::ios::binary);
  std::stringstream buf;
  buf << in.rdbuf();
  return buf.str();
}

// Two entries cover the list's cases. The first is seeded and has a time, so it gets a sample mark
// and a date label. The second is not seeded, has no time, has a "/" in its id and an "&" in its
// title. The tests rely on each of these.
const char* kList = R"([{"id":"naide-energiajoogid","title":"Energiajookide müügikeeld alaealistele","seeded":true,
                         "updated_at":"2026-12-16T12:00:00Z"},
                        {"id":"oma/1","title":"Jalgrattakiiver & täiskasvanud","seeded":false}])";

// A latch the server's handlers wait on (at most kWait) until a test opens it.
struct Gate {
  // A shared future lets every handler thread wait on the same opening.
  std::promise<void> open;
  std::shared_future<void> opened = open.get_future().share();
  // Returns after `kWait` even if never opened, so a test that fails early does not leave the
  // server's handlers blocked. `Open` may run once only, because a second `set_value` throws.
  void Wait() const { opened.wait_for(std::chrono::milliseconds(kWait)); }
  void Open() { open.set_value(); }
};

// The service as the tests script it: the list, one analysis, create.
Reply serve(const Request& r, const std::string& analysis) {
  // Matched by prefix so any owner query is served. Any other target falls through to a 404 with a
  // detail, which is how "oma/1" fails to open.
  if (r.method == "GET" && r.target.starts_with("/v1/analyses?")) return JSONReply(200, kList);
  if (r.method == "GET" && r.target == "/v1/analyses/naide-energiajoogid") return JSONReply(200, analysis);
  if (r.method == "POST" && r.target == "/v1/analyses") return JSONReply(201, analysis);
  return JSONReply(404, R"({"detail":"pole"})");
}

class ScreensTest : public ::testing::Test {
 protected:
  // Each call builds a new UI record on the same window, which is why the table tests reset `ui`
  // between cases. `browse` is replaced so web addresses are recorded instead of opened. The
  // window must be active because the focus and key tests depend on it.
  void Launch(const std::string& base) {
    SetUpWindow(win);
    ui = app::ui::Launch(*qApp, win, Config{base, ""});
    ui->browse = [this](const QUrl& url) { opened.push_back(url.toString().toStdString()); };
    win.show();
    win.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&win, kWait));
    WAIT_FOR(screen()->isVisible());
  }
  void TearDown() override {
    // Dialogs are closed before the UI record goes, so none is left over the window for the next
    // test.
    app::testing::CloseDialogs();
    ui.reset();
  }

  QWidget* screen() const { return app::testing::Screen(win); }
  // The screen's content inside its scroll container, and the width it has to fit.
  QWidget* content() const { return static_cast<QScrollArea*>(screen())->widget(); }
  int viewportWidth() const { return static_cast<QScrollArea*>(screen())->viewport()->width(); }
  template <class W>
  W* find(const char* name) const {
    return app::testing::Find<W>(win, name);
  }
  QList<QPushButton*> entries() const { return app::testing::Entries(win); }
  QStringList labels() const { return app::testing::Texts(win); }
  // Counts by exact method and target prefix, so the prefix "/" counts every request of that
  // method.
  int count(const Server& server, const std::string& method, const std::string& prefix) const {
    int n = 0;
    for (const Request& r : server.Requests()) n += r.method == method && r.target.starts_with(prefix) ? 1 : 0;
    return n;
  }

  QMainWindow win;
  std::unique_ptr<UI> ui;
  std::vector<std::string> opened;
  const std::string analysis = typicalAnalysis();
};

TEST_F(ScreensTest, StartUpShowsTheList) {
  Server server([&](const Request& r) { return serve(r, analysis); });
  // The base is given with a trailing "//", and both the web address and the client's base come
  // back without it.
  Launch(server.URL() + "//");
  EXPECT_EQ(win.windowTitle(), "Kaalukoda");
  EXPECT_EQ(win.size(), QSize(440, 820));
  EXPECT_FALSE(win.windowIcon().isNull());
  EXPECT_EQ(ui->web, server.URL());
  EXPECT_EQ(ui->api.BaseURL, server.URL());
  // Waits for the second entry to be visible, not just created, before checking labels and focus.
  WAIT_FOR((entries().size()) == (2) && entries()[1]->isVisible());
  EXPECT_EQ(entries()[0]->accessibleName(), "Näidis · Energiajookide müügikeeld alaealistele");
  EXPECT_EQ(entries()[0]->findChild<QLabel*>("title")->text(), "Näidis · Energiajookide müügikeeld alaealistele");
  // Noon UTC is the same day in every zone of the program's users.
  ASSERT_NE(entries()[0]->findChild<QLabel*>("date"), nullptr);
  EXPECT_EQ(entries()[0]->findChild<QLabel*>("date")->text(), "16.12.2026");
  EXPECT_EQ(entries()[1]->findChild<QLabel*>("date"), nullptr);  // no time, no date
  // "&" is shown as it is, not as a shortcut mark.
  EXPECT_EQ(entries()[1]->accessibleName(), "Jalgrattakiiver & täiskasvanud");
  EXPECT_EQ(entries()[1]->findChild<QLabel*>("title")->text(), "Jalgrattakiiver & täiskasvanud");
  // The list record is filled from the same load, in the server's order.
  ASSERT_EQ(ui->list.size(), 2u);
  EXPECT_EQ(ui->list[1].ID, "oma/1");
  // The first request is the list load with an empty owner query. With an empty token, no actor
  // header is sent.
  EXPECT_EQ(server.Requests()[0].target, "/v1/analyses?owner=");
  EXPECT_FALSE(server.Requests()[0].Header("X-Zq-Actor"));
  // Tab goes from the entry to the submit button and the search field, through the list, to the web button.
  EXPECT_EQ(QApplication::focusWidget(), find<QPlainTextEdit>("entry"));
  std::vector<QWidget*> want = {find<QPushButton>("submit"), find<QLineEdit>("search"), entries()[0], entries()[1],
                                find<QPushButton>("web")};
  for (QWidget* w : want) {
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), w);
  }
}

TEST_F(ScreensTest, ListFailureAndEmptyList) {
  struct Case {
    const char* name;
    Reply reply;
    QString want;
  } cases[] = {
      {"empty list", JSONReply(200, "[]"), "Analüüse veel pole."},
      {"busy", JSONReply(503, "{}"), "Viga: teenus on hetkel hõivatud, proovi mõne sekundi pärast uuesti"},
      {"429 with detail", JSONReply(429, R"({"detail":"Oota minut."})"), "Oota minut."},
  };
  // Each case gets its own server and UI on the same window. `ui.reset()` at the end of the loop
  // lets the next `Launch` start clean.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Server server([&](const Request&) { return c.reply; });
    Launch(server.URL());
    WAIT_FOR(labels().contains(c.want));
    EXPECT_FALSE(labels().contains("Laadin analüüse…"));
    EXPECT_TRUE(entries().isEmpty());
    // A retry button appears only for the failures; an empty list is not an error.
    EXPECT_EQ(find<QPushButton>("retry") != nullptr, c.want != "Analüüse veel pole.");
    ui.reset();
  }
}

TEST_F(ScreensTest, ClickOpensTheViewAndBackBuildsAFreshHome) {
  Server server([&](const Request& r) { return serve(r, analysis); });
  Launch(server.URL());
  WAIT_FOR((entries().size()) == (2));
  // The draft is typed before leaving. The empty entry after Back shows that the home screen is
  // rebuilt, not kept.
  find<QPlainTextEdit>("entry")->setPlainText("mustand");
  QTest::mouseClick(entries()[0], Qt::LeftButton);
  WAIT_FOR(find<QPushButton>("back") && find<QPushButton>("back")->isVisible());
  EXPECT_TRUE(labels().contains("Energiajookide müügikeeld alaealistele"));
  EXPECT_TRUE(labels().contains("1. Hüpotees"));
  // The view's texts, in order and selectable.
  auto* text = find<QTextEdit>("text");
  ASSERT_NE(text, nullptr);
  EXPECT_TRUE(text->textInteractionFlags() & Qt::TextSelectableByMouse);
  EXPECT_TRUE(text->isReadOnly());
  auto analysis_record = core::base::json::Read<core::analysis::Analysis>(analysis);
  ASSERT_TRUE(analysis_record.ok());
  QStringList want;
  // The screen's labels must equal, in order, the labels `present::ViewRows` computes for the same
  // analysis. The view adds and drops nothing.
  for (const auto& l : present::Labels(present::ViewRows(*analysis_record, ""))) want << QString::fromStdString(l);
  EXPECT_EQ(labels(), want);
  // The document's first block is the title, bold and on one line.
  QTextBlock title = text->document()->begin();
  EXPECT_EQ(title.charFormat().fontWeight(), QFont::Bold);
  EXPECT_EQ(title.layout()->lineCount(), 1);

  QTest::mouseClick(find<QPushButton>("web"), Qt::LeftButton);
  ASSERT_EQ(opened.size(), 1u);
  // The web button's address is the base followed by the analysis path, as recorded by the
  // replaced `browse`.
  EXPECT_EQ(opened[0], server.URL() + "/analuus/naide-energiajoogid/hupotees");

  QTest::mouseClick(find<QPushButton>("back"), Qt::LeftButton);
  ASSERT_NE(find<QPlainTextEdit>("entry"), nullptr);
  EXPECT_EQ(find<QPlainTextEdit>("entry")->toPlainText(), "");
  EXPECT_EQ(find<QLabel>("status")->text(), "");
  EXPECT_TRUE(labels().contains("Laadin analüüse…"));
  WAIT_FOR((entries().size()) == (2));
  // Two list loads: one by the first home screen and one by the fresh home screen built by Back.
  EXPECT_EQ(count(server, "GET", "/v1/analyses?"), 2);
}

TEST_F(ScreensTest, EscapeAndAltLeftGoBack) {
  Server server([&](const Request& r) { return serve(r, analysis); });
  Launch(server.URL());
  // Each pass opens the analysis by id directly, then sends the key to the back button and waits
  // for the home entry again.
  for (auto [key, modifiers] : {std::pair{Qt::Key_Escape, Qt::NoModifier}, std::pair{Qt::Key_Left, Qt::AltModifier}}) {
    SCOPED_TRACE(key);
    ui->open("naide-energiajoogid");
    WAIT_FOR(find<QPushButton>("back") && find<QPushButton>("back")->isVisible());
    QTest::keyClick(find<QPushButton>("back"), key, modifiers);
    WAIT_FOR(find<QPlainTextEdit>("entry") && find<QPlainTextEdit>("entry")->isVisible());
  }
}

TEST_F(ScreensTest, TooShortIdeaSendsNothing) {
  Server server([&](const Request& r) { return serve(r, analysis); });
  Launch(server.URL());
  WAIT_FOR((entries().size()) == (2));
  // Trimmed, this text has 13 characters, below the 15 the status asks for. It is rejected before
  // any request, and the entry keeps it untrimmed.
  find<QPlainTextEdit>("entry")->setPlainText("  neliteist tht  ");
  QTest::mouseClick(find<QPushButton>("submit"), Qt::LeftButton);
  EXPECT_EQ(find<QLabel>("status")->text(), "Kirjelda ideed vähemalt 15 tähemärgiga.");
  EXPECT_TRUE(find<QPushButton>("submit")->isEnabled());
  EXPECT_EQ(count(server, "POST", "/"), 0);
  EXPECT_EQ(find<QPlainTextEdit>("entry")->toPlainText(), "  neliteist tht  ");
}

// The gate holds the POST reply, so the disabled button and the busy status can be checked while
// the call is under way.
TEST_F(ScreensTest, SubmitDisablesTheButtonUntilTheReply) {
  struct Case {
    const char* name;
    Reply reply;
    QString status;  // empty: the analysis view is shown
  } cases[] = {
      {"success", JSONReply(201, analysis), ""},
      {"success with an empty body is a failure, not an empty view", JSONReply(201, ""),
       "Viga: analüüsiteenuse vastus on tühi"},
      {"429 with detail", JSONReply(429, R"({"status":429,"title":"Too Many","detail":"Liiga palju päringuid."})"),
       "Liiga palju päringuid."},
      {"500 with title", JSONReply(500, R"({"title":"Sisemine"})"), "Viga: API 500 Sisemine"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The gate is declared before the server, so the server that refers to it is destroyed first
    // at the end of each iteration.
    Gate gate;
    Server server([&](const Request& r) {
      if (r.method != "POST") return serve(r, analysis);
      gate.Wait();
      return c.reply;
    });
    Launch(server.URL());
    auto* entry = find<QPlainTextEdit>("entry");
    entry->setFocus();
    // The entry's spaces and newline are trimmed from the sent idea, as the body check below
    // shows, while the entry keeps them after a failure.
    entry->setPlainText("  Energiajookide müük alaealistele keelata \n");
    QTest::keyClick(entry, Qt::Key_Return, Qt::ControlModifier);
    EXPECT_FALSE(find<QPushButton>("submit")->isEnabled());
    EXPECT_EQ(find<QLabel>("status")->text(), "Analüüsin… (keelemudel ja Statistikaameti andmed, kuni minut)");
    // Waiting for exactly one POST before the second Ctrl+Enter makes the final count of 1 show
    // that the second press sent nothing.
    WAIT_FOR((count(server, "POST", "/v1/analyses")) == (1));
    // A second Ctrl+Enter while the first is under way sends nothing.
    QTest::keyClick(entry, Qt::Key_Return, Qt::ControlModifier);
    gate.Open();
    // An empty expected status means the analysis view replaced the home screen. Otherwise the
    // button comes back and the status holds the error.
    if (c.status.isEmpty()) {
      WAIT_FOR(find<QPushButton>("back") && find<QPushButton>("back")->isVisible());
    } else {
      WAIT_FOR(find<QPushButton>("submit")->isEnabled());
      EXPECT_EQ(find<QLabel>("status")->text(), c.status);
      EXPECT_EQ(entry->toPlainText(), "  Energiajookide müük alaealistele keelata \n");
    }
    for (const Request& r : server.Requests()) {
      if (r.method == "POST") {
        EXPECT_EQ(r.body, R"({"idea":"Energiajookide müük alaealistele keelata"})");
      }
    }
    EXPECT_EQ(count(server, "POST", "/"), 1);
    ui.reset();
  }
}

TEST_F(ScreensTest, OpenFailureShowsAnErrorDialog) {
  Server server([&](const Request& r) { return serve(r, analysis); });
  Launch(server.URL());
  WAIT_FOR((entries().size()) == (2));
  QWidget* home = screen();
  // The slash in "oma/1" is sent percent-encoded, as the count below shows. The error goes to a
  // dialog, and the home screen stays.
  QTest::mouseClick(entries()[1], Qt::LeftButton);  // "oma/1" is not there: 404
  QMessageBox* box = nullptr;
  WAIT_FOR((box = win.findChild<QMessageBox*>("error")) != nullptr);
  EXPECT_EQ(box->text(), "Viga: ei leitud");
  EXPECT_EQ(box->icon(), QMessageBox::Critical);
  EXPECT_EQ(screen(), home);
  EXPECT_EQ(count(server, "GET", "/v1/analyses/oma%2F1"), 1);
  box->close();
}

TEST_F(ScreensTest, LateListAfterTheScreenWasReplaced) {
  Gate gate;
  Server server([&](const Request& r) {
    // Only list loads wait, so the analysis opens while the first home screen's list is still
    // held.
    if (r.target.starts_with("/v1/analyses?")) gate.Wait();
    return serve(r, analysis);
  });
  Launch(server.URL());
  QPointer<QWidget> home = screen();
  ui->open("naide-energiajoogid");
  WAIT_FOR(find<QPushButton>("back") && find<QPushButton>("back")->isVisible());
  // `QPointer` turns null when the replaced home widget is deleted. The late list then has no box
  // to fill, yet `ui->list` is still updated and the view remains.
  WAIT_FOR(home.isNull());  // the old home screen is gone
  gate.Open();
  WAIT_FOR((ui->list.size()) == (size_t{2}));
  EXPECT_NE(find<QPushButton>("back"), nullptr);  // the view stays
}

// An exception on a call's thread ends neither the thread's hand-over nor the
// program: it becomes the error the screen shows, on the UI thread.
TEST_F(ScreensTest, AnExceptionInACallBecomesTheErrorShown) {
  Server server([&](const Request& r) { return serve(r, analysis); });
  Launch(server.URL());
  WAIT_FOR((entries().size()) == (2));
  QWidget* home = screen();
  bool onUIThread = false;
  // The work throws on its own thread. The message passed to `fail`, and so the text shown, is
  // `tasks::kFailed` and not the exception's own text.
  ui->run(
      kFetchDeadline, [](const client::Context&) -> tasks::Done { throw std::runtime_error("katki"); },
      [&](std::string message) -> tasks::Done {
        // `message` is copied into the closure because it runs later on the UI thread. The
        // by-reference captures point to locals and `ui`, which outlive the wait below.
        return [&, message] {
          onUIThread = QThread::currentThread() == qApp->thread();
          ui->showError(message);
        };
      });
  QMessageBox* box = nullptr;
  WAIT_FOR((box = win.findChild<QMessageBox*>("error")) != nullptr);
  EXPECT_EQ(box->text(), QText(tasks::kFailed));
  EXPECT_TRUE(onUIThread);
  EXPECT_EQ(screen(), home);
  box->close();
}

// When the UI goes, the call under way is cancelled and its thread waited
// for: nothing of it outlives the UI, and its late failure touches no widget.
TEST_F(ScreensTest, ClosingWaitsForTheCallsUnderWay) {
  std::atomic<int> lists{0};
  Server server([&](const Request& r) {
    // `fetch_add` returns the old value, so the first load is answered and the second one, with
    // old value 1, is held.
    if (r.target.starts_with("/v1/analyses?") && lists.fetch_add(1) == 1) {
      Reply held;
      held.hold = true;  // the second list load never gets an answer
      return held;
    }
    return serve(r, analysis);
  });
  Launch(server.URL());
  WAIT_FOR((entries().size()) == (2));
  // A copy of the pool's `shared_ptr` keeps it readable after the UI record is gone.
  std::shared_ptr<tasks::Pool> pool = ui->workers;
  QPointer<QWidget> box = find<QWidget>("list");
  ASSERT_FALSE(box.isNull());
  ui->loadList(box);
  WAIT_FOR(lists.load() == 2);
  // At that point, only the held load's thread is still counted as running.
  WAIT_FOR(tasks::Running(*pool) == 1);  // the first load's thread has ended, the held one runs
  const QStringList before = labels();
  // The reset must cancel the held call and wait for its thread: no thread runs afterwards.
  // Processing and sending posted events would deliver anything handed over, and the unchanged
  // labels show that nothing was.
  ui.reset();
  EXPECT_EQ(tasks::Running(*pool), 0);
  QCoreApplication::processEvents();
  QCoreApplication::sendPostedEvents();
  EXPECT_EQ(labels(), before);
}

// A failure whose text holds a long address: the texts wrap inside the window.
TEST_F(ScreensTest, LongErrorsWrapInsideTheWindow) {
  // 160 characters without a space force the texts to wrap inside a word, not only at spaces.
  const std::string address = "https://kaalukoda.example/v1/analyses?owner=&" + std::string(160, 'x');
  const std::string body = R"({"title":"Sisemine viga aadressil )" + address + R"("})";
  Server server([&](const Request&) { return JSONReply(500, body); });
  Launch(server.URL());
  const QString want = QString::fromStdString("Viga: API 500 Sisemine viga aadressil " + address);
  WAIT_FOR(labels().contains(want));
  find<QPlainTextEdit>("entry")->setPlainText("Energiajookide müük alaealistele keelata");
  QTest::mouseClick(find<QPushButton>("submit"), Qt::LeftButton);
  // The submit failure carries the same text into the status label, so both error texts are on
  // screen together.
  WAIT_FOR(app::testing::Readable(find<QLabel>("status")->text()) == want);
  QTest::qWait(50);  // the layout settles

  const int width = viewportWidth();
  EXPECT_LE(content()->minimumSizeHint().width(), width);
  EXPECT_LE(content()->layout()->minimumSize().width(), width);
  EXPECT_EQ(content()->width(), width);
  // Every visible descendant's right edge, mapped into the content, must lie within the viewport
  // width.
  for (QWidget* w : content()->findChildren<QWidget*>()) {
    if (!w->isVisible()) continue;
    SCOPED_TRACE(w->metaObject()->className() + std::string(" ") + w->objectName().toStdString());
    EXPECT_LE(w->mapTo(content(), QPoint(w->width(), 0)).x(), width);
  }
  // Both error texts take several lines.
  QLabel* status = find<QLabel>("status");
  // Taller than two line spacings means three lines or more.
  EXPECT_GT(status->height(), 2 * status->fontMetrics().lineSpacing());
  EXPECT_NE(find<QPushButton>("retry"), nullptr);
}

TEST_F(ScreensTest, LongTitlesWrapInsideTheirEntries) {
  const std::string title = "Kiivrikohustus elektritõukerataste kasutajatele alla 16 aasta ja " + std::string(60, 'x');
  const std::string list = R"([{"id":"a","title":")" + title + R"(","seeded":true,"updated_at":"2026-12-16T12:00:00Z"}])";
  Server server([&](const Request&) { return JSONReply(200, list); });
  Launch(server.URL());
  WAIT_FOR(entries().size() == 1 && entries()[0]->isVisible());
  QTest::qWait(50);  // the layout settles
  QPushButton* entry = entries()[0];
  auto* label = entry->findChild<QLabel*>("title");
  // A seeded entry gets the sample prefix before its title.
  EXPECT_EQ(app::testing::Readable(label->text()).toStdString(), "Näidis · " + title);
  EXPECT_GT(label->height(), 2 * label->fontMetrics().lineSpacing());  // three lines or more
  EXPECT_TRUE(entry->rect().contains(label->geometry())) << entry->height() << " " << label->geometry().bottom();
  EXPECT_TRUE(entry->rect().contains(entry->findChild<QLabel*>("date")->geometry()));
  EXPECT_LE(entry->mapTo(content(), QPoint(entry->width(), 0)).x(), viewportWidth());
  EXPECT_LE(content()->minimumSizeHint().width(), viewportWidth());
}

TEST_F(ScreensTest, RetryLoadsTheListAgain) {
  std::atomic<int> lists{0};
  Server server([&](const Request& r) {
    // The post-increment makes only the first list load fail with 503; the retry is served
    // normally.
    if (r.target.starts_with("/v1/analyses?") && lists++ == 0) return JSONReply(503, "{}");
    return serve(r, analysis);
  });
  Launch(server.URL());
  WAIT_FOR(find<QPushButton>("retry") && find<QPushButton>("retry")->isVisible());
  EXPECT_TRUE(entries().isEmpty());
  find<QPushButton>("retry")->setFocus();
  QTest::keyClick(find<QPushButton>("retry"), Qt::Key_Return);
  // After Return on retry, focus moves to the search field, which is the next stop in the Tab
  // order.
  EXPECT_EQ(QApplication::focusWidget(), find<QLineEdit>("search"));
  WAIT_FOR(entries().size() == 2);
  EXPECT_FALSE(labels().contains("Viga: teenus on hetkel hõivatud, proovi mõne sekundi pärast uuesti"));
  EXPECT_EQ(count(server, "GET", "/v1/analyses?"), 2);
}

TEST_F(ScreensTest, EnterReturnAndSpaceOpenTheFocusedEntry) {
  Server server([&](const Request& r) { return serve(r, analysis); });
  // The same server serves each key. Every pass launches a new UI and resets it once the view is
  // shown.
  for (Qt::Key key : {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Space}) {
    SCOPED_TRACE(key);
    Launch(server.URL());
    WAIT_FOR(entries().size() == 2);
    entries()[0]->setFocus();
    QTest::keyClick(entries()[0], key);
    WAIT_FOR(find<QPushButton>("back") && find<QPushButton>("back")->isVisible());
    ui.reset();
  }
}

TEST_F(ScreensTest, SearchFiltersTheListByTitle) {
  Server server([&](const Request& r) { return serve(r, analysis); });
  Launch(server.URL());
  WAIT_FOR(entries().size() == 2 && entries()[1]->isVisible());
  struct Case {
    const char* query;
    std::vector<bool> shown;
    bool none;  // "Otsingule vastavaid analüüse pole." is shown
  } cases[] = {
      {"MÜÜGIKEELD", {true, false}, false},
      {"jalgratta", {false, true}, false},
      {"näidis", {false, false}, true},  // the sample mark is not part of the title
      {"", {true, true}, false},
  };
  auto* search = find<QLineEdit>("search");
  ASSERT_NE(search, nullptr);
  EXPECT_EQ(search->placeholderText(), "Otsi pealkirja järgi");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    // Each `setText` filters right away, since visibility is checked on the next lines with no
    // wait. Matching ignores case, including "Ü", and skips the sample mark.
    search->setText(QString::fromUtf8(c.query));  // as typed: every change filters
    std::vector<bool> shown;
    for (QPushButton* b : entries()) shown.push_back(b->isVisible());
    EXPECT_EQ(shown, c.shown);
    EXPECT_EQ(find<QLabel>("nomatch")->isVisible(), c.none);
  }
}

TEST_F(ScreensTest, IdeaCounterAndTheLimit) {
  Server server([&](const Request& r) { return serve(r, analysis); });
  Launch(server.URL());
  auto* entry = find<QPlainTextEdit>("entry");
  auto* counter = find<QLabel>("counter");
  ASSERT_NE(counter, nullptr);
  // The limit is 2 000, with a no-break space as group separator. "Energiajookide müük" has 19
  // characters, so 1 981 remain. With 2 013 characters, the counter reads 13 over and turns to the
  // error colour.
  EXPECT_EQ(counter->text(), QString::fromUtf8("2\u00a0000 tähemärki jäänud"));
  entry->setPlainText("Energiajookide müük");
  EXPECT_EQ(counter->text(), QString::fromUtf8("1\u00a0981 tähemärki jäänud"));
  EXPECT_EQ(counter->palette().color(QPalette::WindowText), ThemeColour("placeholder"));
  entry->setPlainText(QString(2013, QLatin1Char('a')));
  EXPECT_EQ(counter->text(), "13 tähemärki üle piiri");
  EXPECT_EQ(counter->palette().color(QPalette::WindowText), ThemeColour("error"));
  // An over-long idea is refused locally. The button stays enabled, and the short wait gives any
  // stray POST time to reach the server before the count.
  QTest::mouseClick(find<QPushButton>("submit"), Qt::LeftButton);
  EXPECT_EQ(app::testing::Readable(find<QLabel>("status")->text()),
            "Idee on liiga pikk: lubatud on kuni 2 000 tähemärki, praegu 2 013.");
  EXPECT_TRUE(find<QPushButton>("submit")->isEnabled());
  QTest::qWait(50);
  EXPECT_EQ(count(server, "POST", "/"), 0);
}

TEST_F(ScreensTest, CtrlQClosesTheWindow) {
  Server server([&](const Request& r) { return serve(r, analysis); });
  for (bool view : {false, true}) {
    SCOPED_TRACE(view ? "view" : "home");
    Launch(server.URL());
    if (view) {
      ui->open("naide-energiajoogid");
      WAIT_FOR(find<QPushButton>("back") && find<QPushButton>("back")->hasFocus());
    }
    // Ctrl+Q goes to whichever widget has focus: the entry at home, or the back button in the
    // view.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Q, Qt::ControlModifier);
    EXPECT_FALSE(win.isVisible());
    ui.reset();
  }
  // `Launch` ran `SetUpWindow` twice on this window, yet there is one quit shortcut, so repeated
  // set-up does not add another.
  EXPECT_EQ(win.findChildren<QShortcut*>("quit").size(), 1);
}

// An analysis whose texts are wider than the window.
std::string wideAnalysis() {
  // A long title, a question with a long unbroken word, a long indicator and a high bound of seven
  // digits. Together they test cutting, wrapping and digit grouping.
  return R"({"id":"lai","title":"Alkoholi jaemüügi ajapiirangu laiendamine kõigile kauplustele ja tanklatele üle kogu Eesti",
    "questions":[{"text":"Kas andmed on aadressil https://andmed.stat.ee/et/stat/rahvastik__rahvastikunaitajad-ja-koosseis__rahvaarv-ja-rahvastiku-koosseis ajakohased?"}],
    "indicator":"alkoholi liigtarvitajad vanuses 18–64 kõigis maakondades kokku",
    "result":{"scenarios":[{"name":"Baasstsenaarium: muudatust ei tehta","end":{"year":2029,"low":14473,"central":22215,"high":31364},"diff_pct":0},
                           {"name":"Ajapiirang","end":{"year":2029,"low":7960,"central":15995,"high":1234567},"diff_pct":-0.28}]}})";
}

TEST_F(ScreensTest, ViewNeverScrollsSideways) {
  Server server([&](const Request& r) { return serve(r, analysis); });
  Launch(server.URL());
  auto a = core::base::json::Read<core::analysis::Analysis>(wideAnalysis());
  ASSERT_TRUE(a.ok()) << a.error().message;
  ui->show(*a);
  WAIT_FOR(find<QPushButton>("back") && find<QPushButton>("back")->isVisible());
  QTest::qWait(50);
  auto* text = find<QTextEdit>("text");
  ASSERT_NE(text, nullptr);
  QTextDocument* doc = text->document();
  // The document's ideal width fits the viewport, and the horizontal scroll range is zero.
  EXPECT_LE(doc->idealWidth(), text->viewport()->width());
  EXPECT_EQ(text->horizontalScrollBar()->maximum(), 0);
  EXPECT_EQ(content()->width(), viewportWidth());
  EXPECT_LE(content()->minimumSizeHint().width(), viewportWidth());

  // The one-line titles are cut with "…" and keep their whole text as tooltip.
  const std::vector<Row> rows = present::ViewRows(*a, "");
  // A block is on one line exactly when it is bold, meaning a cut title or heading, or shorter
  // than 40 characters. Bold is read from the block format or its first fragment.
  for (QTextBlock b = doc->begin(); b.isValid(); b = b.next()) {
    SCOPED_TRACE(b.text().toStdString());
    const bool bold = b.charFormat().fontWeight() == QFont::Bold || b.begin().fragment().charFormat().fontWeight() == QFont::Bold;
    EXPECT_EQ(b.layout()->lineCount() == 1, bold || b.text().size() < 40);
    // A cut title ends with "…", and its tooltip begins with the text before the ellipsis.
    if (bold && b.text().endsWith(QChar(0x2026))) {
      EXPECT_TRUE(b.begin().fragment().charFormat().toolTip().startsWith(b.text().chopped(1)));
    }
  }
  EXPECT_EQ(labels()[0], "Alkoholi jaemüügi ajapiirangu laiendamine kõigile kauplustele ja tanklatele üle kogu Eesti");
  EXPECT_TRUE(doc->begin().text().endsWith(QChar(0x2026)));
  // Resting the pointer on the cut title shows it whole.
  const QPoint on = text->cursorRect(QTextCursor(doc->begin())).center() + QPoint(20, 0);
  QHelpEvent help(QEvent::ToolTip, on, text->viewport()->mapToGlobal(on));
  QApplication::sendEvent(text->viewport(), &help);
  WAIT_FOR(QToolTip::isVisible());
  EXPECT_EQ(QToolTip::text(), "Alkoholi jaemüügi ajapiirangu laiendamine kõigile kauplustele ja tanklatele üle kogu Eesti");
  QToolTip::hideText();
  EXPECT_TRUE(labels().contains("3. Stsenaariumid (alkoholi liigtarvitajad vanuses 18–64 kõigis maakondades kokku)"));

  // Numbers never break: their group spaces are no-break spaces on screen only.
  const QString line = QString::fromUtf8("Ajapiirang — 2029: 15\u00a0995 (vahemik 7\u00a0960–1\u00a0234\u00a0567) · -28.0% vs baas");
  QTextBlock scenario;
  for (QTextBlock b = doc->begin(); b.isValid(); b = b.next()) {
    if (b.text() == line) scenario = b;
  }
  ASSERT_TRUE(scenario.isValid());
  const std::vector<std::string> plain = present::Labels(rows);  // the rows keep plain spaces
  EXPECT_EQ(std::count(plain.begin(), plain.end(), "Ajapiirang — 2029: 15 995 (vahemik 7 960–1 234 567) · -28.0% vs baas"), 1);

  // Selecting to the end of the title does not move the text sideways.
  text->setFocus();
  QTextCursor start(doc);
  text->setTextCursor(start);
  QTest::keyClick(text, Qt::Key_End, Qt::ShiftModifier);
  QTest::keyClick(text, Qt::Key_Down, Qt::ShiftModifier);
  QTest::keyClick(text, Qt::Key_End, Qt::ShiftModifier);
  EXPECT_GT(text->textCursor().selectedText().size(), 10);
  EXPECT_EQ(text->horizontalScrollBar()->value(), 0);
  EXPECT_EQ(static_cast<QScrollArea*>(screen())->horizontalScrollBar()->value(), 0);
}

TEST_F(ScreensTest, ViewSaysWhyThereAreNoNumbers) {
  Server server([&](const Request& r) { return serve(r, analysis); });
  Launch(server.URL());
  auto a = core::base::json::Read<core::analysis::Analysis>(
      R"({"title":"T","questions":[{"text":"Kes?"}],"indicator":"noored",
          "result_error":"Sihtrühma andmed puuduvad: kvantitatiivset hinnangut ei saa koostada.",
          "parties":[{"name":"Koolid","kind":"rakendaja"}]})");
  ASSERT_TRUE(a.ok());
  ui->show(*a);
  WAIT_FOR(find<QPushButton>("back") && find<QPushButton>("back")->isVisible());
  // With a result error and no result, the error line stands in place of the scenarios, and no
  // chart widget is built. The party kind appears capitalised.
  EXPECT_EQ(labels(), QStringList({"T", "1. Hüpotees", "2. Täpsustavad küsimused", "1. Kes?", "3. Stsenaariumid (noored)",
                                   "Sihtrühma andmed puuduvad: kvantitatiivset hinnangut ei saa koostada.",
                                   "4. Osapooled", "• Koolid (Rakendaja)"}));
  EXPECT_EQ(find<QWidget>("chart"), nullptr);
}

// Opens the typical analysis and waits for its view.
#define OPEN_TYPICAL()                                                              \
  Server server([&](const Request& r) { return serve(r, analysis); });              \
  Launch(server.URL());                                                             \
  ui->open("naide-energiajoogid");                                                  \
  WAIT_FOR(find<QPushButton>("back") && find<QPushButton>("back")->isVisible())

TEST_F(ScreensTest, ViewShowsTheChartAfterTheScenarios) {
  OPEN_TYPICAL();
  QTest::qWait(50);  // the layout settles
  auto record = core::base::json::Read<core::analysis::Analysis>(analysis);
  ASSERT_TRUE(record.ok());
  // The chart geometry is computed from the same record, so its title and description can be
  // compared with the widget's accessible texts.
  auto geometry = report::chart::Projection(*record);
  ASSERT_TRUE(geometry.ok());
  auto* chart = find<QWidget>("chart");
  ASSERT_NE(chart, nullptr);
  EXPECT_TRUE(chart->isVisible());
  EXPECT_EQ(chart->accessibleName().toStdString(), geometry->Title);
  EXPECT_EQ(chart->accessibleDescription().toStdString(), geometry->Description);
  EXPECT_FALSE(chart->accessibleDescription().isEmpty());

  // As wide as the screen's column, as high as its layout for that width, nothing sideways.
  const int width = viewportWidth();
  EXPECT_LE(chart->mapTo(content(), QPoint(chart->width(), 0)).x(), width);
  // The chart takes most of the column: more than three quarters of the viewport. Its height is
  // exactly its height for that width.
  EXPECT_GT(chart->width(), width * 3 / 4);
  EXPECT_EQ(chart->height(), chart->heightForWidth(chart->width()));
  EXPECT_LE(content()->minimumSizeHint().width(), width);
  EXPECT_EQ(static_cast<QScrollArea*>(screen())->horizontalScrollBar()->maximum(), 0);

  // Between the scenario lines and the parties.
  QList<QTextEdit*> texts = content()->findChildren<QTextEdit*>("text");
  ASSERT_EQ(texts.size(), 2);
  EXPECT_TRUE(texts[0]->toPlainText().contains("3. Stsenaariumid"));
  EXPECT_TRUE(texts[1]->toPlainText().startsWith("4. Osapooled"));
  EXPECT_LT(texts[0]->geometry().bottom(), chart->geometry().top());
  EXPECT_LT(chart->geometry().bottom(), texts[1]->geometry().top());

  // Drawn: the first scenario's line colour is on it.
  const QImage image = chart->grab().toImage();
  const QColor first(QString::fromStdString(geometry->Scenarios[0].Style.Colour));
  int coloured = 0;
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      const QColor c = image.pixelColor(x, y);
      // A pixel counts when its summed RGB distance from the first scenario's colour is below 24.
      // More than 50 such pixels means that line was drawn.
      coloured += std::abs(c.red() - first.red()) + std::abs(c.green() - first.green()) + std::abs(c.blue() - first.blue()) < 24;
    }
  }
  EXPECT_GT(coloured, 50);
}

TEST_F(ScreensTest, ExportSavesInTheChosenFormat) {
  OPEN_TYPICAL();
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  struct Case {
    const char* name;
    QString typed, filter;
    QString file;          // what is written
    QByteArray starts;     // its first bytes
  } cases[] = {
      {"HTML", "analuus", "HTML-dokument (*.html)", "analuus.html", "<!DOCTYPE"},
      {"Markdown", "analuus", "Markdown (*.md)", "analuus.md", "# "},
      {"CSV", "tabel", "CSV-tabel (*.csv)", "tabel.csv", "scenario_id,scenario_name,kind,year,low,central,high\r\n"},
      {"workbook", "tabel", "Exceli töövihik (*.xlsx)", "tabel.xlsx", "PK"},
      {"typed extension over the filter", "tabel.xlsx", "HTML-dokument (*.html)", "tabel.xlsx", "PK"},
  };
  QStringList filtersOffered;
  QString suggested;
  // Each case answers the save dialog with a typed name and a filter. The extension comes from the
  // filter unless the name already has one, as the last case shows where ".xlsx" wins over HTML.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ui->askSave = [&](const QString& name, const QStringList& filters) {
      suggested = name;
      filtersOffered = filters;
      return UI::SaveAnswer{dir.filePath(c.typed), c.filter};
    };
    // The file is removed first, so the check below sees only what this click wrote.
    QFile::remove(dir.filePath(c.file));
    QTest::mouseClick(find<QPushButton>("export"), Qt::LeftButton);
    QFile written(dir.filePath(c.file));
    ASSERT_TRUE(written.open(QIODevice::ReadOnly));
    EXPECT_TRUE(written.readAll().startsWith(c.starts));
    EXPECT_EQ(win.statusBar()->currentMessage(), "Salvestatud: " + c.file);
    EXPECT_TRUE(win.statusBar()->isVisible());
    EXPECT_EQ(win.findChild<QMessageBox*>("error"), nullptr);
  }
  // The suggested name is built from the title with its letters reduced to ASCII and ".html"
  // appended. The filters are offered in this order.
  EXPECT_EQ(suggested, "energiajookide-muugikeeld-alaealistele.html");
  EXPECT_EQ(filtersOffered, QStringList({"HTML-dokument (*.html)", "Markdown (*.md)", "CSV-tabel (*.csv)",
                                         "Exceli töövihik (*.xlsx)"}));
}

TEST_F(ScreensTest, CtrlSCancelledSavesNothing) {
  OPEN_TYPICAL();
  QTemporaryDir dir;
  int asked = 0;
  ui->askSave = [&](const QString&, const QStringList& filters) {
    ++asked;
    // An empty path means the dialog was cancelled. Nothing is written, and neither an error nor a
    // status message appears.
    return UI::SaveAnswer{"", filters.value(0)};
  };
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_S, Qt::ControlModifier);
  EXPECT_EQ(asked, 1);
  EXPECT_TRUE(QDir(dir.path()).isEmpty());
  EXPECT_EQ(win.findChild<QMessageBox*>("error"), nullptr);
  EXPECT_TRUE(win.statusBar()->currentMessage().isEmpty());
}

TEST_F(ScreensTest, ExportToAMissingFolderSaysWhy) {
  OPEN_TYPICAL();
  QTemporaryDir dir;
  // The folder "pole" does not exist, so saving fails. The dialog names the path and no file is
  // created.
  const QString path = dir.filePath("pole/analuus.html");
  ui->askSave = [&](const QString&, const QStringList& filters) { return UI::SaveAnswer{path, filters.value(0)}; };
  QTest::mouseClick(find<QPushButton>("export"), Qt::LeftButton);
  QMessageBox* box = nullptr;
  WAIT_FOR((box = win.findChild<QMessageBox*>("error")) != nullptr);
  EXPECT_TRUE(app::testing::Readable(box->text()).startsWith("Viga: faili „" + path + "“ ei saa salvestada"))
      << box->text().toStdString();
  EXPECT_EQ(box->icon(), QMessageBox::Critical);
  EXPECT_FALSE(QFile::exists(path));
  box->close();
}

TEST_F(ScreensTest, CtrlPPrintsOnA4) {
  OPEN_TYPICAL();
  QTemporaryDir dir;
  const QString pdf = dir.filePath("analuus.pdf");
  QPageSize offered;
  bool print = false;
  // Records the page size offered, then redirects output to a PDF file. Returning `print` decides
  // whether the dialog counts as accepted.
  ui->askPrint = [&](QPrinter& printer) {
    offered = printer.pageLayout().pageSize();
    printer.setOutputFormat(QPrinter::PdfFormat);
    printer.setOutputFileName(pdf);
    return print;
  };
  // The first press is cancelled, so the PDF must not exist. The offered page size is checked as
  // A4.
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_P, Qt::ControlModifier);  // cancelled
  EXPECT_EQ(offered.id(), QPageSize::A4);
  EXPECT_FALSE(QFile::exists(pdf));
  print = true;
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_P, Qt::ControlModifier);
  QFile file(pdf);
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  const QByteArray bytes = file.readAll();
  EXPECT_TRUE(bytes.startsWith("%PDF"));
  // A page object may be followed by a newline, a carriage return or a space. At least one page
  // must be written.
  EXPECT_GE(bytes.count("/Type /Page\n") + bytes.count("/Type /Page\r") + bytes.count("/Type /Page "), 1);
  EXPECT_EQ(win.findChild<QMessageBox*>("error"), nullptr);
}

TEST_F(ScreensTest, PrintToAMissingFolderSaysWhy) {
  OPEN_TYPICAL();
  QTemporaryDir dir;
  // Printing to a missing folder means the printer cannot start, which shows the print error and
  // leaves no file.
  const QString pdf = dir.filePath("pole/analuus.pdf");
  ui->askPrint = [&](QPrinter& printer) {
    printer.setOutputFormat(QPrinter::PdfFormat);
    printer.setOutputFileName(pdf);
    return true;
  };
  QTest::mouseClick(find<QPushButton>("print"), Qt::LeftButton);
  QMessageBox* box = nullptr;
  WAIT_FOR((box = win.findChild<QMessageBox*>("error")) != nullptr);
  EXPECT_EQ(box->text(), "Viga: analüüsi ei saanud printida.");
  EXPECT_FALSE(QFile::exists(pdf));
  box->close();
}

TEST_F(ScreensTest, MalformedWebAddressOpensNothing) {
  // This base does not parse as a URL, so the web button opens nothing. A well-formed address
  // passed to `openURL` is recorded.
  Launch("http://[::1");
  QTest::mouseClick(find<QPushButton>("web"), Qt::LeftButton);
  EXPECT_TRUE(opened.empty());
  ui->openURL("https://kaalukoda.example/");
  EXPECT_EQ(opened, std::vector<std::string>{"https://kaalukoda.example/"});
}

}  // namespace
}  // namespace app::ui

int main(int argc, char** argv) {
  // The offscreen platform must be chosen before the `QApplication` is built, because the platform
  // is picked at construction.
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  // Qt sees the program name only, while gtest still gets the full command line. The theme is
  // applied once for every test.
  int qt_argc = 1;
  QApplication qt(qt_argc, argv);
  app::ui::ApplyTheme(qt);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
