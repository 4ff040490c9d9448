/* A history's append held whole: the signals and the size limit around one
   write, and the take-back of a write cut short. Every line asks what it
   needs anew, since another process may change a limit or a file between
   two lines; an append nowhere near either costs a call or two more. */
#include "append.h"

#include <errno.h>
#include <signal.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

/* Gives up on an error other than an interruption: history on disk is best
   effort. False when it gave up; *DONE counts the bytes written either
   way. */
static bool
write_all (int fd, struct iovec *parts, int count, size_t *done)
{
  *done = 0;
  while (count > 0)
    {
      ssize_t written = count == 1
                            ? write (fd, parts->iov_base, parts->iov_len)
                            : writev (fd, parts, count);
      if (written < 0 && errno == EINTR)
        continue;
      if (written <= 0)
        return false;
      *done += (size_t) written;
      for (; count > 0 && (size_t) written >= parts->iov_len; parts++, count--)
        written -= (ssize_t) parts->iov_len;
      if (count > 0)
        {
          parts->iov_base = (char *) parts->iov_base + written;
          parts->iov_len -= (size_t) written;
        }
    }
  return true;
}

/* The kernel copies a write to a regular file a page at a time and lets a
   fatal signal cut it short between two pages; within one page it is whole
   or absent. An unknown offset counts as crossing. */
static bool
crosses_page (off_t start, size_t length)
{
  const off_t page = (off_t) sysconf (_SC_PAGESIZE);
  return start < 0 || start / page != (start + (off_t) length - 1) / page;
}

/* The signals whose default action ends or stops the shell. */
static void
add_fatal_signals (sigset_t *set)
{
  sigaddset (set, SIGINT);
  sigaddset (set, SIGTERM);
  sigaddset (set, SIGHUP);
  sigaddset (set, SIGQUIT);
  sigaddset (set, SIGTSTP);
}

/* Whether a write of LENGTH bytes at SIZE may reach the file size LIMIT. */
static bool
near_size_limit (off_t size, size_t length, const struct rlimit *limit)
{
  /* Room for what a writer that takes no lock may have added meanwhile. */
  const rlim_t slack = (rlim_t) 1 << 20;
  if (limit == nullptr)
    return true;
  return limit->rlim_cur != RLIM_INFINITY
         && (size < 0 || (rlim_t) size + length + slack > limit->rlim_cur);
}

static bool
is_pending (int signal_number)
{
  sigset_t pending;
  return sigpending (&pending) == 0 && sigismember (&pending, signal_number);
}

/* Takes SIGNAL_NUMBER, blocked, if it is pending, so that it is not
   delivered when the mask is restored. */
static void
consume_pending (int signal_number)
{
  sigset_t one;
  sigemptyset (&one);
  sigaddset (&one, signal_number);
  struct timespec now = { 0, 0 };
  while (sigtimedwait (&one, nullptr, &now) < 0 && errno == EINTR)
    continue;
}

bool
append_whole (int fd, off_t size, struct iovec *parts, int count,
              size_t length, const struct rlimit *size_limit)
{
  bool fatal = crosses_page (size, length);
  bool limit = near_size_limit (size, length, size_limit);
  sigset_t held, saved;
  sigemptyset (&held);
  if (fatal)
    add_fatal_signals (&held);
  if (limit)
    sigaddset (&held, SIGXFSZ);
  if (fatal || limit)
    sigprocmask (SIG_BLOCK, &held, &saved);
  bool callers_xfsz
      = limit && sigismember (&saved, SIGXFSZ) && is_pending (SIGXFSZ);
  size_t done;
  bool whole = write_all (fd, parts, count, &done);
  if (!whole && done > 0 && size >= 0
      && lseek (fd, 0, SEEK_END) == size + (off_t) done
      && ftruncate (fd, size) != 0)
    {
      /* The front of the line stays, unreported like every failure of the
         history on disk; the next append's probe still finds the newline it
         lacks and starts a line of its own. */
    }
  if (limit && !whole && !callers_xfsz)
    consume_pending (SIGXFSZ);
  if (fatal || limit)
    sigprocmask (SIG_SETMASK, &saved, nullptr);
  return whole;
}
