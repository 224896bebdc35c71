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

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>

#include "app/present/present.h"
#include "app/testing/probe.h"
#include "app/ui/ui.h"
#include "client/testing/server.h"
#include "core/base/json.h"

namespace app::ui {
namespace {

using client::testing::JSONReply;
using client::testing::Reply;
using client::testing::Request;
using client::testing::Server;

constexpr int kWait = 10000;  // milliseconds, for every bounded wait

#define WAIT_FOR(cond) ASSERT_TRUE(app::testing::WaitFor([&] { return static_cast<bool>(cond); }, kWait)) << "waited in vain for " #cond

std::string typicalAnalysis() {
  std::ifstream in(KAALUKODA_SOURCE_DIR "/tests/data/typical_analysis.json", std::ios::binary);
  std::stringstream buf;
  buf << in.rdbuf();
  return buf.str();
}

const char* kList = R"([{"id":"naide-energiajoogid","title":"Energiajookide müügikeeld alaealistele","seeded":true},
                        {"id":"oma/1","title":"Jalgrattakiiver & täiskasvanud","seeded":false}])";

// A latch the server's handlers wait on (at most kWait) until a test opens it.
struct Gate {
  std::promise<void> open;
  std::shared_future<void> opened = open.get_future().share();
  void Wait() const { opened.wait_for(std::chrono::milliseconds(kWait)); }
  void Open() { open.set_value(); }
};

// The service as the tests script it: the list, one analysis, create.
Reply serve(const Request& r, const std::string& analysis) {
  if (r.method == "GET" && r.target.starts_with("/v1/analyses?")) return JSONReply(200, kList);
  if (r.method == "GET" && r.target == "/v1/analyses/naide-energiajoogid") return JSONReply(200, analysis);
  if (r.method == "POST" && r.target == "/v1/analyses") return JSONReply(201, analysis);
  return JSONReply(404, R"({"detail":"pole"})");
}

class ScreensTest : public ::testing::Test {
 protected:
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
    app::testing::CloseDialogs();
    ui.reset();
  }

  QWidget* screen() const { return app::testing::Screen(win); }
  template <class W>
  W* find(const char* name) const {
    return app::testing::Find<W>(win, name);
  }
  QList<QPushButton*> entries() const { return app::testing::Entries(win); }
  QStringList labels() const { return app::testing::Texts(win); }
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
  Launch(server.URL() + "//");
  EXPECT_EQ(win.windowTitle(), "Kaalukoda");
  EXPECT_EQ(win.size(), QSize(440, 820));
  EXPECT_FALSE(win.windowIcon().isNull());
  EXPECT_EQ(ui->web, server.URL());
  EXPECT_EQ(ui->api.BaseURL, server.URL());
  WAIT_FOR((entries().size()) == (2) && entries()[1]->isVisible());
  EXPECT_EQ(entries()[0]->text(), "Näidis · Energiajookide müügikeeld alaealistele");
  // "&" is shown as it is, not as a shortcut mark.
  EXPECT_EQ(entries()[1]->accessibleName(), "Jalgrattakiiver & täiskasvanud");
  EXPECT_EQ(entries()[1]->text(), "Jalgrattakiiver && täiskasvanud");
  ASSERT_EQ(ui->list.size(), 2u);
  EXPECT_EQ(ui->list[1].ID, "oma/1");
  EXPECT_EQ(server.Requests()[0].target, "/v1/analyses?owner=");
  EXPECT_FALSE(server.Requests()[0].Header("X-Zq-Actor"));
  // Tab goes from the entry to the submit button, through the list, to the web button.
  EXPECT_EQ(QApplication::focusWidget(), find<QPlainTextEdit>("entry"));
  std::vector<QWidget*> want = {find<QPushButton>("submit"), entries()[0], entries()[1], find<QPushButton>("web")};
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
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Server server([&](const Request&) { return c.reply; });
    Launch(server.URL());
    WAIT_FOR(labels().contains(c.want));
    EXPECT_FALSE(labels().contains("Laadin analüüse…"));
    EXPECT_TRUE(entries().isEmpty());
    ui.reset();
  }
}

