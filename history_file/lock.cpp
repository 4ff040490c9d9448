/* The bounded waits for a history's locks. Anyone who can read the file can
   take its flock and keep it, some file systems have no locks at all, and a
   shell on another machine can die holding the lock file: a typed line must
   never be lost, nor the shell hang, for someone else's lock. */
#include "lock.h"

#include "names.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

/* How long either lock is waited for. A lock file held unchanged that long
   is stale, and so is a break file; the wait for the lock file ends after
   three, time enough to find both left behind and remove them in turn. */
static const long long wait_ns = 2000000000LL;

static long long
monotonic_ns (void)
{
  struct timespec now;
  clock_gettime (CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1000000000LL + now.tv_nsec;
}

/* Sleeps for *PAUSE, which then doubles up to about LIMIT_NS. A signal cuts
   the pause short; the deadline still holds. */
static void
pause_longer (struct timespec *pause, long limit_ns)
{
  nanosleep (pause, nullptr);
  if (pause->tv_nsec < limit_ns)
    pause->tv_nsec *= 2;
}

bool
lock_history (int fd, int operation)
{
  long long deadline = -1;
  struct timespec pause = { 0, 1000000 };
  while (flock (fd, operation | LOCK_NB) != 0)
    {
      if (errno == EINTR)
        continue;
      if (errno != EWOULDBLOCK)
        return false;
      long long now = monotonic_ns ();
      if (deadline < 0)
        deadline = now + wait_ns;
      else if (now >= deadline)
        return false;
      pause_longer (&pause, 64000000);
    }
  return true;
}

/* What a name beside the history holds. */
enum name_state
{
  NAME_MADE,  /* made just now: the lock is the caller's */
  NAME_FREE,  /* nothing, though the create said it was there */
  NAME_HELD,  /* a lock file of the user's */
  NAME_OTHER, /* no lock: none can be made, or the name holds another thing */
};

/* What NAME in FOLDER holds, asked of the file server itself, with its type,
   owner, identity and time in *ST. A network file system may answer a
   look-up from a cache for many seconds (sshfs keeps one for 20), and so
   tell of a lock that was removed on another machine long ago; an open goes
   to the server, and one that finds nothing drops the cached name, so that
   the next create goes to the server too. Nothing opened can block. */
static enum name_state
look_afresh (int folder, const char *name, struct statx *st)
{
  int fd = openat (folder, name,
                   O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0)
    return errno == ENOENT ? NAME_FREE : NAME_OTHER;
  const unsigned needed = STATX_TYPE | STATX_UID | STATX_INO | STATX_MTIME;
  bool lock
      = statx (fd, "", AT_EMPTY_PATH | AT_STATX_FORCE_SYNC, needed, st) == 0
        && (st->stx_mask & needed) == needed && S_ISREG (st->stx_mode)
        && st->stx_uid == geteuid ();
  close (fd);
  return lock ? NAME_HELD : NAME_OTHER;
}

/* Makes NAME in FOLDER, as only one maker can, with its descriptor in *FD;
   when it is there already, says what it holds. The name is looked at on a
   permission error too: sshfs reports a name that exists as one, since the
   server tells it no more precisely, so a name that the look finds free
   again may just have changed hands, and is tried a few times before the
   folder is taken to refuse new names. */
static enum name_state
make_or_look (int folder, const char *name, int *fd, struct statx *st)
{
  const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK
                    | O_NOCTTY | O_CLOEXEC;
  int error = EEXIST;
  for (int tries = 0; tries < 4 && (error == EEXIST || error == EPERM);
       tries++)
    {
      *fd = openat (folder, name, flags, 0600);
      if (*fd >= 0)
        return NAME_MADE;
      error = errno;
      enum name_state state = error == EEXIST || error == EPERM
                                  ? look_afresh (folder, name, st)
                                  : NAME_OTHER;
      if (state != NAME_FREE)
        return state;
    }
  return error == EEXIST ? NAME_FREE : NAME_OTHER;
}

/* A lock file as a waiter saw it, and since when by this machine's clock. */
struct sighting
{
  bool seen;
  unsigned long long ino;
  struct statx_timestamp mtime;
  long long since;
};

/* True when ST is the file last seen, held unchanged for a whole wait. Each
   holder makes a new file, with a new time, so a changed one is a lock that
   went round, not one left behind. */
static bool
unchanged_for_a_wait (struct sighting *seen, const struct statx *st,
                      long long now)
{
  if (!seen->seen || seen->ino != st->stx_ino
      || seen->mtime.tv_sec != st->stx_mtime.tv_sec
      || seen->mtime.tv_nsec != st->stx_mtime.tv_nsec)
    {
      *seen = { true, st->stx_ino, st->stx_mtime, now };
      return false;
    }
  return now - seen->since >= wait_ns;
}

static long long
age_ns (struct statx_timestamp now, struct statx_timestamp then)
{
  return (now.tv_sec - then.tv_sec) * 1000000000LL
         + ((long long) now.tv_nsec - (long long) then.tv_nsec);
}

/* Removes the lock file when, by the file server's clock, it is older than
   the wait, or younger than that by as much: one from the future is no lock
   that the server's clock saw made. That clock is read from the break file,
   just made beside it: this machine's clock may be minutes off the
   server's, which stamps every file there. The break file lets one waiter at a time judge and remove, so
   that no waiter removes, as the stale lock, the new one that another made
   after removing it. A break file held for a whole wait was left by a
   waiter that died breaking, since a break takes a few calls, and goes.
   True when the lock file was removed. */
static bool
break_stale_lock (int folder, struct sighting *breaker, long long now)
{
  int fd;
  struct statx clock, lock;
  enum name_state state
      = make_or_look (folder, HISTORY_BREAK_NAME, &fd, &clock);
  if (state == NAME_HELD && unchanged_for_a_wait (breaker, &clock, now))
    unlinkat (folder, HISTORY_BREAK_NAME, 0);
  if (state != NAME_MADE)
    return false;
  bool stale = statx (fd, "", AT_EMPTY_PATH | AT_STATX_FORCE_SYNC, STATX_MTIME,
                      &clock)
                   == 0
               && (clock.stx_mask & STATX_MTIME) != 0
               && look_afresh (folder, HISTORY_LOCK_NAME, &lock) == NAME_HELD
               && llabs (age_ns (clock.stx_mtime, lock.stx_mtime)) >= wait_ns;
  if (stale)
    unlinkat (folder, HISTORY_LOCK_NAME, 0);
  close (fd);
  unlinkat (folder, HISTORY_BREAK_NAME, 0);
  return stale;
}

/* Polls rather than blocks: a lock file has no wait of its own. The pause
   stays short, since a holder keeps the lock for one line only. */
static bool
poll_lock_file (int folder)
{
  long long start = monotonic_ns ();
  struct sighting held = {}, breaker = {};
  struct timespec pause = { 0, 1000000 };
  for (;;)
    {
      int fd;
      struct statx st;
      enum name_state state
          = make_or_look (folder, HISTORY_LOCK_NAME, &fd, &st);
      if (state == NAME_MADE)
        {
          close (fd);
          return true;
        }
      if (state == NAME_OTHER)
        return false;
      long long now = monotonic_ns ();
      if (state == NAME_HELD && unchanged_for_a_wait (&held, &st, now)
          && break_stale_lock (folder, &breaker, now))
        continue;
      if (now - start >= 3 * wait_ns)
        return false;
      pause_longer (&pause, 16000000);
    }
}

/* The lock is tried once before any turn is taken: a lock that nobody
   holds, as most are, costs no more calls to the server. The turns are then
   taken on the folder opened for reading, which flock needs; it is the
   checked folder itself, reached through its descriptor. One that cannot be
   read is polled without turns. */
int
take_lock_file (int folder, int operation)
{
  int fd;
  struct statx st;
  enum name_state state = make_or_look (folder, HISTORY_LOCK_NAME, &fd, &st);
  if (state == NAME_OTHER)
    return -1;
  int turn = -1;
  bool held = state == NAME_MADE;
  if (held)
    close (fd);
  else
    {
      turn = openat (folder, ".",
                     O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
      if (turn >= 0)
        lock_history (turn, operation);
      held = poll_lock_file (turn >= 0 ? turn : folder);
    }
  if (held && turn < 0)
    turn = fcntl (folder, F_DUPFD_CLOEXEC, 0);
  if (!held || turn < 0)
    {
      if (held)
        unlinkat (folder, HISTORY_LOCK_NAME, 0);
      if (turn >= 0)
        close (turn);
      return -1;
    }
  return turn;
}

void
drop_lock_file (int lock)
{
  unlinkat (lock, HISTORY_LOCK_NAME, 0);
  close (lock);
}
