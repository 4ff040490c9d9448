// The progress line: written over itself with a carriage return, and
// cleared at the end, so that what follows on the terminal starts clean.
#include "progress.h"

#include <unistd.h>

#include <cstdio>

namespace
{

timespec
now ()
{
  timespec t;
  clock_gettime (CLOCK_MONOTONIC, &t);
  return t;
}

bool
reached (const timespec &t, const timespec &when)
{
  return t.tv_sec > when.tv_sec
         || (t.tv_sec == when.tv_sec && t.tv_nsec >= when.tv_nsec);
}

// T and MS milliseconds.
timespec
later (timespec t, long ms)
{
  t.tv_nsec += ms * 1000000L;
  t.tv_sec += t.tv_nsec / 1000000000L;
  t.tv_nsec %= 1000000000L;
  return t;
}

} // namespace

progress::progress (const char *what_, size_t total_)
  : what (what_), total (total_), terminal (isatty (STDERR_FILENO) == 1)
{
  if (terminal)
    next = later (now (), 1000);
}

progress::~progress ()
{
  if (shown)
    std::fputs ("\r\033[K", stderr);
}

void
progress::at (size_t done)
{
  timespec t;
  if (!terminal || !reached (t = now (), next))
    return;
  next = later (t, 250);
  if (total > 0)
    std::fprintf (stderr, "\rquorl-history: %s: %zu of %zu lines (%zu%%)",
                  what, done, total, done * 100 / total);
  else
    std::fprintf (stderr, "\rquorl-history: %s: %zu lines", what, done);
  shown = true;
}
