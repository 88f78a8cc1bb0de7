// AsyncRwLock<T>: a fair (FIFO) asynchronous reader-writer lock owning one T; the daemon's session sits behind
// it. Coroutines on any thread of a multi-threaded io_context call read()/write(); waiting suspends the
// coroutine, never a thread. Waiters are admitted in arrival order: consecutive readers at the head enter
// together, and a waiting writer holds back every reader that arrives after it.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <list>
#include <mutex>
#include <utility>

namespace zelk {

template <class T>
class AsyncRwLock;

namespace rwlock_detail {

enum class Mode { Read, Write };

class Core;

// One admission to the lock; releases it when destroyed or on release(). Move-only.
class Permit {
 public:
  Permit() = default;
  Permit(Permit&& other) noexcept : core_(std::exchange(other.core_, nullptr)), mode_(other.mode_) {}
  Permit& operator=(Permit&& other) noexcept;
  ~Permit() { release(); }

  void release() noexcept;
  explicit operator bool() const { return core_ != nullptr; }

 private:
  friend class Core;
  Permit(Core* core, Mode mode) : core_(core), mode_(mode) {}

  Core* core_ = nullptr;
  Mode mode_ = Mode::Read;
};

// The type-independent state: who holds the lock and who waits, behind a plain mutex that is never held while
// a waiter is resumed. Resumption is posted to the waiter's own executor.
class Core {
 public:
  Core() = default;
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  // Only the use_awaitable completion token is supported. Not cancellable.
  boost::asio::awaitable<Permit> acquire(Mode mode);
  std::size_t waiting() const;

 private:
  friend class Permit;
  using Handler = boost::asio::any_completion_handler<void(Permit)>;
  struct Waiter {
    Mode mode;
    Handler handler;
    boost::asio::any_io_executor executor;  // tracks outstanding work while the waiter is queued
  };

  Permit try_acquire(Mode mode);
  void submit(Waiter waiter);
  void release(Mode mode) noexcept;
  bool admissible(Mode mode) const;  // caller holds mutex_
  void take(Mode mode);              // caller holds mutex_
  static void resume(Waiter waiter, Permit permit);

  mutable std::mutex mutex_;
  std::size_t readers_ = 0;
  bool writer_ = false;
  std::list<Waiter> queue_;  // a list, so admission moves waiters out without allocating under the mutex
};

// A held admission plus access to the protected value: `const T` for readers, `T` for the writer.
template <class U>
class Guard {
 public:
  Guard() = default;  // holds nothing
  Guard(Guard&& other) noexcept
      : permit_(std::move(other.permit_)), value_(std::exchange(other.value_, nullptr)) {}
  Guard& operator=(Guard&& other) noexcept {
    if (this != &other) {
      permit_ = std::move(other.permit_);
      value_ = std::exchange(other.value_, nullptr);
    }
    return *this;
  }

  U& operator*() const { return *value_; }
  U* operator->() const { return value_; }

  // Releases the lock early; the guard must not be dereferenced afterwards.
  void unlock() noexcept {
    value_ = nullptr;
    permit_.release();
  }
  bool owns_lock() const { return static_cast<bool>(permit_); }

 private:
  template <class>
  friend class ::zelk::AsyncRwLock;
  Guard(Permit permit, U* value) : permit_(std::move(permit)), value_(value) {}

  Permit permit_;
  U* value_ = nullptr;
};

}  // namespace rwlock_detail

// The lock must outlive its guards and its waiters; a waiter's io_context must outlive its wait.
template <class T>
class AsyncRwLock {
 public:
  using ReadGuard = rwlock_detail::Guard<const T>;
  using WriteGuard = rwlock_detail::Guard<T>;

  explicit AsyncRwLock(T value) : value_(std::move(value)) {}
  template <class... Args>
  explicit AsyncRwLock(std::in_place_t, Args&&... args) : value_(std::forward<Args>(args)...) {}
  AsyncRwLock(const AsyncRwLock&) = delete;
  AsyncRwLock& operator=(const AsyncRwLock&) = delete;

  boost::asio::awaitable<ReadGuard> read() {
    rwlock_detail::Permit permit = co_await core_.acquire(rwlock_detail::Mode::Read);
    co_return ReadGuard(std::move(permit), &value_);
  }

  boost::asio::awaitable<WriteGuard> write() {
    rwlock_detail::Permit permit = co_await core_.acquire(rwlock_detail::Mode::Write);
    co_return WriteGuard(std::move(permit), &value_);
  }

  // Coroutines queued for the lock right now (diagnostics and tests).
  std::size_t waiting() const { return core_.waiting(); }

 private:
  rwlock_detail::Core core_;
  T value_;
};

}  // namespace zelk
