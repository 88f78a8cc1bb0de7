// The remote listener's settings, read once at start-up from ~/.zelk/remote-config.json, which the user writes
// by hand; the daemon never writes it. Any problem yields the built-in default (remote access off) and at
// most one WARN line. Called by start-up on the main thread; the record is then shared read-only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.hpp"

namespace zelk {

struct RemoteConfig {
  bool enabled = false;
  std::string bind_addr = "127.0.0.1:9473";  // an address literal and a port; checked when the listener starts
  std::optional<std::string> token;          // no built-in value: enabled without one, the listener won't start
  std::uint32_t max_connections_per_minute = 10;
  std::vector<std::string> allowed_methods = {"status", "list", "run"};

  RemoteConfig() = default;
  RemoteConfig(const RemoteConfig&) = default;
  RemoteConfig(RemoteConfig&&) = default;
  RemoteConfig& operator=(const RemoteConfig&) = default;
  RemoteConfig& operator=(RemoteConfig&&) = default;
  ~RemoteConfig();  // wipes the token
};

// $HOME/.zelk/remote-config.json, with "/tmp" for an unset or non-UTF-8 HOME.
std::filesystem::path remote_config_path();

// One JSON object holding the five keys in any order (`token` may be absent or null; other keys are ignored;
// a key given twice is refused), or an array of the five values in declaration order; nothing but white space
// after it. The error is the reader's message with its position; a token's content never appears in it.
Result<RemoteConfig> parse_remote_config(std::string_view text);

// Reads remote_config_path(). A missing file gives the default silently; a file that cannot be read or parsed
// gives the default and a WARN line ("Failed to read remote config: {}" / "Failed to parse remote config: {}");
// a file that others may read is used, with a WARN line naming its path and mode.
RemoteConfig load_config();

}  // namespace zelk
