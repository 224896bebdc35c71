// The desktop program's screens against the local analysis service as a real
// process, on Qt's offscreen platform: the samples in the list, an idea sent
// and its new analysis shown.
#include <QApplication>
#include <QLabel>
#include <QMainWindow>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "app/testing/probe.h"
#include "app/ui/ui.h"
#include "testing/server_process.h"

namespace {

// Shared bound for every WAIT_FOR, so a hung screen fails the test after 15 seconds instead of
// blocking it.
constexpr int kWait = 15000;  // milliseconds, for every bounded wait

// Polls the condition through WaitFor up to kWait; on timeout the ASSERT ends the test and the
// message quotes the condition's source text via #cond.
#define WAIT_FOR(cond) ASSERT_TRUE(app::testing::WaitFor([&] { return static_cast<bool>(cond); }, kWait)) << "waited in vain for " #cond

class DesktopAgainstServer : public ::testing::Test {
 protected:
  // The service is started first so its URL is known when Launch builds the UI; the window is set
  // up before Launch and shown after it.
  void SetUp() override {
    auto started = tests::StartServer();
    ASSERT_TRUE(started.ok()) << started.error().message;
    server = std::move(*started);
    app::ui::SetUpWindow(win);
    ui = app::ui::Launch(*qApp, win, app::ui::Config{server->url, ""});
    win.show();
  }
  // Open dialogs are closed before the UI object is destroyed; the window and then the server
  // process are destroyed afterwards with the fixture.
  void TearDown() override {
    app::testing::CloseDialogs();
    ui.reset();
  }

  template <class W>
  W* find(const char* name) const {
    return app::testing::Find<W>(win, name);
  }
  QList<QPushButton*> entries() const { return app::testing::Entries(win); }
  QStringList texts() const { return app::testing::Texts(win); }
  // Checks the pointer before isVisible, since the back button may not exist yet while the view
  // loads.
  bool viewShown() const { return find<QPushButton>("back") && find<QPushButton>("back")->isVisible(); }

  // Members are destroyed in reverse order, so ui and win go before the server process they talk
  // to.
  std::unique_ptr<tests::ServerProcess> server;
  QMainWindow win;
  std::unique_ptr<app::ui::UI> ui;
};

TEST_F(DesktopAgainstServer, ListShowsTheSamplesAndOneOpens) {
  WAIT_FOR(entries().size() >= 3);
  for (QPushButton* b : entries()) {
    EXPECT_TRUE(b->accessibleName().startsWith("Näidis · ")) << b->accessibleName().toStdString();
    EXPECT_FALSE(b->findChild<QLabel*>("date")->text().isEmpty());  // the service dates every analysis
  }
  const QString prefix = "Näidis · ";
  // mid drops the "Näidis · " prefix, leaving the title that the opened view must show as its
  // first text.
  const QString title = entries()[0]->accessibleName().mid(prefix.size());
  QTest::mouseClick(entries()[0], Qt::LeftButton);
  WAIT_FOR(viewShown());
  ASSERT_FALSE(texts().isEmpty());
  EXPECT_EQ(texts()[0].toStdString(), title.toStdString());
  EXPECT_TRUE(texts().contains("1. Hüpotees"));
  EXPECT_FALSE(texts().filter("3. Stsenaariumid").isEmpty());
}

TEST_F(DesktopAgainstServer, SubmittedIdeaShowsTheNewAnalysis) {
  WAIT_FOR(entries().size() >= 3);
  const QString idea = "Kohustada kõiki alla 16-aastaseid jalgratturid kandma kiivrit, et vähendada peavigastusi.";
  find<QPlainTextEdit>("entry")->setPlainText(idea);
  QTest::mouseClick(find<QPushButton>("submit"), Qt::LeftButton);
  WAIT_FOR(viewShown());
  EXPECT_TRUE(texts().contains("1. Hüpotees"));
  EXPECT_TRUE(texts().contains("2. Täpsustavad küsimused"));
  // Back on the home screen the new analysis is listed beside the samples.
  QTest::mouseClick(find<QPushButton>("back"), Qt::LeftButton);
  // The list holds at least the three samples plus the new analysis; exactly one entry may lack
  // the sample prefix.
  WAIT_FOR(entries().size() >= 4);
  int own = 0;
  for (QPushButton* b : entries()) own += b->accessibleName().startsWith("Näidis · ") ? 0 : 1;
  EXPECT_EQ(own, 1);
}

}  // namespace

// QT_QPA_PLATFORM is set (overwriting any value) before QApplication is constructed, because the
// platform is chosen at construction; Qt and the theme are ready before gtest parses its flags.
int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QApplication qt(argc, argv);
  app::ui::Identify();
  app::ui::ApplyTheme(qt);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
