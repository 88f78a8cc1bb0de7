// Soak benchmark: the daemon under many connections and under a minute of racing clients, with every answer
// checked. Two phases against one daemon:
//   1. 1 000 concurrent connections, 100 status requests each, every answer compared byte for byte; timed
//      against a minimal line-echo server (same framing, fixed answer) driven the same way in the same run.
//   2. 16 clients running random store / clear / add_secrets / run / reveal (+confirm) / reveal_all (+confirm) /
//      extend / status for a fixed time; every answer must be one the protocol allows in some interleaving, a
//      revealed value must be one that was stored under that name, and no stored value may appear in a run's
//      output, the audit file or the daemon's log. Operations per second are set against status round trips
//      per second on 16 echo connections.
// Afterwards: the daemon's children (none may be left), and its RSS before and after phase 2 (after ≤ before +
// 4 MiB). Prints figures and a verdict; exits 1 on any wrong answer, leak of a value, leftover child or RSS
// growth over the bound.
//
//   build/soak [seconds-of-phase-2]   (default 60)
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_daemon.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"

namespace asio = boost::asio;
using asio::local::stream_protocol;
using Clock = std::chrono::steady_clock;
using namespace zelk::bench;

namespace {

// With 1 000 connections of 100 requests each, every server in phase 1 answers 100 000 status
// requests, the total the daemon's wrong answers are printed against.
constexpr int CONNECTIONS = 1000;
constexpr int REQUESTS_PER_CONNECTION = 100;
// Used both for the racing client threads and for the echo connections in echo_rate, so phase 2's
// operations per second are set against the same number of connections.
constexpr int RACERS = 16;
const std::string STATUS = "{\"method\":\"status\"}\n";
// The exact answer line, without its line feed, that phase 1 expects; it runs before any store, so
// the daemon has no session yet, and the echo server sends this same text.
const std::string IDLE_STATUS = "{\"success\":true,\"data\":{\"active\":false,\"remaining\":0}}";
const std::string TOKEN = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";  // 32 zero bytes
const std::string VALUE_PREFIX = "sv-";  // every stored value starts so; nothing else the daemon says does

// ---- phase 1: many connections, over Asio (a thread per connection would measure the scheduler)

class EchoServer {
 public:
  // Any socket file left at the path is unlinked first, since binding to an existing path fails.
  // The acceptor is listening before the accept loop is spawned, and two threads run the context,
  // matching the two client threads in many_connections.
  explicit EchoServer(const std::string& path) : acceptor_(io_) {
    unlink(path.c_str());
    acceptor_.open(stream_protocol());
    acceptor_.bind(stream_protocol::endpoint(path));
    acceptor_.listen(asio::socket_base::max_listen_connections);
    asio::co_spawn(io_, accept_loop(), asio::detached);
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  // stop makes io_.run return in both threads, so the joins finish before io_ and the acceptor are
  // destroyed.
  ~EchoServer() {
    io_.stop();
    for (auto& t : threads_) t.join();
  }

 private:
  // Spawns one serve coroutine per accepted socket and ends on the first accept error.
  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(io_, serve(std::move(socket)), asio::detached);
    }
  }
  // The request is never parsed: erasing n bytes drops one line with its line feed and keeps any
  // bytes of the next request that arrived in the same read; each line gets the one shared fixed
  // reply.
  static asio::awaitable<void> serve(stream_protocol::socket socket) {
    static const std::string reply = IDLE_STATUS + "\n";
    std::string buf;
    for (;;) {
      auto [ec, n] = co_await asio::async_read_until(socket, asio::dynamic_buffer(buf), '\n',
                                                     asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      buf.erase(0, n);
      auto [wec, wn] = co_await asio::async_write(socket, asio::buffer(reply), asio::as_tuple(asio::use_awaitable));
      if (wec) co_return;
    }
  }

  asio::io_context io_;
  stream_protocol::acceptor acceptor_;
  std::vector<std::thread> threads_;
};

struct ManyResult {
  double seconds = 0;
  long answers = 0;
  long wrong = 0;
};

// path is taken by value so the coroutine frame holds its own copy; answers and wrong are shared
// by all 1 000 coroutines on two threads, hence atomic.
asio::awaitable<void> one_connection(std::string path, std::atomic<long>& answers, std::atomic<long>& wrong) {
  stream_protocol::socket socket(co_await asio::this_coro::executor);
  const stream_protocol::endpoint endpoint(path);
  auto [cec] = co_await socket.async_connect(endpoint, asio::as_tuple(asio::use_awaitable));
  // A failed connect counts all 100 of the connection's requests as wrong.
  if (cec) {
    wrong += REQUESTS_PER_CONNECTION;
    co_return;
  }
  std::string buf;
  for (int i = 0; i < REQUESTS_PER_CONNECTION; ++i) {
    // Strict lockstep: one request in flight per connection. The write and read errors are checked
    // together after both steps.
    auto [wec, wn] = co_await asio::async_write(socket, asio::buffer(STATUS), asio::as_tuple(asio::use_awaitable));
    auto [rec, n] = co_await asio::async_read_until(socket, asio::dynamic_buffer(buf), '\n',
                                                    asio::as_tuple(asio::use_awaitable));
    if (wec || rec) {
      // Counts the current request and all after it; a failure at i = 0 counts 100.
      wrong += REQUESTS_PER_CONNECTION - i;
      co_return;
    }
    // n includes the line feed, so the first n - 1 bytes must equal IDLE_STATUS and be exactly as
    // long; a wrong answer is still counted in answers.
    if (buf.compare(0, n - 1, IDLE_STATUS) != 0 || n - 1 != IDLE_STATUS.size()) ++wrong;
    ++answers;
    buf.erase(0, n);
  }
}

// Every connection coroutine is spawned before the clock starts; the two threads run the context
// until all of them have finished, so the time covers connecting through the last answer.
ManyResult many_connections(const std::string& path) {
  asio::io_context io;
  std::atomic<long> answers{0}, wrong{0};
  for (int c = 0; c < CONNECTIONS; ++c) asio::co_spawn(io, one_connection(path, answers, wrong), asio::detached);
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&io] { io.run(); });
  for (auto& t : threads) t.join();
  return {std::chrono::duration<double>(Clock::now() - start).count(), answers.load(), wrong.load()};
}

