// One start-up in a fresh process, as the parent bench measures it from fork
// to exit: the real plug-in loading plugins/.history under DIR, or one of the
// two references for the same file.
//
//   startup_child ours DIR HISTORY_SO   dlopen the plug-in and call its init hook
//   startup_child read DIR              read(2) in large blocks, count newlines
//   startup_child getline DIR           getline, two heap blocks per line, linked
#include "child.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace
{

int
load_ours (const char *so)
{
  return bench::start_plugin (so) != nullptr ? 0 : 1;
}

// The machine's floor: every byte has to be read once, and lines counted.
int
read_bytes ()
{
  int fd = open ("plugins/.history", O_RDONLY);
  if (fd < 0)
    return 1;
  static char block[1 << 18];
  size_t lines = 0;
  ssize_t got;
  while ((got = read (fd, block, sizeof block)) > 0)
    lines += static_cast<size_t> (std::count (block, block + got, '\n'));
  close (fd);
  std::printf ("%zu\n", lines);
  return 0;
}

struct link
{
  link *prev;
  link *next;
};

struct entry
{
  char *command;
  link elem;
};

// The plain way: a line at a time, a record and a copy of the text per line.
int
getline_two_blocks ()
{
  FILE *file = std::fopen ("plugins/.history", "r");
  if (file == nullptr)
    return 1;
  link head{ nullptr, nullptr };
  link *last = &head;
  char *line = nullptr;
  size_t capacity = 0;
  ssize_t length;
  size_t lines = 0;
  while ((length = getline (&line, &capacity, file)) > 0)
    {
      if (line[length - 1] == '\n')
        line[--length] = '\0';
      auto *e = static_cast<entry *> (std::malloc (sizeof (entry)));
      e->command = static_cast<char *> (
          std::malloc (static_cast<size_t> (length) + 1));
      std::memcpy (e->command, line, static_cast<size_t> (length) + 1);
      e->elem.prev = last;
      e->elem.next = nullptr;
      last->next = &e->elem;
      last = &e->elem;
      lines++;
    }
  std::free (line);
  std::fclose (file);
  std::printf ("%zu\n", lines);
  return 0;
}

} // namespace

int
main (int argc, char **argv)
{
  return bench::run_child (
      argc, argv, load_ours,
      { { "read", read_bytes }, { "getline", getline_two_blocks } });
}
