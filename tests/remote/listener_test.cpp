// The remote listener in this process over real loopback TCP: the request checks and their audit records,
// framing and the line cap, the per-address limit (127.x.y.z addresses as distinct clients, the test clock
// driving the window), and the start failures.
#include "remote/listener.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "captured_log.hpp"
#include "daemon_fixture.hpp"
#include "handlers/handlers.hpp"
#include "observe/audit.hpp"
#include "support/clock.hpp"

namespace zelk {
namespace {

namespace asio = boost::asio;
using testing::Client;

// Later checks search the audit file for this value to prove that it was never written.
const std::string TOKEN = "remote-test-token-5f2a";
const std::string STATUS = R"({"token":")" + TOKEN + R"(","request":{"method":"status"}})";
// With no active session, the status is inactive with 0 remaining.
const std::string STATUS_ANSWER = R"({"success":true,"data":{"data":{"active":false,"remaining":0},"success":true}})";

// The session slot and the audit file are process-wide and set once: every test shares them and reads only the
// records of its own clients.
const std::filesystem::path& audit_dir() {
  // Statics with call_once make the session and the audit logger start once for the whole process.
  // Every Server and ReportsWhyItCannotStart call this function before doing anything else.
  static testing::TempDir dir;
  static std::once_flag once;
  std::call_once(once, [] {
    init_session(new_shared_session());
    init_audit_logger(dir.path());
  });
  return dir.path();
}

// Port 0 lets the kernel pick a free port for each listener. A default limit of 100 per minute
// stays out of the way of tests that are not about the limit.
RemoteConfig config_with(std::uint32_t limit = 100) {
  RemoteConfig config;
  config.enabled = true;
  config.bind_addr = "127.0.0.1:0";
  config.token = TOKEN;
  config.max_connections_per_minute = limit;
  return config;
}

// A listener on 127.0.0.1 and an ephemeral port, served by two threads.
class Server {
 public:
  // A bind failure surfaces as an exception carrying the listener's own message. The accept loop
  // runs as a detached coroutine on io_.
  explicit Server(RemoteConfig config) : listener_(std::move(config)) {
    audit_dir();
    const Result<void> bound = listener_.bind(io_.get_executor());
    if (!bound) throw std::runtime_error(bound.error());
    asio::co_spawn(io_, listener_.accept_loop(), asio::detached);
    // Two threads run the context, so one slow client cannot hold up the others. This matches the
    // concurrency hint of 2 on io_.
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  // Stopping the context ends run() in both threads, so they can be joined before listener_ and
  // io_ are destroyed.
  ~Server() {
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  // The port the kernel actually chose, never 0.
  std::uint16_t port() const { return listener_.local_endpoint().port(); }
  // A connected client from `source` (127.x.y.z).
  Client connect(const std::string& source = "127.0.0.1") const {
    // Connects to the listener from the given loopback source address, so the daemon counts each
    // source as its own client.
    const int fd = testing::tcp_connect("127.0.0.1", port(), source);
    if (fd < 0) throw std::runtime_error("connect failed");
    return Client(fd);
  }

 private:
  asio::io_context io_{2};
  RemoteListener listener_;
  std::vector<std::thread> threads_;
};

// "127.0.0.2:41234": the client identifier the daemon gives this connection.
std::string client_id(const Client& client) {
  // The client's own local address is what the daemon sees as its peer, so this reproduces the
  // daemon's identifier without asking it.
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  getsockname(client.fd(), reinterpret_cast<sockaddr*>(&addr), &len);
  char text[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &addr.sin_addr, text, sizeof text);
  return std::string(text) + ":" + std::to_string(ntohs(addr.sin_port));
}

// Concatenates every file in the shared audit directory, which holds the records of all tests in
// this process.
std::string audit_text() {
  std::string all;
  for (const auto& entry : std::filesystem::directory_iterator(audit_dir())) {
    std::ifstream in(entry.path());
    all.append(std::istreambuf_iterator<char>(in), {});
  }
  return all;
}

// The records about `client`, as "kind/result error=..." (the records are written before each answer is sent).
std::vector<std::string> records_of(const std::string& client) {
  std::vector<std::string> out;
  std::istringstream in(audit_text());
  for (std::string line; std::getline(in, line);) {
    // Lines that are not JSON and records about other clients are skipped.
    const auto record = json::parse(line);
    if (!record || testing::string_at(*record, {"client_id"}) != client) continue;
    std::string text = testing::string_at(*record, {"event_type"}) + "/" + testing::string_at(*record, {"result"});
    if (const auto* error = testing::member(*record, {"error"})) text += " error=" + *error->as_string();
    out.push_back(text);
  }
  return out;
}

// Waits for the records about `client` to reach `count` (the last ones follow the connection's end).
std::vector<std::string> wait_records(const std::string& client, std::size_t count) {
  // Polls every 10 ms for up to 500 rounds, about 5 s. On timeout it returns what exists, so a
  // shortfall shows up as a mismatched vector.
  for (int i = 0; i < 500 && records_of(client).size() < count; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return records_of(client);
}

TEST(RemoteListener, ServesStatusInsideTheEnvelopeAndAuditsTheConnection) {
  Server server(config_with());
  Client client = server.connect();
  const std::string id = client_id(client);
  EXPECT_EQ(client.request(STATUS), STATUS_ANSWER);
  // The half-close gives the daemon end of stream, and it answers by closing the connection, which
  // is when it writes the disconnect record.
  client.shutdown_write();
  EXPECT_TRUE(client.wait_closed());
  EXPECT_EQ(wait_records(id, 3), (std::vector<std::string>{"client_connect/success", "auth_success/success",
                                                           "client_disconnect/success"}));
}

// Each line gets exactly one answer and one audit record, and the connection stays open
// throughout, so no disconnect record is expected.
TEST(RemoteListener, ChecksEnvelopeThenTokenThenMethodOnAConnectionThatStaysOpen) {
  Server server(config_with());
  Client client = server.connect("127.0.0.5");
  const std::string id = client_id(client);
  const std::string right = R"({"token":")" + TOKEN + R"(","request":)";
  // The allowed list as it appears inside the JSON error string, with its quotes escaped.
  const std::string allowed = R"(Allowed: [\"status\", \"list\", \"run\"]"})";
  struct Case {
    std::string line;
    std::string answer;
    std::string record;
  };
  const std::vector<Case> cases = {
      {R"({"token":"wrong","request":{"method":"reveal"}})", R"({"success":false,"error":"Authentication failed"})",
       "auth_failure/failure error=Invalid token"},
      {right + R"({"method":"reveal","params":{"name":"A"}}})",
       R"({"success":false,"error":"Method 'reveal' not allowed over remote connections. )" + allowed,
       "invalid_request/failure error=Method 'reveal' not allowed over remote"},
      {right + "null}", R"({"success":false,"error":"Method 'unknown' not allowed over remote connections. )" + allowed,
       "invalid_request/failure error=Method 'unknown' not allowed over remote"},
      {right + "7}", R"({"success":false,"error":"Method 'unknown' not allowed over remote connections. )" + allowed,
       "invalid_request/failure error=Method 'unknown' not allowed over remote"},
      {"", R"({"success":false,"error":"Invalid request format: EOF while parsing a value at line 2 column 0"})",
       "invalid_request/failure error=EOF while parsing a value at line 2 column 0"},
      {R"({"request":{"method":"status"},"token":")" + TOKEN + R"(","id":1})", STATUS_ANSWER, "auth_success/success"},
      // The dispatcher's own refusal comes back as the envelope's error, after the authentication succeeded.
      {right + R"({"method":"status","params":{}}})",
       R"({"success":false,"error":"Invalid request: invalid type: map, expected unit variant Request::Status at line 1 column 30"})",
       "auth_success/success"},
      {right + R"({"method":"list"}})", R"({"success":false,"error":"No active session"})", "auth_success/success"},
      {right + std::string(127, '[') + std::string(127, ']') + "}",
       R"({"success":false,"error":"Invalid request format: recursion limit exceeded at line 1 column 171"})",
       "invalid_request/failure error=recursion limit exceeded at line 1 column 171"},
  };
  // The connect record comes first, followed by one record per line.
  std::vector<std::string> expected_records = {"client_connect/success"};
  for (const auto& c : cases) {
    EXPECT_EQ(client.request(c.line), c.answer) << c.line;
    expected_records.push_back(c.record);
  }
  // records_of() without waiting is enough here, because each record is written before its answer
  // is sent.
  EXPECT_EQ(records_of(id), expected_records);
  // The token was never written anywhere.
  EXPECT_EQ(audit_text().find(TOKEN), std::string::npos);
}

