/* The bounded wait for a history's lock. Anyone who can read the file can
   take its lock and keep it, and some file systems have no locks at all: a
   typed line must never be lost, nor the shell hang, for someone else's
   lock. */
#include "lock.h"

#include <errno.h>
#include <sys/file.h>
#include <time.h>

bool
lock_history (int fd, int operation)
{
  const long long wait_ns = 2000000000LL;
  long long deadline = -1;
  struct timespec pause = { 0, 1000000 };
  while (flock (fd, operation | LOCK_NB) != 0)
    {
      if (errno == EINTR)
        continue;
      if (errno != EWOULDBLOCK)
        return false;
      struct timespec now;
      clock_gettime (CLOCK_MONOTONIC, &now);
      long long now_ns = now.tv_sec * 1000000000LL + now.tv_nsec;
      if (deadline < 0)
        deadline = now_ns + wait_ns;
      else if (now_ns >= deadline)
        return false;
      /* A signal cuts the pause short; the deadline still holds. */
      nanosleep (&pause, nullptr);
      if (pause.tv_nsec < 64000000)
        pause.tv_nsec *= 2;
    }
  return true;
}
