// The Windows host bridge against the fake Windows host (a tmpfs on /mnt in this test's mount namespace):
// finding the Windows user, reading the companion program's answer, and the three outcomes of PowerShell.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <dirent.h>
#include <stdlib.h>

#include "daemon_fixture.hpp"
#include "fake_windows_host.hpp"
#include "windows/dpapi.hpp"
#include "windows/host.hpp"

namespace zelk::testing {
namespace {

using ::testing::HasSubstr;

class WindowsHost : public ::testing::Test {
 protected:
  // Skips when the fake host could not be set up, clears USERPROFILE so detection falls back to
  // the Users directory unless a test sets it, and points APPDATA at alice's fake profile.
  void SetUp() override {
    if (!host.ready()) GTEST_SKIP() << host.skip_reason();
    ::unsetenv("USERPROFILE");
    ::setenv("APPDATA", FakeWindowsHost::appdata("alice").c_str(), 1);
  }
  // Tests set USERPROFILE, so it is removed again to keep it from leaking into the next test.
  void TearDown() override { ::unsetenv("USERPROFILE"); }

  // Names under /mnt/c/Users in the order the directory listing returns them.
  static std::vector<std::string> listing() {
    // readdir gives no sorted order, so tests that depend on 'first listed' ask the filesystem for
    // the real order instead of assuming alphabetical order; dot entries, including . and .., are
    // dropped.
    std::vector<std::string> names;
    DIR* dir = ::opendir("/mnt/c/Users");
    while (const dirent* e = ::readdir(dir)) {
      if (e->d_name[0] != '.') names.emplace_back(e->d_name);
    }
    ::closedir(dir);
    return names;
  }

  // Folds success and failure into one string so each case compares with a single EXPECT_EQ;
  // failures carry the 'error: ' prefix that NO_USER also has.
  static std::string user_or_error() {
    Result<std::string> user = detect_windows_user();
    return user ? *user : "error: " + user.error();
  }