// Every line must be refused with a message that begins with "Invalid request format: ", and
// nothing from a line may reach the audit file. That includes the numeric token and the
// unterminated command string.
TEST(RemoteListener, MalformedEnvelopesLeaveNoRequestTextInTheAuditFile) {
  Server server(config_with());
  Client client = server.connect("127.0.0.6");
  for (const std::string line : {R"("hunter2-in-the-clear")", R"({"token":["hunter2-in-the-clear"],"request":1})",
                                 R"({"token":1234567890987,"request":{"method":"status"}})",
                                 R"({"token":"x","request":{"method":"run","params":{"command":"hunter2-in-the-clear)"}) {
    const auto answer = client.request_json(line);
    // rfind with position 0 only matches at the start, so this checks for a prefix.
    EXPECT_EQ(testing::string_at(answer, {"error"}).rfind("Invalid request format: ", 0), 0u);
  }
  const std::string audit = audit_text();
  EXPECT_EQ(audit.find("hunter2"), std::string::npos);
  EXPECT_EQ(audit.find("1234567890987"), std::string::npos);
  // Five records: the connect and four refusals. There is no disconnect record because the
  // connection is still open.
  EXPECT_EQ(records_of(client_id(client)).size(), 5u);
}

// Three requests in one write are answered in order. The last one has no line feed and is still
// answered after the half-close, then the stream ends. The five records are the connect, three
// auth successes and the disconnect.
TEST(RemoteListener, AnswersPipelinedRequestsInOrderAndAfterAHalfClose) {
  Server server(config_with());
  Client client = server.connect();
  const std::string list = R"({"token":")" + TOKEN + R"(","request":{"method":"list"}})";
  client.send_raw(STATUS + "\n" + list + "\n" + STATUS);  // the last one without its line feed
  client.shutdown_write();
  EXPECT_EQ(client.read_line(), STATUS_ANSWER);
  EXPECT_EQ(client.read_line(), R"({"success":false,"error":"No active session"})");
  EXPECT_EQ(client.read_line(), STATUS_ANSWER);
  EXPECT_EQ(client.read_line(), std::nullopt);
  EXPECT_EQ(wait_records(client_id(client), 5).back(), "client_disconnect/success");
}

