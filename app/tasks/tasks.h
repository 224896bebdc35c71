// The desktop program's background tasks, without any GUI toolkit: each runs
// on a thread of its own with a request context, its result (or the error
// text of an exception it threw) is handed on by a function the caller gives,
// and closing cancels the requests of the tasks under way and waits for them,
// bounded, so that none outlives the program's window by more than that.
//
//   auto pool = std::make_shared<app::tasks::Pool>();
//   app::tasks::Start(pool, std::chrono::seconds(20),
//       [api](const client::Context& ctx) -> app::tasks::Done { auto got = api.List(ctx, ""); return [got] { … }; },
//       [](std::string message) -> app::tasks::Done { return [message] { show(message); }; },
//       [](app::tasks::Done done) { hand `done` to the UI thread });
//   …
//   app::tasks::Close(*pool, app::tasks::kCloseWait);   // when the program quits
#pragma once

#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "client/client.h"

namespace app::tasks {

// How long quitting waits for tasks under way after cancelling their
// requests. A cancelled transfer stops within a fraction of a second, so this
// is reached only by a task stuck outside its request (a name lookup that
// cannot be interrupted); such a task is left to end unseen. The requests'
// own deadlines (150 s to create, 20 s to list or open) are far longer.
inline constexpr std::chrono::seconds kCloseWait{3};

// The error text of a task that ended by an exception instead of a result.
inline constexpr std::string_view kFailed = "Viga: päringut ei saanud lõpetada ootamatu vea tõttu.";
inline constexpr std::string_view kNoMemory = "Viga: päringut ei saanud lõpetada, sest mälu ei jätkunud.";
inline constexpr std::string_view kNoThread = "Viga: päringut ei saanud alustada, sest uut lõime ei saanud luua.";

// What continues on the user-interface thread.
using Done = std::function<void()>;

// kNoMemory for std::bad_alloc, kFailed for anything else.
std::string FailureText(const std::exception_ptr& e);

// The tasks under way and whether the pool still takes new ones.
struct Pool {
  std::mutex mu;
  std::condition_variable idle;
  int running = 0;                      // under mu
  bool closed = false;                  // under mu
  std::list<client::Context> contexts;  // the requests of the tasks under way, under mu
};

// Runs work on a thread of its own with a context whose deadline is timeout
// from now. What it returns, or fail(FailureText) when it throws, is passed to
// deliver on that thread (which hands it to the UI thread); an exception of
// fail or deliver ends only that delivery. False, with nothing started, once
// the pool is closed or when no thread can be started: the caller then shows
// kNoThread (or nothing, when closed).
bool Start(const std::shared_ptr<Pool>& pool, std::chrono::steady_clock::duration timeout,
           std::function<Done(const client::Context&)> work, std::function<Done(std::string message)> fail,
           std::function<void(Done)> deliver);

// Closes the pool: it starts no task any more, the requests of the tasks
// under way are cancelled, and it waits at most wait for them to end (for
// their results and everything they hold to be gone). True when none runs.
bool Close(Pool& pool, std::chrono::steady_clock::duration wait);

// How many tasks are under way.
int Running(Pool& pool);

}  // namespace app::tasks
