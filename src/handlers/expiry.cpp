#include "handlers/expiry.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>

#include "handlers/handlers.hpp"

namespace zelk {
namespace asio = boost::asio;

namespace {

// One per process, never destroyed: the session outlives the io_context (it is a process-wide cell torn down at
// exit), and a strand destroyed after its io_context is use-after-free. The strand serialises every use of the
// timer.
struct ExpiryTimer {
  explicit ExpiryTimer(const asio::any_io_executor& executor)
      : strand(asio::make_strand(executor)), timer(strand) {}
  asio::strand<asio::any_io_executor> strand;
  asio::steady_timer timer;
};

ExpiryTimer* EXPIRY_TIMER = nullptr;  // set once by init_expiring_session; a root for leak checkers too

asio::awaitable<void> wipe_expired() {
  auto session = co_await session_lock().write();
  session->wipe_if_expired();  // re-arms through the observer when it woke early
}

// Called under the session lock: only posts to the strand.
void arm(ExpiryTimer* expiry, std::optional<clock::Instant> at) {
  asio::post(expiry->strand, [expiry, at] {
    if (!at) {
      expiry->timer.cancel();
      return;
    }
    // The session clock may run apart from steady_clock (tests move it): wait for the same distance. One
    // millisecond more, since a session is still active at exactly its TTL.
    const auto left = *at - clock::now();
    expiry->timer.expires_after(left + std::chrono::milliseconds(1));  // cancels the earlier wait
    expiry->timer.async_wait([expiry](const boost::system::error_code& ec) {
      if (ec) return;  // re-armed or cancelled
      asio::co_spawn(expiry->strand, wipe_expired(), asio::detached);
    });
  });
}

}  // namespace

void init_expiring_session(asio::any_io_executor executor) {
  EXPIRY_TIMER = new ExpiryTimer(executor);  // deliberately never freed, see above
  init_session(new_shared_session([](std::optional<clock::Instant> at) { arm(EXPIRY_TIMER, at); }));
}

}  // namespace zelk
