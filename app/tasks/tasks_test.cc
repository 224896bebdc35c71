// Background tasks without a display: what a task that throws hands on, what
// closing cancels and waits for, and that closing is bounded.
#include "app/tasks/tasks.h"

#include <gtest/gtest.h>

#include <future>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>

#include "testing/http_server.h"

namespace app::tasks {
namespace {

// Far beyond anything a task here takes: only a hang ends a wait this long.
constexpr auto kHung = std::chrono::seconds(60);

// A deliver that passes what it gets to the test's thread.
struct Delivered {
  std::promise<std::string> got;
  std::future<std::string> seen = got.get_future();
  std::function<void(Done)> deliver() {
    return [](Done done) { done(); };
  }
  std::string Wait() {
    if (seen.wait_for(kHung) != std::future_status::ready) return "(nothing delivered)";
    return seen.get();
  }
};

TEST(Tasks, AnExceptionBecomesTheErrorTheScreenShows) {
  struct Case {
    const char* name;
    std::function<void()> thrower;
    std::string_view want;
  } cases[] = {
      {"standard exception", [] { throw std::runtime_error("katki"); }, kFailed},
      {"out of memory", [] { throw std::bad_alloc(); }, kNoMemory},
      {"not an exception class", [] { throw 42; }, kFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pool = std::make_shared<Pool>();
    Delivered d;
    ASSERT_TRUE(Start(
        pool, kHung,
        [&](const client::Context&) -> Done {
          c.thrower();
          return [&] { d.got.set_value("tulemus"); };
        },
        [&](std::string message) -> Done { return [&d, message] { d.got.set_value(message); }; }, d.deliver()));
    EXPECT_EQ(d.Wait(), c.want);
    EXPECT_TRUE(Close(*pool, kHung));
  }
}

TEST(Tasks, AResultIsHandedOnAndAFailingDeliveryEndsOnlyItself) {
  auto pool = std::make_shared<Pool>();
  Delivered d;
  ASSERT_TRUE(Start(
      pool, kHung, [&](const client::Context&) -> Done { return [&] { d.got.set_value("tulemus"); }; },
      [](std::string) -> Done { return nullptr; }, d.deliver()));
  EXPECT_EQ(d.Wait(), "tulemus");
  ASSERT_TRUE(Start(
      pool, kHung, [](const client::Context&) -> Done { return [] {}; }, [](std::string) -> Done { return nullptr; },
      [](Done) { throw std::runtime_error("üleandmine katki"); }));
  EXPECT_TRUE(Close(*pool, kHung));
  EXPECT_EQ(Running(*pool), 0);
}

// Closing cancels the request under way, waits until the task and all it
// holds are gone, and starts nothing afterwards.
TEST(Tasks, ClosingCancelsTheRequestsAndWaitsForTheTasks) {
  client::testing::Server server([](const client::testing::Request&) {
    client::testing::Reply r;
    r.hold = true;  // answers nothing until the client goes away
    return r;
  });
  const client::Client api = client::NewClient(server.URL(), "");
  auto pool = std::make_shared<Pool>();
  auto held = std::make_shared<int>(0);
  std::weak_ptr<int> watch = held;
  std::promise<void> sent;
  std::promise<client::Failure> ended;
  ASSERT_TRUE(Start(
      pool, std::chrono::seconds(150),
      [&, api, held = std::move(held)](const client::Context& ctx) -> Done {
        sent.set_value();
        ended.set_value(api.List(ctx, "").error);
        return nullptr;
      },
      [](std::string) -> Done { return nullptr; }, [](Done) {}));
  ASSERT_EQ(sent.get_future().wait_for(kHung), std::future_status::ready);
  // The request reaches the server before it is cancelled (bounded wait for it).
  for (int i = 0; i < 6000 && server.Requests().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(Running(*pool), 1);
  EXPECT_TRUE(Close(*pool, kHung));
  EXPECT_EQ(Running(*pool), 0);
  EXPECT_TRUE(watch.expired()) << "the task's captures outlived Close";
  auto failure = ended.get_future().get();
  EXPECT_EQ(failure.kind, client::Kind::kNoReply);
  EXPECT_EQ(failure.cause, client::Cause::kCancelled);
  EXPECT_FALSE(Start(
      pool, kHung, [](const client::Context&) -> Done { return nullptr; }, [](std::string) -> Done { return nullptr; },
      [](Done) {}));
}

// A task that does not end is waited for only so long; it still ends later.
TEST(Tasks, ClosingWaitsOnlySoLong) {
  auto pool = std::make_shared<Pool>();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  ASSERT_TRUE(Start(
      pool, kHung,
      [released](const client::Context&) -> Done {
        released.wait_for(kHung);
        return nullptr;
      },
      [](std::string) -> Done { return nullptr; }, [](Done) {}));
  EXPECT_FALSE(Close(*pool, std::chrono::milliseconds(1)));
  EXPECT_EQ(Running(*pool), 1);
  release.set_value();
  EXPECT_TRUE(Close(*pool, kHung));
  EXPECT_EQ(Running(*pool), 0);
}

}  // namespace
}  // namespace app::tasks
