// The desktop program: start-up to the first painted frame, and building the
// analysis view (rows and widgets, the projection chart among them) for an
// analysis with 50 parties and 50 risks. Runs on Qt's offscreen platform.
//
//   build/bin/app_bench
//
// Start-up is measured over whole processes: this program starts itself with
// --first-frame, which runs the program's start-up and prints the monotonic
// clock at the first paint of the window; the time counts from just before
// the process was spawned, so loading the libraries is included.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QEvent>
#include <QLayout>
#include <QImage>
#include <QMainWindow>
#include <QPainter>
#include <QScrollArea>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>

#include "app/present/present.h"
#include "app/ui/ui.h"
#include "testing/http_server.h"
#include "core/base/json.h"

extern char** environ;

namespace {

std::int64_t monotonicNanos() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

// A private runtime directory for the child processes.
std::string runtimeDir() {
  static std::string dir = [] {
    char tmpl[] = "/tmp/kaalukoda-bench-XXXXXX";
    return std::string(mkdtemp(tmpl) ? tmpl : "/tmp");
  }();
  return dir;
}

std::string fixture() {
  std::ifstream in(KAALUKODA_SOURCE_DIR "/tests/data/typical_analysis.json", std::ios::binary);
  std::stringstream buf;
  buf << in.rdbuf();
  return buf.str();
}

// The typical analysis with 50 parties and 50 risks.
core::analysis::Analysis large() {
  auto a = core::base::json::Read<core::analysis::Analysis>(fixture());
  if (!a.ok()) std::abort();
  auto parties = a->Parties;
  auto risks = a->Risks;
  a->Parties.clear();
  a->Risks.clear();
  for (size_t i = 0; i < 50; ++i) {
    a->Parties.push_back(parties[i % parties.size()]);
    a->Risks.push_back(risks[i % risks.size()]);
  }
  return *a;
}

void BM_ViewRows(benchmark::State& state) {
  const core::analysis::Analysis a = large();
  for (auto _ : state) benchmark::DoNotOptimize(app::present::ViewRows(a, "https://kaalukoda.example"));
}
BENCHMARK(BM_ViewRows)->Unit(benchmark::kMicrosecond);

// show(): the rows, every widget and the layout; then, as the event loop
// would, the pending events (showing and painting the new view, scrolled to
// its chart so that the chart is painted too) and the deletion of the view it replaced.
void BM_ShowView(benchmark::State& state) {
  client::testing::Server server([](const client::testing::Request&) { return client::testing::JSONReply(200, "[]"); });
  QMainWindow win;
  app::ui::SetUpWindow(win);
  auto ui = app::ui::Launch(*qApp, win, {server.URL(), ""});
  win.show();
  const core::analysis::Analysis a = large();
  const bool paint = state.range(0) != 0;
  for (auto _ : state) {
    ui->show(a);
    win.centralWidget()->findChild<QWidget*>("screen")->layout()->activate();
    if (paint) {
      QCoreApplication::processEvents();
      auto* scroll = static_cast<QScrollArea*>(win.centralWidget());
      QWidget* chart = scroll->widget()->findChild<QWidget*>("chart");
      if (chart == nullptr) {
        state.SkipWithError("the view has no chart");
        break;
      }
      scroll->ensureWidgetVisible(chart);
      win.repaint();
    }
    state.PauseTiming();
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    state.ResumeTiming();
  }
  ui.reset();
}
BENCHMARK(BM_ShowView)->ArgName("painted")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The chart alone: laid out for the window's column and painted into an image.
void BM_PaintChart(benchmark::State& state) {
  auto chart = app::present::ViewChart(large());
  if (!chart) {
    state.SkipWithError("no chart");
    return;
  }
  QImage image(404, 480, QImage::Format_ARGB32_Premultiplied);
  for (auto _ : state) {
    QPainter p(&image);
    app::ui::PaintChart(p, app::present::FitChart(*chart, 404));
  }
}
BENCHMARK(BM_PaintChart)->Unit(benchmark::kMicrosecond);

// One process from spawn to its first painted frame.
void BM_StartUpToFirstFrame(benchmark::State& state) {
  client::testing::Server server([](const client::testing::Request&) { return client::testing::JSONReply(200, "[]"); });
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) {
    state.SkipWithError("no /proc/self/exe");
    return;
  }
  self[n] = 0;
  std::string url = "VELKARO_API_URL=" + server.URL();
  for (auto _ : state) {
    int fds[2];
    if (pipe(fds) != 0) std::abort();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    char flag[] = "--first-frame";
    char* argv[] = {self, flag, nullptr};
    char platform[] = "QT_QPA_PLATFORM=offscreen";
    std::string runtime = "XDG_RUNTIME_DIR=" + runtimeDir();
    std::string home = std::string("HOME=") + (std::getenv("HOME") ? std::getenv("HOME") : "/tmp");
    char* env[] = {platform, runtime.data(), url.data(), home.data(), nullptr};
    const std::int64_t start = monotonicNanos();
    pid_t pid;
    if (posix_spawn(&pid, self, &actions, nullptr, argv, env) != 0) std::abort();
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    char buf[64] = {};
    pollfd ready{fds[0], POLLIN, 0};
    ssize_t got = poll(&ready, 1, 10000) == 1 ? read(fds[0], buf, sizeof buf - 1) : 0;
    if (got <= 0) kill(pid, SIGKILL);  // no frame within ten seconds
    close(fds[0]);
    int status;
    waitpid(pid, &status, 0);
    if (got <= 0) {
      state.SkipWithError("the child printed nothing");
      return;
    }
    state.SetIterationTime(static_cast<double>(std::atoll(buf) - start) / 1e9);
  }
}
BENCHMARK(BM_StartUpToFirstFrame)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

// Watches the application for its first paint.
struct firstPaint : QObject {
  bool eventFilter(QObject*, QEvent* e) override {
    if (e->type() == QEvent::Paint) {
      // The paint is delivered and done once control comes back to the loop.
      QMetaObject::invokeMethod(qApp, [] {
        std::printf("%lld\n", static_cast<long long>(monotonicNanos()));
        std::fflush(stdout);
        std::_Exit(0);
      }, Qt::QueuedConnection);
    }
    return false;
  }
};

// The program's start-up, up to its first painted frame.
int firstFrame(char* argv0) {
  app::ui::Program program(argv0);
  firstPaint watch;
  program.qt.installEventFilter(&watch);  // the first paint of any of the window's widgets
  program.win.show();
  return program.qt.exec();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--first-frame") == 0) return firstFrame(argv[0]);
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  int qt_argc = 1;
  QApplication qt(qt_argc, argv);
  app::ui::ApplyTheme(qt);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
