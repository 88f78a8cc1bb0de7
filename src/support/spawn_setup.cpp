/*
 * Fills one posix_spawn file-action list and one attribute set for a child. configure() queues the
 * descriptor and directory steps and the signal settings; the caller then passes actions() and
 * attr() to posix_spawn while this object is alive.
 */
#include "support/spawn_setup.hpp"

#include <fcntl.h>
#include <signal.h>

namespace zelk {

SpawnSetup::SpawnSetup() {
  ::posix_spawn_file_actions_init(&actions_);
  ::posix_spawnattr_init(&attr_);
}

SpawnSetup::~SpawnSetup() {
  ::posix_spawnattr_destroy(&attr_);
  ::posix_spawn_file_actions_destroy(&actions_);
}

int SpawnSetup::configure(int out_fd, int err_fd, const SpawnOptions& options) {
  int rc = ::posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0);
  if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(&actions_, out_fd, 1);
  if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(&actions_, err_fd, 2);
  if (rc == 0 && options.working_dir) {
    rc = ::posix_spawn_file_actions_addchdir_np(&actions_, options.working_dir->c_str());
  }
  // File actions run in the order they were added, so closing from 3 after the dup2 calls keeps
  // only 0, 1 and 2.
  if (rc == 0) rc = ::posix_spawn_file_actions_addclosefrom_np(&actions_, 3);
  sigset_t none;
  sigset_t defaults;
  ::sigemptyset(&none);
  ::sigemptyset(&defaults);
  ::sigaddset(&defaults, SIGPIPE);
  if (rc == 0) rc = ::posix_spawnattr_setsigmask(&attr_, &none);
  if (rc == 0) rc = ::posix_spawnattr_setsigdefault(&attr_, &defaults);
  // Without these flags posix_spawn ignores the signal mask and the default set above.
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (options.own_process_group) {
    // A process group of 0 makes the child's own pid its group id.
    if (rc == 0) rc = ::posix_spawnattr_setpgroup(&attr_, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  if (rc == 0) rc = ::posix_spawnattr_setflags(&attr_, flags);
  return rc;
}

}  // namespace zelk
