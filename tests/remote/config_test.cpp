// The remote configuration file: the reader's answers for the file's variants, and what load_config() does
// with a missing, unreadable, broken or loosely protected file.
#include "remote/config.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "captured_log.hpp"
#include "daemon_fixture.hpp"

namespace zelk {
namespace {

// A complete file with all five keys. The first test reads it, a later case appends a stray
// character to it, and the LoadConfig tests write it as a good file.
const std::string FULL =
    R"({"enabled":true,"bind_addr":"127.0.0.1:7000","token":"t0k","max_connections_per_minute":5,)"
    R"("allowed_methods":["status"]})";

// Every case must parse. Only enabled, token and bind_addr are compared per case, and the two
// remaining fields are checked on FULL alone.
TEST(RemoteConfigReader, ReadsTheFileVariants) {
  struct Case {
    std::string text;
    bool enabled;
    std::optional<std::string> token;
    std::string bind_addr;
  };
  // The last case is the array form, where values bind to fields by position: enabled, bind_addr,
  // token, max_connections_per_minute, allowed_methods. 4294967295 is the largest u32, so it is
  // accepted here, while 4294967296 is refused in the next test.
  const std::vector<Case> cases = {
      {FULL, true, "t0k", "127.0.0.1:7000"},
      // keys in any order, token left out, an extra key ignored, surrounding white space
      {R"( {"allowed_methods":[],"comment":{"any":[1]},"max_connections_per_minute":0,"bind_addr":"localhost:1","enabled":false} )"
       "\n",
       false, std::nullopt, "localhost:1"},
      {R"({"enabled":true,"bind_addr":"[::1]:9","token":null,"max_connections_per_minute":1,"allowed_methods":["run"]})",
       true, std::nullopt, "[::1]:9"},
      {R"([true,"127.0.0.1:1","x",4294967295,["list"]])", true, "x", "127.0.0.1:1"},
  };
  for (const auto& c : cases) {
    const Result<RemoteConfig> config = parse_remote_config(c.text);
    // ASSERT stops the loop at the first text that fails and prints the reader's message with it.
    ASSERT_TRUE(config.ok()) << c.text << ": " << config.error();
    EXPECT_EQ(config->enabled, c.enabled) << c.text;
    EXPECT_EQ(config->token, c.token) << c.text;
    EXPECT_EQ(config->bind_addr, c.bind_addr) << c.text;
  }
  // This dereferences the result without checking ok(), which relies on the first case having
  // already asserted that FULL parses.
  const auto full = parse_remote_config(FULL);
  EXPECT_EQ(full->max_connections_per_minute, 5u);
  EXPECT_EQ(full->allowed_methods, std::vector<std::string>{"status"});
}

TEST(RemoteConfigReader, RefusesBrokenFilesWithThePosition) {
  // Carries every required field after enabled, so each case that uses it differs from a valid
  // file only in its enabled part.
  const std::string rest = R"("bind_addr":"a","max_connections_per_minute":1,"allowed_methods":[])";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{}", "missing field `enabled` at line 1 column 2"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"({"enabled":true,"max_connections_per_minute":1,"allowed_methods":[]})",
       "missing field `bind_addr` at line 1 column 68"},
      {R"({"enabled":true,)" R"("bind_addr":"a","max_connections_per_minute":-1,"allowed_methods":[]})",
       "invalid value: integer `-1`, expected u32 at line 1 column 63"},
      {R"({"enabled":true,)" R"("bind_addr":"a","max_connections_per_minute":1.5,"allowed_methods":[]})",
       "invalid type: floating point `1.5`, expected u32 at line 1 column 64"},
      {R"({"enabled":true,)" R"("bind_addr":"a","max_connections_per_minute":4294967296,"allowed_methods":[]})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 71"},
      {R"({"enabled":true,"enabled":false,)" + rest + "}", "duplicate field `enabled` at line 1 column 25"},
      {R"({"enabled":"yes",)" + rest + "}", "invalid type: string \"yes\", expected a boolean at line 1 column 16"},
      {R"({"enabled":true,"bind_addr":"a","max_connections_per_minute":1,"allowed_methods":"status"})",
       "invalid type: string \"status\", expected a sequence at line 1 column 89"},
      {R"({"enabled":true,)" + rest + "}\n{}", "trailing characters at line 2 column 1"},
      {"\n\n  [true]", "invalid length 1, expected struct RemoteConfig with 5 elements at line 3 column 8"},
      {"true", "invalid type: boolean `true`, expected struct RemoteConfig at line 1 column 4"},
  };
  for (const auto& [text, message] : cases) {
    const Result<RemoteConfig> config = parse_remote_config(text);
    ASSERT_FALSE(config.ok()) << text;
    EXPECT_EQ(config.error(), message) << text;
  }
}

TEST(RemoteConfigReader, NeverShowsATokenOfTheWrongType) {
  // The token may be a number, an array, an object or a fraction, and each is refused. The message
  // may name the expected type and position but must quote none of the value.
  for (const std::string token : {"123456789", "[\"s3cr3t-value\"]", "{\"v\":\"s3cr3t-value\"}", "12345.5"}) {
    const std::string text = R"({"enabled":true,"bind_addr":"a","token":)" + token +
                             R"(,"max_connections_per_minute":1,"allowed_methods":[]})";
    const Result<RemoteConfig> config = parse_remote_config(text);
    ASSERT_FALSE(config.ok());
    EXPECT_EQ(config.error().find("123456789"), std::string::npos) << config.error();
    EXPECT_EQ(config.error().find("s3cr3t"), std::string::npos) << config.error();
    EXPECT_EQ(config.error().find("12345.5"), std::string::npos) << config.error();
    // Checks that removing the value does not also remove the part of the message a reader needs.
    EXPECT_NE(config.error().find("expected a string at line 1 column"), std::string::npos) << config.error();
  }
}

