// How far long work has come, on standard error at a terminal only: an
// import or a dedupe of millions of lines takes seconds, and a pipe or a
// log must not fill with the counts.
#ifndef TOOL_PROGRESS_H
#define TOOL_PROGRESS_H

#include <cstddef>
#include <ctime>

struct progress
{
  const char *what;   // the command, as the line names it
  size_t total;       // the lines to do, or 0 when not known
  bool terminal;      // whether standard error is one
  timespec next = {}; // when the line is shown next
  bool shown = false;

  progress (const char *what, size_t total);
  progress (const progress &) = delete;
  progress &operator= (const progress &) = delete;
  // Clears the line, when it was shown.
  ~progress ();

  // DONE lines are done. Cheap enough for every 65536th line: it looks at
  // the clock and, a second after the start and a few times a second from
  // then on, rewrites its line.
  void at (size_t done);
};

#endif
