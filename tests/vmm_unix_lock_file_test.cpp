/*
 * Checks lock_for_life on real lock files with forked children: a lock has one holder at a time,
 * ends with its holder's process, and a path that cannot be opened gives an error naming it.
 */
#include "vmm_unix/lock_file.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace vmm_unix {
namespace {

TEST(LockFile, OneHolderAtATime) {
  test_support::Temp_dir dir;
  const std::string path = dir.file("daemon.lock");
  ASSERT_EQ(lock_for_life(path), Lock::Taken);
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // Another descriptor, of this process or another, finds it held.
  EXPECT_EQ(lock_for_life(path), Lock::Busy);
  const pid_t child = ::fork();
  // The child answers through its exit code and leaves by _exit, so it runs none of the parent's
  // exit handlers.
  if (child == 0) ::_exit(lock_for_life(path) == Lock::Busy ? 0 : 1);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  // A holder that ends releases it.
  const std::string other = dir.file("other.lock");
  const pid_t holder = ::fork();
  if (holder == 0) ::_exit(lock_for_life(other) == Lock::Taken ? 0 : 1);
  // The holder must have ended before the parent tries the lock.
  ASSERT_EQ(::waitpid(holder, &status, 0), holder);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(lock_for_life(other), Lock::Taken);

  EXPECT_EQ(lock_for_life(dir.file("missing/daemon.lock")).error(),
            dir.file("missing/daemon.lock") + ": No such file or directory");
}

}  // namespace
}  // namespace vmm_unix
