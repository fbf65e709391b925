#pragma once

// Locks whose discipline the compiler checks.
//
// Mutex, RecursiveMutex and SharedMutex wrap the standard mutexes as capabilities of clang's
// thread-safety analysis (-Wthread-safety), with Abseil's annotation macros. Name the lock beside
// the data it guards and on every function that needs it:
//
//   common::Mutex mutex_;
//   std::deque<Item> items_ ABSL_GUARDED_BY(mutex_);
//   void popLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
//
// With clang, touching items_ without holding mutex_, calling popLocked without it, taking a
// lock twice, leaving a scope with a lock still held by hand, or calling an
// ABSL_LOCKS_EXCLUDED(mutex_) function while holding it fails to build (the tree builds with
// -Werror). With ABSL_ACQUIRED_BEFORE, nesting two locks in the wrong order is reported too.
// g++ ignores the annotations; the locks behave exactly like the standard ones.
//
// Waiting on a condition: MutexLock hands its lock to a std::condition_variable(_any)
// through Wait, WaitFor and WaitUntil, which take the same arguments as the standard wait,
// wait_for and wait_until after the lock. A predicate reads guarded data, and the analysis checks
// a lambda's body on its own, so the predicate says which lock it needs:
//
//   lock.Wait(changed_, [this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_) { return done_; });
//
// Such a lambda cannot be called where the lock is not held. The wait releases the lock while
// blocked and holds it again when it returns, as the standard one does.

#include <absl/base/thread_annotations.h>

#include <condition_variable>
#include <mutex>
#include <shared_mutex>
#include <utility>

namespace rfid_agent::common {

// An exclusive lock. Not recursive: taking it again on the thread that holds it deadlocks.
class ABSL_LOCKABLE Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() ABSL_EXCLUSIVE_LOCK_FUNCTION() { mutex_.lock(); }
  void Unlock() ABSL_UNLOCK_FUNCTION() { mutex_.unlock(); }

 private:
  friend class MutexLock;
  std::mutex mutex_;
};

// Holds a Mutex for its scope. Unlock and Lock release it and take it again within the scope
// (for a call that must run unlocked); the destructor releases it only if held.
class ABSL_SCOPED_LOCKABLE MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) ABSL_EXCLUSIVE_LOCK_FUNCTION(mutex) : lock_(mutex.mutex_) {}
  ~MutexLock() ABSL_UNLOCK_FUNCTION() = default;
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void Unlock() ABSL_UNLOCK_FUNCTION() { lock_.unlock(); }
  void Lock() ABSL_EXCLUSIVE_LOCK_FUNCTION() { lock_.lock(); }

  // condition.wait(lock, args...), condition.wait_for(lock, args...), condition.wait_until(lock,
  // args...).
  template <class Condition, class... Args>
  decltype(auto) Wait(Condition& condition, Args&&... args) {
    return condition.wait(lock_, std::forward<Args>(args)...);
  }
  template <class Condition, class... Args>
  decltype(auto) WaitFor(Condition& condition, Args&&... args) {
    return condition.wait_for(lock_, std::forward<Args>(args)...);
  }
  template <class Condition, class... Args>
  decltype(auto) WaitUntil(Condition& condition, Args&&... args) {
    return condition.wait_until(lock_, std::forward<Args>(args)...);
  }

 private:
  std::unique_lock<std::mutex> lock_;
};

// An exclusive lock the thread that holds it may take again (a callback that runs on the thread
// that started it, under the lock). The analysis sees each function alone, so it does not object
// to the nested taking; it still checks that guarded data is touched under the lock.
class ABSL_LOCKABLE RecursiveMutex {
 public:
  RecursiveMutex() = default;
  RecursiveMutex(const RecursiveMutex&) = delete;
  RecursiveMutex& operator=(const RecursiveMutex&) = delete;

  void Lock() ABSL_EXCLUSIVE_LOCK_FUNCTION() { mutex_.lock(); }
  void Unlock() ABSL_UNLOCK_FUNCTION() { mutex_.unlock(); }

 private:
  friend class RecursiveMutexLock;
  std::recursive_mutex mutex_;
};

// Holds a RecursiveMutex for its scope.
class ABSL_SCOPED_LOCKABLE RecursiveMutexLock {
 public:
  explicit RecursiveMutexLock(RecursiveMutex& mutex) ABSL_EXCLUSIVE_LOCK_FUNCTION(mutex)
      : lock_(mutex.mutex_) {}
  ~RecursiveMutexLock() ABSL_UNLOCK_FUNCTION() = default;
  RecursiveMutexLock(const RecursiveMutexLock&) = delete;
  RecursiveMutexLock& operator=(const RecursiveMutexLock&) = delete;

 private:
  std::lock_guard<std::recursive_mutex> lock_;
};

// A reader/writer lock: one writer, or any number of readers.
class ABSL_LOCKABLE SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void Lock() ABSL_EXCLUSIVE_LOCK_FUNCTION() { mutex_.lock(); }
  void Unlock() ABSL_UNLOCK_FUNCTION() { mutex_.unlock(); }
  void LockShared() ABSL_SHARED_LOCK_FUNCTION() { mutex_.lock_shared(); }
  void UnlockShared() ABSL_UNLOCK_FUNCTION() { mutex_.unlock_shared(); }

 private:
  friend class ReaderLock;
  friend class WriterLock;
  std::shared_mutex mutex_;
};

// Holds a SharedMutex shared (for reading) for its scope.
class ABSL_SCOPED_LOCKABLE ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& mutex) ABSL_SHARED_LOCK_FUNCTION(mutex) : lock_(mutex.mutex_) {}
  ~ReaderLock() ABSL_UNLOCK_FUNCTION() = default;
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  std::shared_lock<std::shared_mutex> lock_;
};

// Holds a SharedMutex exclusively (for writing) for its scope.
class ABSL_SCOPED_LOCKABLE WriterLock {
 public:
  explicit WriterLock(SharedMutex& mutex) ABSL_EXCLUSIVE_LOCK_FUNCTION(mutex)
      : lock_(mutex.mutex_) {}
  ~WriterLock() ABSL_UNLOCK_FUNCTION() = default;
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

 private:
  std::unique_lock<std::shared_mutex> lock_;
};

}  // namespace rfid_agent::common
