// One start-up in a fresh process, as the parent bench measures it from fork
// to exit: the real plug-in loading plugins/.history under DIR, or one of the
// references for the same file.
//
//   startup_child ours DIR HISTORY_SO   dlopen the plug-in and call its init hook
//   startup_child read DIR              read(2) into one block, nothing else
//   startup_child read_count DIR        the same, and count the newlines
//   startup_child read_floor DIR        one read(2) into a fresh buffer of the
//                                       file's size, and count the newlines
//   startup_child getline DIR           getline, two heap blocks per line, linked
#include "child.h"
#include "scan.h"

#include <fcntl.h>
#include <sys/stat.h>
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

// Every byte has to be read once: the file in 256 KiB pieces into one block
// used again and again, so that no fresh memory is touched. COUNT also finds
// the newlines, a byte at a time.
int
read_bytes (bool count)
{
  int fd = open ("plugins/.history", O_RDONLY);
  if (fd < 0)
    return 1;
  static char block[1 << 18];
  size_t bytes = 0, lines = 0;
  ssize_t got;
  while ((got = read (fd, block, sizeof block)) > 0)
    {
      bytes += static_cast<size_t> (got);
      if (count)
        lines += static_cast<size_t> (std::count (block, block + got, '\n'));
    }
  close (fd);
  std::printf ("%zu bytes, %zu lines\n", bytes, lines);
  return got == 0 ? 0 : 1;
}

int
read_only ()
{
  return read_bytes (false);
}

int
read_counting ()
{
  return read_bytes (true);
}

// The least that a start-up which keeps the bytes pays: open, one read into a
// fresh buffer of the file's size, the newlines counted as the plug-in counts
// them, close. The buffer comes from malloc, as a plain program's would.
int
read_floor ()
{
  int fd = open ("plugins/.history", O_RDONLY);
  struct stat st;
  if (fd < 0 || fstat (fd, &st) != 0)
    return 1;
  size_t size = static_cast<size_t> (st.st_size);
  char *bytes = static_cast<char *> (std::malloc (size + 1));
  if (bytes == nullptr || read (fd, bytes, size) != st.st_size)
    return 1;
  size_t lines = 0, at = 0;
  for (; at + 64 <= size; at += 64)
    lines += static_cast<size_t> (
        __builtin_popcountll (newline_mask (bytes + at)));
  lines += static_cast<size_t> (std::count (bytes + at, bytes + size, '\n'));
  close (fd);
  std::printf ("%zu bytes, %zu lines\n", size, lines);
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
  return bench::run_child (argc, argv, load_ours,
                           { { "read", read_only },
                             { "read_count", read_counting },
                             { "read_floor", read_floor },
                             { "getline", getline_two_blocks } });
}
