// The lock file that readers and writers of a history on a network file
// system take beside it, asked of the lock directly in a local folder, where
// its rules are the same: it is made and removed, one left behind by a shell
// that died is broken after one wait, and a name that holds anything but a
// lock file of the user's is neither waited for, nor followed, nor removed.
#include "lock.h"
#include "plugin_harness.h"
#include "rules.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

namespace
{

using harness::read_file;

constexpr uid_t other_id = 4242;

struct folder
{
  std::string path;
  int fd;
  folder ()
  {
    char pattern[] = "/tmp/history-lock-XXXXXX";
    path = mkdtemp (pattern);
    fd = open (path.c_str (), O_PATH | O_DIRECTORY);
  }
  ~folder ()
  {
    close (fd);
    std::filesystem::remove_all (path);
  }
  std::string lock () const { return path + "/" HISTORY_LOCK_NAME; }
  std::string breaker () const { return path + "/" HISTORY_BREAK_NAME; }
};

bool
exists (const std::string &path)
{
  struct stat st;
  return lstat (path.c_str (), &st) == 0;
}

bool
make_file (const std::string &path)
{
  int fd = open (path.c_str (), O_WRONLY | O_CREAT | O_EXCL, 0600);
  return fd >= 0 && close (fd) == 0;
}

// Takes the lock in F and says how long that took, in seconds; *LOCK is the
// descriptor take_lock_file gave.
double
timed_take (const folder &f, int *lock)
{
  auto start = std::chrono::steady_clock::now ();
  *lock = take_lock_file (f.fd, LOCK_EX);
  return std::chrono::duration<double> (std::chrono::steady_clock::now ()
                                        - start)
      .count ();
}

TEST (HistoryLockFile, IsMadeForTheUserAloneAndRemovedAfter)
{
  folder f;
  int lock;
  EXPECT_LT (timed_take (f, &lock), 1.0);
  ASSERT_GE (lock, 0);
  struct stat st;
  ASSERT_EQ (lstat (f.lock ().c_str (), &st), 0);
  EXPECT_TRUE (S_ISREG (st.st_mode));
  EXPECT_EQ (st.st_mode & 07777, 0600u);
  EXPECT_EQ (st.st_uid, geteuid ());
  drop_lock_file (lock);
  EXPECT_FALSE (exists (f.lock ()));
  EXPECT_FALSE (exists (f.breaker ()));
}

// A shell killed while it held the lock leaves the file behind; so does a
// waiter killed while it broke one. The first costs one wait, not one a
// line: the next taker breaks it. A lock stamped far in the future is no
// lock that the file server's clock saw made, and goes the same way.
TEST (HistoryLockFile, OneLeftBehindIsBrokenAfterOneWait)
{
  struct stale_case
  {
    const char *what;
    std::function<bool (const folder &)> leave;
    double at_least, at_most; // seconds until the lock is the taker's
  };
  auto future = [] (const folder &f) {
    struct timespec times[2]
        = { { time (nullptr) + 3600, 0 }, { time (nullptr) + 3600, 0 } };
    return make_file (f.lock ())
           && utimensat (AT_FDCWD, f.lock ().c_str (), times, 0) == 0;
  };
  const stale_case cases[] = {
    { "a lock file of a shell that died",
      [] (const folder &f) { return make_file (f.lock ()); }, 1.5, 3.5 },
    { "a lock file stamped an hour ahead", future, 1.5, 3.5 },
    // One wait for the lock, then one for the break file.
    { "and beside it the break file of a waiter that died breaking it",
      [] (const folder &f) {
        return make_file (f.lock ()) && make_file (f.breaker ());
      },
      3.5, 5.5 },
  };
  for (const stale_case &c : cases)
    {
      SCOPED_TRACE (c.what);
      folder f;
      ASSERT_TRUE (c.leave (f));
      int lock;
      double waited = timed_take (f, &lock);
      ASSERT_GE (lock, 0);
      EXPECT_GT (waited, c.at_least);
      EXPECT_LT (waited, c.at_most);
      EXPECT_FALSE (exists (f.breaker ()));
      drop_lock_file (lock);
      EXPECT_FALSE (exists (f.lock ()));
      EXPECT_LT (timed_take (f, &lock), 1.0) << "the next take waits";
      ASSERT_GE (lock, 0);
      drop_lock_file (lock);
    }
}

// No shell makes anything but a regular file of the user's there: something
// else was planted, and is left exactly as it was, with the lock given up at
// once rather than after a wait on every line.
TEST (HistoryLockFile, APlantedNameIsNoLockAndIsLeftAlone)
{
  struct planted_case
  {
    const char *what;
    bool needs_root;
    std::function<bool (const folder &)> plant;
    mode_t kind;
  };
  const planted_case cases[] = {
    { "a folder", false,
      [] (const folder &f) { return mkdir (f.lock ().c_str (), 0700) == 0; },
      S_IFDIR },
    { "a link to a file of the user's", false,
      [] (const folder &f) {
        return symlink ((f.path + "/victim").c_str (), f.lock ().c_str ())
               == 0;
      },
      S_IFLNK },
    { "a dangling link", false,
      [] (const folder &f) {
        return symlink ((f.path + "/nowhere").c_str (), f.lock ().c_str ())
               == 0;
      },
      S_IFLNK },
    { "a FIFO", false,
      [] (const folder &f) { return mkfifo (f.lock ().c_str (), 0600) == 0; },
      S_IFIFO },
    { "another account's file", true,
      [] (const folder &f) {
        return make_file (f.lock ())
               && chown (f.lock ().c_str (), other_id, other_id) == 0;
      },
      S_IFREG },
  };
  for (const planted_case &c : cases)
    {
      SCOPED_TRACE (c.what);
      if (c.needs_root && geteuid () != 0)
        {
          std::printf ("[ SKIPPED  ] %s: another account's file needs root\n",
                       c.what);
          continue;
        }
      folder f;
      std::ofstream (f.path + "/victim") << "secret\n";
      ASSERT_TRUE (c.plant (f));
      struct stat before, after;
      ASSERT_EQ (lstat (f.lock ().c_str (), &before), 0);
      int lock;
      EXPECT_LT (timed_take (f, &lock), 1.0);
      EXPECT_EQ (lock, -1);
      ASSERT_EQ (lstat (f.lock ().c_str (), &after), 0);
      EXPECT_EQ (after.st_mode & S_IFMT, c.kind);
      EXPECT_EQ (after.st_ino, before.st_ino);
      EXPECT_EQ (after.st_uid, before.st_uid);
      EXPECT_EQ (read_file (f.path + "/victim"), "secret\n");
      EXPECT_FALSE (exists (f.path + "/nowhere"));
      EXPECT_FALSE (exists (f.breaker ()));
    }
}

// A folder that takes no new names has no lock to give: the lock is given
// up at once, not after a wait.
TEST (HistoryLockFile, AFolderThatTakesNoNamesGivesNoLockAtOnce)
{
  if (geteuid () == 0)
    GTEST_SKIP () << "root may add names to any folder";
  folder f;
  ASSERT_EQ (chmod (f.path.c_str (), 0500), 0);
  int lock;
  EXPECT_LT (timed_take (f, &lock), 1.0);
  EXPECT_EQ (lock, -1);
  EXPECT_FALSE (exists (f.lock ()));
  chmod (f.path.c_str (), 0700);
}

} // namespace
