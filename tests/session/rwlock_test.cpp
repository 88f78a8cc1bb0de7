#include "session/rwlock.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace zelk {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Lock = AsyncRwLock<int>;

asio::awaitable<void> sleep_for(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

// An io_context run by `threads` worker threads until the fixture ends.
class Runtime {
 public:
  explicit Runtime(int threads) : work_(asio::make_work_guard(ctx_)) {
    for (int i = 0; i < threads; ++i) workers_.emplace_back([this] { ctx_.run(); });
  }
  ~Runtime() {
    work_.reset();
    ctx_.stop();
    for (auto& worker : workers_) worker.join();
  }
  asio::io_context& ctx() { return ctx_; }

 private:
  asio::io_context ctx_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> workers_;
};

bool eventually(const std::function<bool()>& condition) {
  for (auto deadline = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < deadline;) {
    if (condition()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return condition();
}

class Recorder {
 public:
  void add(std::string event) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
  }
  std::vector<std::string> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> events_;
};

// A waiter that records "<name>+" once admitted and "<name>-" just before it releases. Members of one admission
// group stay inside until the whole group is in, so a group that is not admitted together never finishes.
struct Visit {
  std::string name;
  bool write;
  std::shared_ptr<std::atomic<int>> group_inside;
  int group_size;
};

asio::awaitable<void> visit(Lock& lock, Visit v, Recorder& recorder) {
  auto inside = [&]() -> asio::awaitable<void> {
    recorder.add(v.name + "+");
    ++*v.group_inside;
    for (int i = 0; i < 5000 && *v.group_inside < v.group_size; ++i) co_await sleep_for(1ms);
    co_await sleep_for(2ms);
    recorder.add(v.name + "-");
  };
  if (v.write) {
    auto guard = co_await lock.write();
    ++*guard;
    co_await inside();
  } else {
    auto guard = co_await lock.read();
    co_await inside();
  }
}

// The expected admission order: groups in sequence; within a group all enter before any leaves.
void expect_admission_order(const std::vector<std::string>& events,
                            const std::vector<std::vector<std::string>>& groups) {
  std::vector<std::string> expected;
  std::vector<std::string> actual = events;
  std::size_t at = 0;
  for (const auto& group : groups) {
    for (const char* suffix : {"+", "-"}) {
      std::vector<std::string> chunk;
      for (const auto& name : group) chunk.push_back(name + suffix);
      std::sort(chunk.begin(), chunk.end());
      expected.insert(expected.end(), chunk.begin(), chunk.end());
      if (at + chunk.size() <= actual.size()) {
        std::sort(actual.begin() + static_cast<long>(at), actual.begin() + static_cast<long>(at + chunk.size()));
      }
      at += chunk.size();
    }
  }
  EXPECT_EQ(actual, expected) << "events as recorded: " << ::testing::PrintToString(events);
}

TEST(AsyncRwLock, ReadersShareAndWriterExcludes) {
  Lock lock(0);
  Runtime runtime(3);  // stops before the lock goes away, also when an assertion ends the test early
  auto& ctx = runtime.ctx();
  {
    auto held = asio::co_spawn(ctx, lock.read(), asio::use_future).get();
    // A second reader enters while the first holds the lock.
    auto second = asio::co_spawn(ctx, lock.read(), asio::use_future);
    ASSERT_EQ(second.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(*second.get(), 0);
    // A writer waits for the reader.
    auto writer = asio::co_spawn(ctx, lock.write(), asio::use_future);
    ASSERT_TRUE(eventually([&] { return lock.waiting() == 1; }));
    EXPECT_EQ(writer.wait_for(20ms), std::future_status::timeout);
    held.unlock();
    ASSERT_EQ(writer.wait_for(5s), std::future_status::ready);
    auto write_guard = writer.get();
    *write_guard = 7;
    // Readers and writers wait for the writer.
    auto reader = asio::co_spawn(ctx, lock.read(), asio::use_future);
    ASSERT_TRUE(eventually([&] { return lock.waiting() == 1; }));
    auto other_writer = asio::co_spawn(ctx, lock.write(), asio::use_future);
    ASSERT_TRUE(eventually([&] { return lock.waiting() == 2; }));
    write_guard = Lock::WriteGuard(std::move(write_guard));  // a moved guard still holds exactly once
    EXPECT_EQ(reader.wait_for(20ms), std::future_status::timeout);
    {
      Lock::WriteGuard moved(std::move(write_guard));
    }  // released here; the moved-from guard must not release again
    ASSERT_EQ(reader.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(*reader.get(), 7);
    ASSERT_EQ(other_writer.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(other_writer.get().owns_lock());
  }
  // Everything was released: a writer gets in at once.
  auto last = asio::co_spawn(ctx, lock.write(), asio::use_future);
  ASSERT_EQ(last.wait_for(5s), std::future_status::ready);
}

TEST(AsyncRwLock, AdmitsInArrivalOrderAndWaitingWriterHoldsBackLaterReaders) {
  Lock lock(0);
  Recorder recorder;
  Runtime runtime(4);
  const std::vector<std::vector<std::string>> groups = {{"W1"}, {"R2", "R3"}, {"W4"}, {"R5", "R6", "R7"}, {"W8"}};

  // The test holds a read lock, so a reader arriving behind the waiting W1 would be admissible but for W1.
  auto held = asio::co_spawn(runtime.ctx(), lock.read(), asio::use_future).get();
  std::vector<std::future<void>> done;
  std::size_t queued = 0;
  for (const auto& group : groups) {
    auto inside = std::make_shared<std::atomic<int>>(0);
    for (const auto& name : group) {
      Visit v{name, name[0] == 'W', inside, static_cast<int>(group.size())};
      done.push_back(asio::co_spawn(runtime.ctx(), visit(lock, v, recorder), asio::use_future));
      ++queued;
      ASSERT_TRUE(eventually([&] { return lock.waiting() == queued; })) << name << " was not queued";
    }
  }
  EXPECT_TRUE(recorder.events().empty());
  held.unlock();
  for (auto& d : done) ASSERT_EQ(d.wait_for(30s), std::future_status::ready);
  expect_admission_order(recorder.events(), groups);
}

TEST(AsyncRwLock, NeverAdmitsAWriterTogetherWithAnyoneUnderLoad) {
  struct Counters {
    long writes = 0;  // written only under the write lock: a data race here shows up under the sanitizers
  };
  AsyncRwLock<Counters> lock(Counters{});
  std::atomic<int> readers_inside{0};
  std::atomic<int> writers_inside{0};
  std::atomic<int> max_readers{0};
  std::atomic<int> violations{0};
  Runtime runtime(4);
  constexpr int COROUTINES = 64;
  constexpr int ROUNDS = 60;

  auto worker = [&](int id) -> asio::awaitable<void> {
    for (int round = 0; round < ROUNDS; ++round) {
      if ((id + round) % 4 == 0) {
        auto guard = co_await lock.write();
        if (++writers_inside != 1 || readers_inside != 0) ++violations;
        ++guard->writes;
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        --writers_inside;
      } else {
        auto guard = co_await lock.read();
        const int now_inside = ++readers_inside;
        if (writers_inside != 0) ++violations;
        int seen = max_readers.load();
        while (now_inside > seen && !max_readers.compare_exchange_weak(seen, now_inside)) {
        }
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        --readers_inside;
      }
    }
  };
  std::vector<std::future<void>> done;
  for (int id = 0; id < COROUTINES; ++id) done.push_back(asio::co_spawn(runtime.ctx(), worker(id), asio::use_future));
  for (auto& d : done) ASSERT_EQ(d.wait_for(60s), std::future_status::ready);

  EXPECT_EQ(violations, 0);
  EXPECT_GT(max_readers, 1);
  auto guard = asio::co_spawn(runtime.ctx(), lock.read(), asio::use_future).get();
  EXPECT_EQ(guard->writes, COROUTINES * ROUNDS / 4);
}

TEST(AsyncRwLock, WaitersDroppedWithTheirIoContextReleaseTheLock) {
  Lock lock(0);
  bool reader_ran = false;
  {
    asio::io_context ctx;
    asio::co_spawn(ctx, [&]() -> asio::awaitable<void> {
      auto guard = co_await lock.write();
      co_await sleep_for(1h);
    }, asio::detached);
    asio::co_spawn(ctx, [&]() -> asio::awaitable<void> {
      auto guard = co_await lock.read();
      reader_ran = true;
    }, asio::detached);
    ctx.poll();
    ASSERT_EQ(lock.waiting(), 1U);
    ctx.stop();
  }  // destroys the writer's frame (releasing its guard) and the reader it admitted before that could run
  EXPECT_FALSE(reader_ran);
  EXPECT_EQ(lock.waiting(), 0U);

  asio::io_context ctx;
  auto writer = asio::co_spawn(ctx, lock.write(), asio::use_future);
  ctx.run_for(5s);
  ASSERT_EQ(writer.wait_for(0s), std::future_status::ready);
}

}  // namespace
}  // namespace zelk