// load_config() against a HOME of the test's own.
class LoadConfig : public ::testing::Test {
 protected:
  // HOME is pointed at the test's temporary directory so that load_config() looks only at files
  // the test writes. A std::optional keeps an unset HOME apart from an empty one.
  void SetUp() override {
    const char* home = std::getenv("HOME");
    if (home) saved_home_ = home;
    setenv("HOME", dir_.path().c_str(), 1);
  }
  // Puts back the caller's HOME exactly, unsetting it if it was absent at SetUp, so that later
  // tests see the same environment.
  void TearDown() override {
    if (saved_home_) {
      setenv("HOME", saved_home_->c_str(), 1);
    } else {
      unsetenv("HOME");
    }
  }
  // Where load_config() is expected to look under the test's HOME.
  std::filesystem::path file() const { return dir_.path() / ".zelk" / "remote-config.json"; }
  // Creates .zelk as needed, replaces any earlier content and then sets the mode. The default 0600
  // leaves the file to its owner, so only an explicit looser mode can cause the permission
  // warning.
  void write(const std::string& text, mode_t mode = 0600) {
    std::filesystem::create_directories(file().parent_path());
    // Binary mode writes the bytes exactly as given, so the invalid byte in one case reaches the
    // file untouched.
    std::ofstream(file(), std::ios::binary | std::ios::trunc) << text;
    chmod(file().c_str(), mode);
  }

  testing::TempDir dir_;
  std::optional<std::string> saved_home_;
};

// The path follows HOME while it is set. Once it is unset, the path falls back to /tmp.
TEST_F(LoadConfig, FindsTheFileUnderHomeOrTmp) {
  EXPECT_EQ(remote_config_path(), file());
  unsetenv("HOME");
  EXPECT_EQ(remote_config_path(), std::filesystem::path("/tmp/.zelk/remote-config.json"));
}

// For a missing file or any failure, load_config() returns the built-in defaults checked below. It
// logs nothing for a missing file and exactly one line for every other case.
TEST_F(LoadConfig, FallsBackToTheDefaultWithOneWarning) {
  struct Case {
    std::function<void()> setup;
    std::string warning;  // empty: nothing logged
  };
  // The trailing-character case leaves out the column number. A token that is not UTF-8 fails
  // while reading, before any parsing. A directory where the file should be gives the operating
  // system's own error text.
  const std::vector<Case> cases = {
      {[] {}, ""},
      {[this] { write("{}"); }, "WARN zelk_daemon::remote: Failed to parse remote config: missing field `enabled` at line 1 column 2"},
      {[this] { write(FULL + "x"); }, "Failed to parse remote config: trailing characters at line 1 column "},
      {[this] { write("{\"enabled\":true,\"token\":\"\xff\"}"); },
       "WARN zelk_daemon::remote: Failed to read remote config: stream did not contain valid UTF-8"},
      {[this] { std::filesystem::create_directories(file()); },
       "WARN zelk_daemon::remote: Failed to read remote config: Is a directory (os error 21)"},
  };
  for (const auto& c : cases) {
    // Clears the previous case's file or directory first, which is also why the first case runs
    // with no file at all.
    std::filesystem::remove_all(dir_.path() / ".zelk");
    c.setup();
    // The log is captured only after setup, so it holds just what load_config() writes.
    testing::CapturedLog log;
    const RemoteConfig config = load_config();
    EXPECT_FALSE(config.enabled);
    EXPECT_EQ(config.bind_addr, "127.0.0.1:9473");
    EXPECT_EQ(config.token, std::nullopt);
    EXPECT_EQ(config.max_connections_per_minute, 10u);
    EXPECT_EQ(config.allowed_methods, (std::vector<std::string>{"status", "list", "run"}));
    if (c.warning.empty()) {
      EXPECT_EQ(log.text(), "");
    } else {
      EXPECT_NE(log.text().find(c.warning), std::string::npos) << log.text();
      // One line means the first line feed is also the last character.
      EXPECT_EQ(log.text().find('\n'), log.text().size() - 1) << "one line: " << log.text();
    }
  }
}

// A file readable by others is still used, but a warning names its path and its mode. The token
// must not appear in that warning.
TEST_F(LoadConfig, UsesAFileOthersCanReadButSaysSo) {
  write(FULL, 0644);
  testing::CapturedLog log;
  const RemoteConfig config = load_config();
  EXPECT_TRUE(config.enabled);
  EXPECT_EQ(config.token, "t0k");
  EXPECT_NE(log.text().find("WARN zelk_daemon::remote: Remote config \"" + file().string() +
                            "\" is readable by other users (mode 0644)"),
            std::string::npos)
      << log.text();
  EXPECT_EQ(log.text().find("t0k"), std::string::npos);

  // Tightening the mode removes the warning. A fresh CapturedLog keeps the earlier warning out of
  // the check.
  write(FULL, 0600);
  testing::CapturedLog quiet;
  EXPECT_TRUE(load_config().enabled);
  EXPECT_EQ(quiet.text(), "");
}

}  // namespace
}  // namespace zelk