TEST(RemoteListener, RefusesAnOverlongLineReadablyAndGoesOnServingOthers) {
  Server server(config_with());
  Client client = server.connect();
  const std::string id = client_id(client);
  // 100 MiB without a line feed, sent while the answer is read: the refusal must arrive before the close.
  std::thread sender([&] {
    const std::string chunk(1024 * 1024, 'x');
    try {
      for (int i = 0; i < 100; ++i) client.send_raw(chunk);
      client.shutdown_write();
    } catch (const std::exception&) {
      // the daemon may stop reading once the refusal is out
    }
  });
  EXPECT_EQ(client.read_line(), R"x({"success":false,"error":"Request line too long (max 1048576 bytes)"})x");
  EXPECT_EQ(client.read_line(), std::nullopt);
  sender.join();
  // A new connection is still served after the refusal, so the listener kept running.
  EXPECT_EQ(server.connect().request(STATUS), STATUS_ANSWER);
  EXPECT_EQ(wait_records(id, 3), (std::vector<std::string>{
                                     "client_connect/success",
                                     "invalid_request/failure error=Request line too long (max 1048576 bytes)",
                                     "client_disconnect/success"}));
}

// A line that is not UTF-8 closes its connection with no answer and an error in the log. A client
// that leaves mid-line and a client that never writes do not stop the others from being served.
TEST(RemoteListener, ClosesOnInvalidUtf8AndShrugsOffVanishingOrSilentClients) {
  testing::CapturedLog log;
  Server server(config_with());
  Client silent = server.connect();  // connects and sends nothing: stays open, holds nothing up
  Client bad = server.connect();
  const std::string bad_id = client_id(bad);
  bad.send_raw(STATUS + "\n\xff\xfe\n");
  EXPECT_EQ(bad.read_line(), STATUS_ANSWER);
  EXPECT_EQ(bad.read_line(), std::nullopt);  // no answer for the bad line
  {
    Client vanishing = server.connect();
    vanishing.send_raw(R"({"token":")" + TOKEN.substr(0, 5));
  }
  EXPECT_EQ(server.connect().request(STATUS), STATUS_ANSWER);
  EXPECT_EQ(wait_records(bad_id, 3).back(), "client_disconnect/success");
  EXPECT_NE(log.text().find("ERROR zelk_daemon::remote: Remote read error from " + bad_id +
                            ": stream did not contain valid UTF-8"),
            std::string::npos)
      << log.text();
  // The silent client is still open after 100 ms, so idle connections are not closed here.
  EXPECT_FALSE(silent.wait_closed(std::chrono::milliseconds(100)));
}