// ---- phase 2: racing clients, blocking, one thread each

class Line {
 public:
  explicit Line(const std::string& path) : fd_(connect_to(path)) {}
  ~Line() {
    if (fd_ >= 0) close(fd_);
  }
  // ok reports whether connect_to gave a descriptor of zero or above.
  bool ok() const { return fd_ >= 0; }
  // The answer line without its line feed; empty when the connection failed.
  std::string ask(const std::string& request) {
    // A send that writes less than the whole line returns an empty answer at once. pending_ keeps
    // bytes past the first line feed for the next call, and an empty return is what echo_rate
    // treats as the end of the connection.
    const std::string line = request + "\n";
    if (send(fd_, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) return {};
    for (;;) {
      const auto nl = pending_.find('\n');
      if (nl != std::string::npos) {
        std::string answer = pending_.substr(0, nl);
        pending_.erase(0, nl + 1);
        return answer;
      }
      char buf[65536];
      const ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return {};
      pending_.append(buf, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_;
  std::string pending_;
};

// Returns the string as a JSON string literal, quotes included, as the request builders below
// splice it straight after a key.
std::string quoted(const std::string& s) {
  std::string out;
  zelk::json::write_string(out, s);
  return out;
}

// Every value ever stored, by name: a revealed value must be one of them.
class StoredValues {
 public:
  // A set per name, because the same name is stored many times; a racer records values before
  // sending them, so a reveal racing that store still finds the value here.
  void add(const std::string& name, const std::string& value) {
    std::lock_guard lock(mutex_);
    values_[name].insert(value);
  }
  bool contains(const std::string& name, const std::string& value) const {
    std::lock_guard lock(mutex_);
    auto it = values_.find(name);
    return it != values_.end() && it->second.contains(value);
  }

 private:
  // Mutable so that the const contains can lock it.
  mutable std::mutex mutex_;
  std::map<std::string, std::set<std::string>> values_;
};

// One Tally is shared by all racers: the counters are atomic, while samples is guarded by the
// mutex.
struct Tally {
  std::atomic<long> ops{0};
  std::atomic<long> wrong{0};
  std::atomic<long> leaked{0};  // a value where none may be
  std::mutex mutex;
  std::vector<std::string> samples;  // the first few wrong answers

  // Every call counts; only the first 8 descriptions are kept for printing.
  void bad(const std::string& what, const std::string& answer) {
    ++wrong;
    std::lock_guard lock(mutex);
    if (samples.size() < 8) samples.push_back(what + " -> " + answer);
  }
};

// Walks nested objects by key and returns nullptr as soon as a level is not an object or lacks the
// key; an empty path returns v itself.
const zelk::json::Value* at(const zelk::json::Value& v, std::initializer_list<const char*> path) {
  const zelk::json::Value* cur = &v;
  for (const char* key : path) {
    const auto* o = cur->as_object();
    if (!o) return nullptr;
    auto it = o->find(key);
    if (it == o->end()) return nullptr;
    cur = &it->second;
  }
  return cur;
}

// Missing keys and non-string values both give an empty string, which callers treat as absent.
std::string text_at(const zelk::json::Value& v, std::initializer_list<const char*> path) {
  const auto* found = at(v, path);
  return found && found->as_string() ? *found->as_string() : std::string();
}

// Builds the exact error line expected from the daemon, with the message JSON-quoted.
std::string error_answer(const std::string& message) { return "{\"success\":false,\"error\":" + quoted(message) + "}"; }

bool one_of(const std::string& answer, std::initializer_list<std::string> allowed) {
  for (const auto& a : allowed) {
    if (answer == a) return true;
  }
  return false;
}

// pick in [0, 100) sets the mix: 8 store, 3 clear, 10 add_secrets, 25 run, 20 reveal, 10
// reveal_all, 12 extend and 12 status in every hundred.
void racer(const std::string& path, int id, Clock::time_point until, StoredValues& stored, Tally& tally) {
  Line line(path);
  if (!line.ok()) {
    tally.bad("connect", "");
    return;
  }
  // Seeding with the racer's id gives each racer its own repeatable sequence of choices; only the
  // interleaving between racers varies.
  std::mt19937_64 rng(0x5eed + id);
  const char* const names[] = {"A", "B", "C", "D"};
  long counter = 0;
  // The racer id and a per-racer counter make every value distinct across all racers, e.g. racer
  // 3's third value is "sv-3-3-" followed by a random number.
  auto fresh_value = [&] { return VALUE_PREFIX + std::to_string(id) + "-" + std::to_string(++counter) + "-" +
                                  std::to_string(rng() % 1000000); };
  const std::string no_session = error_answer("No active session");
  const std::string ok = "{\"success\":true}";

  while (Clock::now() < until) {
    const unsigned pick = rng() % 100;
    ++tally.ops;
    if (pick < 8) {  // store A and one more
      const std::string a = fresh_value(), other = fresh_value();
      // 1 + rng() % 3 picks only B, C or D, so each store sets A plus one other name.
      const std::string name = names[1 + rng() % 3];
      stored.add("A", a);
      stored.add(name, other);
      const std::string request = "{\"method\":\"store\",\"params\":{\"token\":\"" + TOKEN + "\",\"secrets\":{\"A\":" +
                                  quoted(a) + ",\"" + name + "\":" + quoted(other) + "},\"ttl\":3600}}";
      const std::string answer = line.ask(request);
      if (answer != ok) tally.bad("store", answer);
    } else if (pick < 11) {
      const std::string answer = line.ask("{\"method\":\"clear\"}");
      if (answer != ok) tally.bad("clear", answer);
    } else if (pick < 21) {
      // Either adds one secret to the live session or meets no session; no other answer is
      // allowed.
      const std::string name = names[rng() % 4], value = fresh_value();
      stored.add(name, value);
      const std::string answer =
          line.ask("{\"method\":\"add_secrets\",\"params\":{\"secrets\":{\"" + name + "\":" + quoted(value) + "}}}");
      if (!one_of(answer, {"{\"success\":true,\"data\":{\"count\":1}}", no_session})) tally.bad("add", answer);
    } else if (pick < 46) {  // run: substituted, then redacted
      // A session can only start with a store, which always sets A, and add_secrets only adds
      // names, so a run either prints A redacted or meets no session. Any stored value in the
      // answer is counted as a leak, apart from the answer check.
      const std::string answer = line.ask("{\"method\":\"run\",\"params\":{\"command\":\"echo $env[A]\"}}");
      if (answer.find(VALUE_PREFIX) != std::string::npos) ++tally.leaked;
      if (!one_of(answer, {"{\"success\":true,\"data\":{\"exit_code\":0,\"output\":\"[REDACTED:A]\\n\"}}",
                           error_answer("No active session - authenticate first")})) {
        tally.bad("run", answer);
      }
    } else if (pick < 66) {  // reveal and confirm
      const std::string name = names[rng() % 4];
      const std::string issued = line.ask("{\"method\":\"reveal\",\"params\":{\"name\":\"" + name + "\"}}");
      // An unparseable answer is wrong; the three allowed errors end the operation, and any other
      // answer must carry a 64-character challenge, a 6-character code and a non-empty prompt.
      auto v = zelk::json::parse(issued);
      if (!v) {
        tally.bad("reveal", issued);
        continue;
      }
      if (issued == no_session || issued == error_answer("Secret '" + name + "' not found") ||
          issued == error_answer("Too many pending challenges; try again later")) {
        continue;
      }
      const std::string challenge = text_at(*v, {"data", "challenge"}), code = text_at(*v, {"data", "code"});
      if (challenge.size() != 64 || code.size() != 6 || text_at(*v, {"data", "prompt"}).empty()) {
        tally.bad("reveal", issued);
        continue;
      }
      // A non-empty value must be one stored under that name at some point; otherwise only the
      // errors that a concurrent clear or store can cause are allowed.
      const std::string answer = line.ask("{\"method\":\"reveal_confirm\",\"params\":{\"challenge\":\"" + challenge +
                                          "\",\"code\":\"" + code + "\"}}");
      auto confirmed = zelk::json::parse(answer);
      const std::string value = confirmed ? text_at(*confirmed, {"data", "value"}) : "";
      if (!value.empty()) {
        if (!stored.contains(name, value)) tally.bad("reveal_confirm " + name, answer);
      } else if (!one_of(answer, {no_session, error_answer("Challenge not found or expired"),
                                  error_answer("Secret no longer available")})) {
        tally.bad("reveal_confirm", answer);
      }
    } else if (pick < 76) {  // reveal all and confirm
      const std::string issued = line.ask("{\"method\":\"reveal_all\"}");
      // A bulk challenge must carry a 64-character nonce and a 6-character code before it is
      // confirmed.
      if (issued == no_session) continue;
      auto v = zelk::json::parse(issued);
      const std::string nonce = v ? text_at(*v, {"data", "challenge"}) : "";
      const std::string code = v ? text_at(*v, {"data", "code"}) : "";
      if (nonce.size() != 64 || code.size() != 6) {
        tally.bad("reveal_all", issued);
        continue;
      }
      const std::string answer = line.ask("{\"method\":\"reveal_all_confirm\",\"params\":{\"challenge\":\"" + nonce +
                                          "\",\"code\":\"" + code + "\"}}");
      auto confirmed = zelk::json::parse(answer);
      const auto* secrets = confirmed ? at(*confirmed, {"data", "secrets"}) : nullptr;
      // Each returned secret must be a string once stored under its name; each offending entry is
      // counted separately.
      if (secrets && secrets->as_object()) {
        for (const auto& [name, value] : *secrets->as_object()) {
          if (!value.as_string() || !stored.contains(name, *value.as_string())) tally.bad("reveal_all_confirm", answer);
        }
      } else if (!one_of(answer, {no_session, error_answer("No pending bulk challenge"),
                                  error_answer("Invalid challenge nonce")})) {
        tally.bad("reveal_all_confirm", answer);
      }
    } else if (pick < 88) {
      const std::string answer = line.ask("{\"method\":\"extend\",\"params\":{}}");
      auto v = zelk::json::parse(answer);
      const auto* remaining = v ? at(*v, {"data", "remaining"}) : nullptr;
      // remaining must read as an unsigned number no larger than 3600, the ttl every store sets;
      // otherwise only the no-session error is accepted.
      const bool in_range = remaining && remaining->as_uint() && *remaining->as_uint() <= 3600;
      if (!in_range && answer != no_session) tally.bad("extend", answer);
    } else {
      const std::string answer = line.ask("{\"method\":\"status\"}");
      auto v = zelk::json::parse(answer);
      const auto* active = v ? at(*v, {"data", "active"}) : nullptr;
      // The answer must parse and hold data.active that as_bool accepts; like the as_string and
      // as_uint results above, what it returns is tested here rather than dereferenced.
      if (!active || !active->as_bool()) tally.bad("status", answer);
    }
  }
}

// Echo round trips per second over `connections` blocking connections for `seconds`.
double echo_rate(const std::string& path, int connections, double seconds) {
  // The rate divides by the requested seconds, not by the time measured; a connection stops early
  // at its first empty answer.
  std::atomic<long> total{0};
  const auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  std::vector<std::thread> threads;
  for (int c = 0; c < connections; ++c) {
    // Each thread opens its own connection; total, until and path are captured by reference and
    // outlive the joins.
    threads.emplace_back([&] {
      Line line(path);
      long n = 0;
      while (Clock::now() < until && !line.ask("{\"method\":\"status\"}").empty()) ++n;
      total += n;
    });
  }
  for (auto& t : threads) t.join();
  return static_cast<double>(total.load()) / seconds;
}

// Processes whose parent is `pid` (a finished command not reaped shows here as a zombie).
int children_of(pid_t pid) {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    // Entries in /proc that are not processes have no stat file, so getline fails and they are
    // skipped.
    if (!std::getline(in, stat)) continue;
    // The command name in parentheses may hold spaces or ')', so parsing starts after the last
    // ')'; the + 2 skips ") ". For "123 (sh) Z 456 ..." this reads state Z and ppid 456.
    const auto close_paren = stat.rfind(')');
    if (close_paren == std::string::npos) continue;
    std::istringstream rest(stat.substr(close_paren + 2));
    char state;
    long ppid;
    if (rest >> state >> ppid && ppid == pid) ++count;
  }
  return count;
}

std::string read_all(const std::filesystem::path& dir) {
  std::string all;
  std::error_code ec;
  // The error_code form means a missing directory gives an empty string instead of throwing.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir, ec)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    all.append(std::istreambuf_iterator<char>(in), {});
  }
  return all;
}

}  // namespace

int main(int argc, char** argv) {
  const double race_seconds = argc > 1 ? std::atof(argv[1]) : 60.0;
  char pattern[] = "/tmp/zelk-soak-XXXXXX";
  const std::filesystem::path dir = mkdtemp(pattern);

  DaemonProcess daemon = start_daemon(dir / "daemon");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // RSS is read in KiB, like every other RSS figure here.
  const long idle_rss = rss_kib(daemon.pid);

  // Phase 1.
  ManyResult echo_many, daemon_many;
  double echo16 = 0;
  const std::string echo_path = (dir / "echo.sock").string();
  {
    // The echo server lives only in this block, so its destructor stops and joins its threads
    // before the daemon is measured; echo16 runs for 3 seconds.
    EchoServer echo(echo_path);
    echo_many = many_connections(echo_path);
    echo16 = echo_rate(echo_path, RACERS, 3.0);
  }
  daemon_many = many_connections(daemon.socket_path);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const long rss_before = rss_kib(daemon.pid);

  // Phase 2.
  StoredValues stored;
  Tally tally;
  const auto start = Clock::now();
  // All racers share one deadline; each checks it only before starting an operation, so raced is
  // measured rather than assumed.
  const auto until = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(race_seconds));
  std::vector<std::thread> racers;
  for (int i = 0; i < RACERS; ++i) {
    // i is captured by value, since the loop variable changes; the shared state is captured by
    // reference and outlives the joins.
    racers.emplace_back([&, i] { racer(daemon.socket_path, i, until, stored, tally); });
  }
  for (auto& t : racers) t.join();
  const double raced = std::chrono::duration<double>(Clock::now() - start).count();
  {  // the session ends as a user would end it, so the figure compares like with like
    // A fresh connection is opened after every racer has joined, so this clear comes last.
    Line line(daemon.socket_path);
    line.ask("{\"method\":\"clear\"}");
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const long rss_after = rss_kib(daemon.pid);
  // Counted before the daemon stops, while its processes still list it as parent.
  const int children = children_of(daemon.pid);

  stop_daemon(daemon);
  // The daemon's log went to /dev/null; its audit file is what is left to check.
  const std::string audit = read_all(dir / "daemon" / "home");
  const long audit_leaks = audit.find(VALUE_PREFIX) != std::string::npos ? 1 : 0;
  std::filesystem::remove_all(dir);

  // Only the daemon's wrong answers count; the echo server's are not added.
  const long wrong = daemon_many.wrong + tally.wrong.load();
  const long leaked = tally.leaked.load() + audit_leaks;
  // Both figures are in KiB, so 4 * 1024 is 4 MiB: before 10 240 allows at most 14 336 after.
  const bool rss_ok = rss_after <= rss_before + 4 * 1024;
  std::printf("phase 1: %d connections x %d status requests\n", CONNECTIONS, REQUESTS_PER_CONNECTION);
  // The ratio is echo time over daemon time, so 2 s against 4 s prints 0.50 and a value above 1
  // means the daemon was faster.
  std::printf("  echo baseline %.2f s, daemon %.2f s: %.0f vs %.0f answers/s, ratio %.2f; wrong answers %ld of %ld\n",
              echo_many.seconds, daemon_many.seconds, echo_many.answers / echo_many.seconds,
              daemon_many.answers / daemon_many.seconds, echo_many.seconds / daemon_many.seconds, daemon_many.wrong,
              static_cast<long>(CONNECTIONS) * REQUESTS_PER_CONNECTION);
  std::printf("phase 2: %d racing clients for %.0f s\n", RACERS, raced);
  std::printf("  %ld operations, %.0f ops/s; echo baseline %.0f round trips/s on %d connections, ratio %.2f\n",
              tally.ops.load(), tally.ops.load() / raced, echo16, RACERS, tally.ops.load() / raced / echo16);
  std::printf("  wrong answers %ld, unredacted values %ld (run outputs %ld, audit file %s)\n", tally.wrong.load(),
              leaked, tally.leaked.load(), audit_leaks ? "LEAK" : "clean");
  for (const auto& s : tally.samples) std::printf("    %s\n", s.c_str());
  std::printf("children of the daemon afterwards: %d\n", children);
  std::printf("RSS: idle %.2f MiB, before phase 2 %.2f MiB, after %.2f MiB (bound: before + 4 MiB)\n",
              idle_rss / 1024.0, rss_before / 1024.0, rss_after / 1024.0);
  // Any wrong answer, leak, leftover child or RSS over the bound gives FAIL and exit status 1.
  const bool pass = wrong == 0 && leaked == 0 && children == 0 && rss_ok;
  std::printf("verdict: %s\n", pass ? "PASS" : "FAIL");
  return pass ? 0 : 1;
}
