// A mutex whose lock rules the compiler checks: members that a Mutex guards
// are marked GUARDED_BY(mu_), functions that expect it held REQUIRES(mu_),
// and Clang's -Wthread-safety reports every access without the lock.
//
//   class Counter {
//    public:
//     void Add() { core::base::MutexLock hold(mu_); ++n_; }
//    private:
//     core::base::Mutex mu_;
//     int n_ GUARDED_BY(mu_) = 0;
//   };
//
// Other compilers ignore the annotations. std::mutex itself carries none, so
// guarded state uses this Mutex; a condition variable waits on it through
// std::condition_variable_any.
#pragma once

#include <mutex>

#if defined(__clang__)
#define KAALUKODA_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define KAALUKODA_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) KAALUKODA_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY KAALUKODA_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) KAALUKODA_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) KAALUKODA_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) KAALUKODA_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) KAALUKODA_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) KAALUKODA_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) KAALUKODA_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) KAALUKODA_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS KAALUKODA_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace core::base {

// std::mutex with the capability the analysis tracks.
class CAPABILITY("mutex") Mutex {
 public:
  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mu_.try_lock(); }

 private:
  std::mutex mu_;
};

// Holds a Mutex for its scope.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~MutexLock() RELEASE() { mu_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mu_;
};

}  // namespace core::base