// A refused client reads only end of stream. It is logged with a warning and gets a single
// auth_failure record, with no connect or disconnect records.
TEST(RemoteListener, LimitsConnectionsPerAddressOverASlidingMinute) {
  testing::CapturedLog log;
  Server server(config_with(3));
  const auto admitted = [&](const std::string& source) {
    Client client = server.connect(source);
    client.send_raw(STATUS + "\n");
    const auto line = client.read_line();  // a refused client reads the end of the stream, nothing else
    if (!line) {
      const std::string id = client_id(client);
      EXPECT_NE(log.text().find("WARN zelk_daemon::remote: Rate limit exceeded for " + id), std::string::npos);
      EXPECT_EQ(records_of(id), std::vector<std::string>{"auth_failure/failure error=Rate limit exceeded"});
    }
    return line.has_value();
  };
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(admitted("127.0.0.2")) << i;
  EXPECT_FALSE(admitted("127.0.0.2"));  // the fourth, whatever its source port
  EXPECT_TRUE(admitted("127.0.0.3"));   // another address counts on its own
  // 59 s after the first three admissions they still count. At 60 s they no longer do, so three
  // more are admitted and the fourth is refused again.
  clock::advance(std::chrono::seconds(59));
  EXPECT_FALSE(admitted("127.0.0.2"));  // refusals were not counted, but the admissions are still recent
  clock::advance(std::chrono::seconds(1));
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(admitted("127.0.0.2")) << i;
  EXPECT_FALSE(admitted("127.0.0.2"));

  // A limit of 0 refuses even the first connection.
  Server closed(config_with(0));
  const int fd = testing::tcp_connect("127.0.0.1", closed.port(), "127.0.0.4");
  ASSERT_GE(fd, 0);
  EXPECT_EQ(Client(fd).read_line(), std::nullopt);
}

TEST(RemoteListener, ReportsWhyItCannotStart) {
  audit_dir();
  asio::io_context io;
  const int busy = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The address's port is 0, so the kernel picks one. getsockname reads it back, and the socket is
  // kept listening so that binding the same address fails.
  ASSERT_EQ(bind(busy, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(busy, 1), 0);
  getsockname(busy, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string busy_addr = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

  // The empty address also drops the token and gets the token message, so the token is checked
  // before the address. Only a numeric IP:port is accepted: a host name, a missing port, a port
  // above 65535, unbracketed IPv6 and bracketed IPv4 all fail with the same message.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "Remote listener enabled but no token configured"},
      {"localhost:9473", "invalid socket address syntax"},
      {"127.0.0.1", "invalid socket address syntax"},
      {"127.0.0.1:65536", "invalid socket address syntax"},
      {"::1:9473", "invalid socket address syntax"},
      {"[127.0.0.1]:9473", "invalid socket address syntax"},
      {busy_addr, "Address already in use (os error 98)"},
  };
  for (const auto& [address, error] : cases) {
    RemoteConfig config = config_with();
    config.bind_addr = address;
    if (address.empty()) config.token.reset();
    RemoteListener listener(config);
    const Result<void> bound = listener.bind(io.get_executor());
    ASSERT_FALSE(bound.ok()) << address;
    EXPECT_EQ(bound.error(), error) << address;
  }
  close(busy);
}

TEST(RemoteListener, ShowsTheAddressAsConfiguredWhenThePortIsZero) {
  testing::CapturedLog log;
  Server server(config_with());
  EXPECT_NE(server.port(), 0);
  EXPECT_NE(log.text().find("INFO zelk_daemon::remote: Remote listener started on 127.0.0.1:0\n"), std::string::npos);
  // Checking that records exist first avoids calling front() on an empty vector.
  EXPECT_NE(records_of("remote:127.0.0.1:0"), std::vector<std::string>{});
  EXPECT_EQ(records_of("remote:127.0.0.1:0").front(), "daemon_start/success");
}

// With no token, the spawned task logs the bind error and ends. io.run() then returns because no
// work is left.
TEST(RemoteListener, StartupTaskLogsItsFailureAndEnds) {
  testing::CapturedLog log;
  asio::io_context io;
  RemoteConfig config = config_with();
  config.token.reset();
  spawn_remote_listener(io.get_executor(), config);
  io.run();  // returns: the task ended
  EXPECT_NE(log.text().find("ERROR zelk_daemon: Remote listener error: Remote listener enabled but no token configured"),
            std::string::npos)
      << log.text();
}

}  // namespace
}  // namespace zelk