TEST_F(ScreensTest, ClickOpensTheViewAndBackBuildsAFreshHome) {
  Server server([&](const Request& r) { return serve(r, analysis); });
  Launch(server.URL());
  WAIT_FOR((entries().size()) == (2));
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
  for (const auto& l : present::Labels(present::ViewRows(*analysis_record, ""))) want << QString::fromStdString(l);
  EXPECT_EQ(labels(), want);
  QTextBlock title = text->document()->begin();
  EXPECT_EQ(title.charFormat().fontWeight(), QFont::Bold);
  EXPECT_TRUE(title.blockFormat().nonBreakableLines());
  EXPECT_FALSE(title.next().blockFormat().nonBreakableLines());

  QTest::mouseClick(find<QPushButton>("web"), Qt::LeftButton);
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0], server.URL() + "/analuus/naide-energiajoogid/hupotees");

  QTest::mouseClick(find<QPushButton>("back"), Qt::LeftButton);
  ASSERT_NE(find<QPlainTextEdit>("entry"), nullptr);
  EXPECT_EQ(find<QPlainTextEdit>("entry")->toPlainText(), "");
  EXPECT_EQ(find<QLabel>("status")->text(), "");
  EXPECT_TRUE(labels().contains("Laadin analüüse…"));
  WAIT_FOR((entries().size()) == (2));
  EXPECT_EQ(count(server, "GET", "/v1/analyses?"), 2);
}

TEST_F(ScreensTest, EscapeAndAltLeftGoBack) {
  Server server([&](const Request& r) { return serve(r, analysis); });
  Launch(server.URL());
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
  find<QPlainTextEdit>("entry")->setPlainText("  neliteist tht  ");
  QTest::mouseClick(find<QPushButton>("submit"), Qt::LeftButton);
  EXPECT_EQ(find<QLabel>("status")->text(), "Kirjelda ideed vähemalt 15 tähemärgiga.");
  EXPECT_TRUE(find<QPushButton>("submit")->isEnabled());
  EXPECT_EQ(count(server, "POST", "/"), 0);
  EXPECT_EQ(find<QPlainTextEdit>("entry")->toPlainText(), "  neliteist tht  ");
}

TEST_F(ScreensTest, SubmitDisablesTheButtonUntilTheReply) {
  struct Case {
    const char* name;
    Reply reply;
    QString status;  // empty: the analysis view is shown
  } cases[] = {
      {"success", JSONReply(201, analysis), ""},
      {"success with an empty body: the view of an empty record", JSONReply(201, ""), ""},
      {"429 with detail", JSONReply(429, R"({"status":429,"title":"Too Many","detail":"Liiga palju päringuid."})"),
       "Liiga palju päringuid."},
      {"500 with title", JSONReply(500, R"({"title":"Sisemine"})"), "Viga: API 500 Sisemine"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Gate gate;
    Server server([&](const Request& r) {
      if (r.method != "POST") return serve(r, analysis);
      gate.Wait();
      return c.reply;
    });
    Launch(server.URL());
    auto* entry = find<QPlainTextEdit>("entry");
    entry->setFocus();
    entry->setPlainText("  Energiajookide müük alaealistele keelata \n");
    QTest::keyClick(entry, Qt::Key_Return, Qt::ControlModifier);
    EXPECT_FALSE(find<QPushButton>("submit")->isEnabled());
    EXPECT_EQ(find<QLabel>("status")->text(), "Analüüsin… (keelemudel ja Statistikaameti andmed, kuni minut)");
    WAIT_FOR((count(server, "POST", "/v1/analyses")) == (1));
    // A second Ctrl+Enter while the first is under way sends nothing.
    QTest::keyClick(entry, Qt::Key_Return, Qt::ControlModifier);
    gate.Open();
    if (c.status.isEmpty()) {
      WAIT_FOR(find<QPushButton>("back") && find<QPushButton>("back")->isVisible());
      if (c.reply.body.empty()) {
        EXPECT_EQ(labels(), QStringList({"", "1. Hüpotees"}));
      }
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
    if (r.target.starts_with("/v1/analyses?")) gate.Wait();
    return serve(r, analysis);
  });
  Launch(server.URL());
  QPointer<QWidget> home = screen();
  ui->open("naide-energiajoogid");
  WAIT_FOR(find<QPushButton>("back") && find<QPushButton>("back")->isVisible());
  WAIT_FOR(home.isNull());  // the old home screen is gone
  gate.Open();
  WAIT_FOR((ui->list.size()) == (size_t{2}));
  EXPECT_NE(find<QPushButton>("back"), nullptr);  // the view stays
}

TEST_F(ScreensTest, MalformedWebAddressOpensNothing) {
  Launch("http://[::1");
  QTest::mouseClick(find<QPushButton>("web"), Qt::LeftButton);
  EXPECT_TRUE(opened.empty());
  ui->openURL("https://kaalukoda.example/");
  EXPECT_EQ(opened, std::vector<std::string>{"https://kaalukoda.example/"});
}

}  // namespace
}  // namespace app::ui

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  int qt_argc = 1;
  QApplication qt(qt_argc, argv);
  app::ui::ApplyTheme(qt);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
