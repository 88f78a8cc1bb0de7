#include "session/rwlock.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zelk::rwlock_detail {

Permit& Permit::operator=(Permit&& other) noexcept {
  if (this != &other) {
    release();
    core_ = std::exchange(other.core_, nullptr);
    mode_ = other.mode_;
  }
  return *this;
}

void Permit::release() noexcept {
  if (Core* core = std::exchange(core_, nullptr)) core->release(mode_);
}

boost::asio::awaitable<Permit> Core::acquire(Mode mode) {
  if (Permit permit = try_acquire(mode)) co_return permit;
  co_return co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(Permit)>(
      [this, mode](auto handler) {
        // Work stays tracked on the waiter's executor, so its io_context does not run dry while it waits.
        auto executor = boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                            boost::asio::execution::outstanding_work.tracked);
        submit(Waiter{mode, Handler(std::move(handler)), std::move(executor)});
      },
      boost::asio::use_awaitable);
}

std::size_t Core::waiting() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

Permit Core::try_acquire(Mode mode) {
  std::lock_guard lock(mutex_);
  if (!queue_.empty() || !admissible(mode)) return Permit();
  take(mode);
  return Permit(this, mode);
}

void Core::submit(Waiter waiter) {
  std::unique_lock lock(mutex_);
  // The lock may have been released between try_acquire and here; FIFO order still applies.
  if (queue_.empty() && admissible(waiter.mode)) {
    take(waiter.mode);
    lock.unlock();
    const Mode mode = waiter.mode;
    resume(std::move(waiter), Permit(this, mode));
    return;
  }
  queue_.push_back(std::move(waiter));
}

void Core::release(Mode mode) noexcept {
  std::list<Waiter> admitted;
  {
    std::lock_guard lock(mutex_);
    if (mode == Mode::Write) {
      writer_ = false;
    } else {
      --readers_;
    }
    while (!queue_.empty() && admissible(queue_.front().mode)) {
      take(queue_.front().mode);
      admitted.splice(admitted.end(), queue_, queue_.begin());
    }
  }
  while (!admitted.empty()) {
    Waiter waiter = std::move(admitted.front());
    admitted.pop_front();
    const Mode waiter_mode = waiter.mode;
    resume(std::move(waiter), Permit(this, waiter_mode));
  }
}

bool Core::admissible(Mode mode) const {
  return mode == Mode::Write ? !writer_ && readers_ == 0 : !writer_;
}

void Core::take(Mode mode) {
  if (mode == Mode::Write) {
    writer_ = true;
  } else {
    ++readers_;
  }
}

void Core::resume(Waiter waiter, Permit permit) {
  // Never inline: the releasing coroutine keeps running on its own thread. If the waiter's io_context is
  // shut down before this runs, the closure is destroyed and the permit releases the lock again.
  boost::asio::post(waiter.executor, [handler = std::move(waiter.handler), permit = std::move(permit)]() mutable {
    std::move(handler)(std::move(permit));
  });
}

}  // namespace zelk::rwlock_detail
