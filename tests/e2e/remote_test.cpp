// Remote access through the real binary: turned on by ~/.zelk/remote-config.json, served beside the local
// socket, and never able to take the local socket down with it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "daemon_fixture.hpp"
#include "json/writer.hpp"

namespace zelk::testing {
namespace {

// The token appears only in the config file and in requests. The first test checks that it never
// shows up in the daemon's log.
const std::string TOKEN = "e2e-remote-token-7c41";

// token_json is spliced in as raw JSON, so a caller can pass "null" in place of a quoted token.
// The limit is 3 connections per minute, and only status, list and run are allowed.
std::string config_text(const std::string& bind_addr, const std::string& token_json = '"' + TOKEN + '"') {
  return R"({"enabled":true,"bind_addr":")" + bind_addr + R"(","token":)" + token_json +
         R"(,"max_connections_per_minute":3,"allowed_methods":["status","list","run"]})";
}

// prepare_home writes the config into the daemon's home before the daemon starts. chmod then sets
// the mode, because the file is otherwise created under the current umask.
DaemonOptions with_config(const std::string& text, mode_t mode = 0600) {
  DaemonOptions options;
  options.prepare_home = [text, mode](const std::filesystem::path& home) {
    std::filesystem::create_directories(home / ".zelk");
    const auto file = home / ".zelk" / "remote-config.json";
    std::ofstream(file) << text;
    chmod(file.c_str(), mode);
  };
  return options;
}

void expect_local_socket_serves(Daemon& daemon) {
  Client local(daemon.socket_path());
  EXPECT_EQ(local.request(R"({"method":"status"})"), R"({"success":true,"data":{"active":false,"remaining":0}})");
}

TEST(RemoteE2E, ServesRemoteClientsBesideTheLocalSocket) {
  const std::uint16_t port = free_tcp_port();
  const std::string address = "127.0.0.1:" + std::to_string(port);
  Daemon daemon(with_config(config_text(address)));
  ASSERT_TRUE(daemon.wait_for_output("Remote listener started on " + address)) << daemon.stdout_text();

  Client remote(tcp_connect("127.0.0.1", port));
  // A remote request wraps the local one with the token. The answer nests the local response under
  // "data", and its keys are reordered.
  EXPECT_EQ(remote.request(R"({"token":")" + TOKEN + R"(","request":{"method":"status"}})"),
            R"({"success":true,"data":{"data":{"active":false,"remaining":0},"success":true}})");
  EXPECT_EQ(remote.request(R"({"token":"nope","request":{"method":"status"}})"),
            R"({"success":false,"error":"Authentication failed"})");
  expect_local_socket_serves(daemon);

  // Limit 3 from one address: this is the second; two more get in, the next is closed unanswered.
  for (int i = 0; i < 2; ++i) Client(tcp_connect("127.0.0.1", port)).request(R"({"token":"","request":null})");
  Client refused(tcp_connect("127.0.0.1", port));
  EXPECT_TRUE(refused.wait_closed());
  EXPECT_TRUE(daemon.wait_for_output("WARN zelk_daemon::remote: Rate limit exceeded for 127.0.0.1:"));

  // The listener's own start record, then (after the WARN line) the refusal's record.
  std::vector<std::string> records, refusals;
  // The audit record may be written after the WARN line, so this polls for about two seconds, in
  // 200 steps of 10 ms.
  for (int i = 0; i < 200 && refusals.empty(); ++i) {
    if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    records.clear();
    for (const auto& r : daemon.audit_records()) {
      // Only records that carry a client_id are kept.
      if (member(r, {"client_id"}) == nullptr) continue;
      records.push_back(string_at(r, {"event_type"}) + " " + string_at(r, {"client_id"}) + " " +
                        string_at(r, {"error"}));
      if (records.back().find("Rate limit exceeded") != std::string::npos) refusals.push_back(records.back());
    }
  }
  ASSERT_GE(records.size(), 2u);
  // The listener's start record uses "remote:" plus the address as its client id. Its missing
  // error field reads as "<absent>".
  EXPECT_EQ(records.front(), "daemon_start remote:" + address + " <absent>");
  ASSERT_EQ(refusals.size(), 1u);
  // The rate-limit refusal is recorded as an auth_failure from the peer's address and port.
  EXPECT_EQ(refusals[0].rfind("auth_failure 127.0.0.1:", 0), 0u) << refusals[0];
  EXPECT_EQ(daemon.stdout_text().find(TOKEN), std::string::npos);
}

// A run whose output is far larger than one write arrives whole inside the envelope, redacted, as the local
// answer would carry it; the connection then goes on serving.
TEST(RemoteE2E, ALargeRunOutputArrivesWholeInsideTheEnvelope) {
  const std::uint16_t port = free_tcp_port();
  const std::string address = "127.0.0.1:" + std::to_string(port);
  Daemon daemon(with_config(config_text(address)));
  ASSERT_TRUE(daemon.wait_for_output("Remote listener started on " + address)) << daemon.stdout_text();
  Client local(daemon.socket_path());
  ASSERT_EQ(local.request(store_request({{"KEY", "value-9d2e71"}})), R"({"success":true})");

  // 3 MiB of lines holding quotes, a tab, a backslash and the stored value.
  const std::string command = "yes 'a \"b\"\tc\\ value-9d2e71 \xC3\xA9' | head -c 3145728";
  std::string request = R"({"token":")" + TOKEN + R"(","request":{"method":"run","params":{"command":)";
  json::write_string(request, command);
  request += "}}}";
  Client remote(tcp_connect("127.0.0.1", port));
  const json::Value answer = remote.request_json(request);
  const json::Value* success = member(answer, {"data", "success"});
  ASSERT_TRUE(success != nullptr && success->as_bool() != nullptr && *success->as_bool());
  const json::Value* output = member(answer, {"data", "data", "output"});
  ASSERT_NE(output, nullptr);
  ASSERT_NE(output->as_string(), nullptr);
  std::string expected;
  while (expected.size() < 3145728) expected += "a \"b\"\tc\\ value-9d2e71 \xC3\xA9\n";
  expected.resize(3145728);
  std::string redacted;
  // Each whole occurrence of the value is replaced by [REDACTED:KEY]. An occurrence cut short at
  // the end does not match the value and stays as it is.
  for (std::size_t at = 0;;) {
    const std::size_t hit = expected.find("value-9d2e71", at);
    redacted.append(expected, at, hit == std::string::npos ? std::string::npos : hit - at);
    if (hit == std::string::npos) break;
    redacted += "[REDACTED:KEY]";
    at = hit + std::string("value-9d2e71").size();
  }
  // A plain boolean check keeps a failure from printing megabytes of text. Only the output's size
  // is shown.
  EXPECT_TRUE(*output->as_string() == redacted) << "output of " << output->as_string()->size() << " bytes";
  EXPECT_EQ(output->as_string()->find("value-9d2e71"), std::string::npos);
  // The same connection answers again after the large reply. The session is active because the
  // local store opened one.
  EXPECT_EQ(remote.request(R"({"token":")" + TOKEN + R"(","request":{"method":"status"}})").rfind(
                R"({"success":true,"data":{"data":{"active":true,)", 0),
            0u);
}

TEST(RemoteE2E, AListenerThatCannotStartLeavesTheLocalSocketServing) {
  // A port held by someone else.
  const int busy = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(bind(busy, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(busy, 1), 0);
  getsockname(busy, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string busy_addr = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

  // The cases are a null token, a host name where an IP address and port are required, and the
  // occupied port.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {config_text("127.0.0.1:0", "null"), "Remote listener enabled but no token configured"},
      {config_text("localhost:9473"), "invalid socket address syntax"},
      {config_text(busy_addr), "Address already in use (os error 98)"},
  };
  for (const auto& [text, error] : cases) {
    // Each failure must appear as an ERROR line, while the local socket keeps answering.
    Daemon daemon(with_config(text));
    EXPECT_TRUE(daemon.wait_for_output("ERROR zelk_daemon: Remote listener error: " + error)) << daemon.stdout_text();
    expect_local_socket_serves(daemon);
  }
  close(busy);
}

TEST(RemoteE2E, ConfigurationFileVariants) {
  struct Case {
    std::string text;
    mode_t mode;
    std::string log;  // expected in the output; empty: no remote line at all
  };
  // The cases are no file, a disabled config, an object without "enabled", and a file readable by
  // its group.
  const std::vector<Case> cases = {
      {"", 0, ""},  // no file
      {R"({"enabled":false,"bind_addr":"127.0.0.1:1","max_connections_per_minute":1,"allowed_methods":[]})", 0600, ""},
      {"{}", 0600, "WARN zelk_daemon::remote: Failed to parse remote config: missing field `enabled` at line 1 column 2"},
      {config_text("127.0.0.1:0"), 0640, "is readable by other users (mode 0640)"},
  };
  for (const auto& c : cases) {
    // An empty text means no config file is written at all.
    Daemon daemon(c.text.empty() ? DaemonOptions{} : with_config(c.text, c.mode));
    expect_local_socket_serves(daemon);
    if (c.log.empty()) {
      // A config that is absent or disabled leaves no mention of remote in the log.
      EXPECT_EQ(daemon.stdout_text().find("remote"), std::string::npos) << daemon.stdout_text();
    } else {
      EXPECT_NE(daemon.stdout_text().find(c.log), std::string::npos) << daemon.stdout_text();
    }
  }
}

}  // namespace
}  // namespace zelk::testing
