/*
 * Runs each task on a detached thread and tracks it in a shared Pool. Start registers its context
 * and count under the mutex. The thread destroys the job before deregistering and signalling idle,
 * and Close cancels the registered contexts and waits, bounded, for the count to reach zero.
 */
#include "app/tasks/tasks.h"

#include <new>
#include <system_error>
#include <thread>
#include <utility>

namespace app::tasks {
namespace {

// One task's functions; they and everything they capture are gone before the
// pool hears that the task has ended.
struct Job {
  std::function<Done(const client::Context&)> work;
  std::function<Done(std::string)> fail;
  std::function<void(Done)> deliver;
};

// A null Done delivers nothing, and exceptions from fail or deliver are swallowed so the thread
// still reaches its end bookkeeping.
void run(Job& job, const client::Context& ctx) {
  Done done;
  try {
    done = job.work(ctx);
  } catch (...) {
    try {
      done = job.fail(FailureText(std::current_exception()));
    } catch (...) {
      return;
    }
  }
  if (!done) return;
  try {
    job.deliver(std::move(done));
  } catch (...) {
  }
}

}  // namespace

std::string FailureText(const std::exception_ptr& e) {
  try {
    if (e) std::rethrow_exception(e);
  } catch (const std::bad_alloc&) {
    return std::string(kNoMemory);
  } catch (...) {
  }
  return std::string(kFailed);
}

bool Start(const std::shared_ptr<Pool>& pool, std::chrono::steady_clock::duration timeout,
           std::function<Done(const client::Context&)> work, std::function<Done(std::string message)> fail,
           std::function<void(Done)> deliver) {
  std::list<client::Context>::iterator at;
  client::Context ctx = client::WithTimeout(timeout);
  {
    std::lock_guard lock(pool->mu);
    // Checking closed and inserting under one lock means Close either refuses this task or sees
    // its context to cancel.
    if (pool->closed) return false;
    at = pool->contexts.insert(pool->contexts.end(), ctx);
    ++pool->running;
  }
  auto ended = [pool, at] {
    std::lock_guard lock(pool->mu);
    pool->contexts.erase(at);
    --pool->running;
    pool->idle.notify_all();
  };
  try {
    std::thread([pool, ctx, ended, job = Job{std::move(work), std::move(fail), std::move(deliver)}]() mutable {
      run(job, ctx);
      // Clearing the job before ended() frees its captures, so Close returning true means they are
      // gone.
      job = Job{};
      ended();
    }).detach();
  } catch (const std::system_error&) {
    // When no thread starts, ended() undoes the registration.
    ended();
    return false;
  }
  return true;
}

bool Close(Pool& pool, std::chrono::steady_clock::duration wait) {
  std::unique_lock lock(pool.mu);
  pool.closed = true;
  for (const client::Context& ctx : pool.contexts) client::Cancel(ctx);
  return pool.idle.wait_for(lock, wait, [&] { return pool.running == 0; });
}

int Running(Pool& pool) {
  std::lock_guard lock(pool.mu);
  return pool.running;
}

}  // namespace app::tasks