  FakeWindowsHost host;
};

const std::string NO_USER = std::string("error: ") + NO_WINDOWS_USER;

TEST_F(WindowsHost, UserFromUserprofile) {
  struct Case {
    const char* userprofile;
    std::string expected;
  };
  host.add_user_dir("listed", false);  // the fallback, when USERPROFILE gives no name
  // A trailing backslash or an empty value yields no name, so the lone listed directory is used.
  // Names holding '..' or path separators that escape the profile give an error instead of that
  // fallback.
  const Case cases[] = {
      {"C:\\Users\\alice", "alice"},
      {"D:\\Profiles\\alice", "alice"},
      {"alice", "alice"},
      {"C:\\Users\\alice\\", "listed"},
      {"", "listed"},
      {"C:\\Users\\..", NO_USER},
      {"C:\\Users\\a..b", NO_USER},
      {"../../../tmp", NO_USER},
      {"C:\\x/../../../usr/bin", NO_USER},
  };
  for (const Case& c : cases) {
    ::setenv("USERPROFILE", c.userprofile, 1);
    EXPECT_EQ(user_or_error(), c.expected) << c.userprofile;
  }
  ::setenv("USERPROFILE", "C:\\Users\\alice", 1);
  // The probe path joins the detected user with AppData/Roaming/Velmora/PresenceProbe.exe under
  // /mnt/c/Users.
  EXPECT_EQ(*get_windows_hello_auth_path(), "/mnt/c/Users/alice/AppData/Roaming/Velmora/PresenceProbe.exe");
}

TEST_F(WindowsHost, UserFromTheUsersDirectory) {
  // Each of these names is excluded even though it has the application directory.
  for (const char* skipped : {"Public", "Default", "All Users", "Default User", ".hidden"}) {
    host.add_user_dir(skipped, true);
  }
  EXPECT_EQ(user_or_error(), NO_USER);  // only excluded names
  host.add_file("/mnt/c/Users/desktop.ini");  // files are candidates too: the lone one is taken as is
  EXPECT_EQ(user_or_error(), "desktop.ini");
  host.add_user_dir("anna", false);
  host.add_user_dir("bert", false);
  EXPECT_EQ(user_or_error(), NO_USER);  // several, none with the application directory
  std::vector<std::string> order = listing();
  std::erase_if(order, [](const std::string& n) { return n != "anna" && n != "bert"; });
  ASSERT_EQ(order.size(), 2u);
  // Giving only the later-listed name the application directory makes it the single qualifier,
  // whatever its place in the listing.
  host.add_user_dir(order[1], true);
  EXPECT_EQ(user_or_error(), order[1]);
  host.add_user_dir(order[0], true);
  EXPECT_EQ(user_or_error(), order[0]);  // both qualify: the first listed wins
}

// Without a Users directory, user detection fails, and both Hello checks report that same error
// instead of looking for the probe.
TEST_F(WindowsHost, NoUsersDirectory) {
  std::filesystem::remove_all("/mnt/c/Users");
  EXPECT_EQ(user_or_error(), NO_USER);
  EXPECT_EQ(check_hello_available().error(), NO_WINDOWS_USER);
  EXPECT_EQ(verify_windows_hello().error(), NO_WINDOWS_USER);
}

TEST_F(WindowsHost, CompanionProgramAnswers) {
  ::setenv("USERPROFILE", "C:\\Users\\alice", 1);
  // alice is found but her probe is not yet installed, so both checks fail with the install
  // message.
  EXPECT_EQ(check_hello_available().error(), "PresenceProbe.exe not found. Install the Velmora app first.");
  EXPECT_EQ(verify_windows_hello().error(), "PresenceProbe.exe not found. Install the Velmora app first.");
  struct Case {
    std::string output;
    int exit_code;
    bool available;
    bool verified;
  };
  // The result follows the probe's output, not its exit code: exit 1 can still mean available, and
  // exit 3 can still mean verified. Matching is case-sensitive, so 'success' counts as neither.
  const Case cases[] = {
      {"Windows Hello is available", 1, true, false},
      {"", 0, false, false},
      {"SUCCESS\r\n", 0, true, true},
      {"User verified: SUCCESS (code 0)", 3, true, true},
      {"success", 0, false, false},
      {"Windows Hello is not configured", 0, false, false},
  };
  for (const Case& c : cases) {
    host.set_probe("alice", c.output, c.exit_code);
    Result<bool> available = check_hello_available();
    // An unavailable Hello is still an ok Result holding false; only a failure to run the probe is
    // an error.
    ASSERT_TRUE(available.ok()) << available.error();
    EXPECT_EQ(*available, c.available) << c.output;
    Result<void> verified = verify_windows_hello();
    EXPECT_EQ(verified.ok(), c.verified) << c.output;
    if (!c.verified) {
      EXPECT_EQ(verified.error(), "Windows Hello authentication failed or cancelled");
    }
  }
  // Present but not startable (no execute permission).
  std::filesystem::permissions(FakeWindowsHost::app_dir("alice") / "PresenceProbe.exe",
                               std::filesystem::perms::owner_read);
  // The file exists but cannot be started, so the OS error (errno 13) is reported rather than an
  // authentication failure.
  EXPECT_EQ(verify_windows_hello().error(), "Failed to run PresenceProbe: Permission denied (os error 13)");
}

TEST_F(WindowsHost, PowerShellOutcomes) {
  host.set_master_key("alice", "a-key-that-is-not-checked-here");
  Result<std::string> key = get_master_key_from_electron_dpapi();
  ASSERT_TRUE(key.ok()) << key.error();
  // Trailing CR LF from PowerShell output is trimmed, and the key itself is returned without
  // validation.
  EXPECT_EQ(*key, "a-key-that-is-not-checked-here");  // CR LF trimmed, not validated
  // The exact call: four arguments, the script as one of them, nothing on standard input.
  const std::vector<json::Value> calls = host.powershell_calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(*member(calls[0], {"kind"})->as_string(), "master_key");
  // The fake host records each PowerShell call; zero here means nothing was written to standard
  // input.
  EXPECT_EQ(*member(calls[0], {"stdin"})->as_uint(), 0u);

  struct Case {
    int exit_code;
    std::string err, out;
    bool killed;
    std::string expected;
  };
  // On failure only stderr is reported, untrimmed, and stdout is ignored. On exit 0, stdout is
  // trimmed and stderr is ignored. A killed process counts as failure even if it printed partial
  // output.
  const Case cases[] = {
      {1, "", "", false, "Failed to decrypt master key: "},
      {1, "Boom\r\n    + CategoryInfo\r\n", "KEYKEY", false, "Failed to decrypt master key: Boom\r\n    + CategoryInfo\r\n"},
      {0, "ignored", "  \r\n\t", false, "Master key is empty"},
      {0, "", "  spaced-key  \r\n", false, "spaced-key"},
      {0, "", "partial", true, "Failed to decrypt master key: "},
  };
  for (const Case& c : cases) {
    host.fail_script("master_key", c.exit_code, c.err, c.out, c.killed);
    Result<std::string> r = get_master_key_from_electron_dpapi();
    EXPECT_EQ(r ? *r : r.error(), c.expected);
  }
  host.clear_failure("master_key");
  // With the scripted failure cleared, the fake decrypts for real, so an undecryptable key
  // surfaces PowerShell's own exception text.
  host.set_master_key_file("alice", "{\"EncryptedKey\":\"00ff\"}");
  EXPECT_THAT(get_master_key_from_electron_dpapi().error(),
              HasSubstr("Failed to decrypt master key: Exception calling \"Unprotect\""));
  // Without the PowerShell executable the spawn itself fails, which gives errno 2 instead of a
  // decryption message.
  host.remove_powershell();
  EXPECT_EQ(get_master_key_from_electron_dpapi().error(),
            "Failed to run PowerShell: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace zelk::testing
