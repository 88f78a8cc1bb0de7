// What every child the daemon starts gets, as posix_spawn attributes and file actions: standard input from
// /dev/null, standard output and error on the given descriptors, nothing else open (not even a descriptor some
// part of the process opened without close-on-exec: audit files, sockets, other children's pipes), no blocked
// signals and SIGPIPE at its default whatever the daemon's threads use.
#pragma once

#include <spawn.h>

#include <optional>
#include <string>

namespace zelk {

struct SpawnOptions {
  // The child's working directory; a failing chdir makes posix_spawn itself fail with chdir's error.
  std::optional<std::string> working_dir;
  // A process group of its own, so that a kill of the group reaches the child's children too.
  bool own_process_group = false;
};

class SpawnSetup {
 public:
  SpawnSetup();
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  ~SpawnSetup();

  // Returns 0 or the first error number.
  int configure(int out_fd, int err_fd, const SpawnOptions& options);

  const posix_spawn_file_actions_t* actions() const { return &actions_; }
  const posix_spawnattr_t* attr() const { return &attr_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

}  // namespace zelk
