/* The history file read plainly, for the programs beside the plug-in: a
   whole file in one block, split where asked. */
#include "entries.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

bool
next_history_line (const char **cursor, const char *end,
                   struct history_line *line)
{
  if (*cursor >= end)
    return false;
  const char *start = *cursor;
  const char *newline
      = (const char *) memchr (start, '\n', (size_t) (end - start));
  const char *stop = newline != nullptr ? newline : end;
  *line = { start, (size_t) (stop - start) };
  *cursor = newline != nullptr ? newline + 1 : end;
  return true;
}

size_t
history_entry_length (const struct history_line *line)
{
  const char *nul = (const char *) memchr (line->text, '\0', line->length);
  return nul != nullptr ? (size_t) (nul - line->text) : line->length;
}

/* Reads FD to its end into a block that grows as the file does, since a
   shell may append while it is read. False when a read fails or memory is
   short. */
static bool
read_all (int fd, char **bytes, size_t *length)
{
  struct stat st;
  size_t capacity = fstat (fd, &st) == 0 && st.st_size > 0
                        ? (size_t) st.st_size + 1
                        : 4096;
  char *block = (char *) malloc (capacity + 1);
  size_t used = 0;
  for (;;)
    {
      if (block == nullptr)
        return false;
      if (used == capacity)
        {
          capacity *= 2;
          char *grown = (char *) realloc (block, capacity + 1);
          if (grown == nullptr)
            free (block);
          block = grown;
          continue;
        }
      ssize_t got = read (fd, block + used, capacity - used);
      if (got < 0 && errno == EINTR)
        continue;
      if (got < 0)
        {
          int saved = errno;
          free (block);
          errno = saved;
          return false;
        }
      if (got == 0)
        break;
      used += (size_t) got;
    }
  block[used] = '\0';
  *bytes = block;
  *length = used;
  return true;
}

enum history_verdict
read_history_file (int at, char **bytes, size_t *length)
{
  struct history_hold hold;
  enum history_verdict verdict
      = hold_history_file (at, O_RDONLY, LOCK_SH, &hold);
  if (verdict != HISTORY_OPENED)
    return verdict;
  bool read = read_all (hold.fd, bytes, length);
  int saved = errno;
  release_history_file (&hold);
  errno = saved;
  return read ? HISTORY_OPENED : HISTORY_NO_FILE;
}
